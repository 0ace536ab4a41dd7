// The process-wide mutex around libuci, and its fork handlers.
#include "config/uci_lock.h"

#include <pthread.h>

namespace fwconf {

static pthread_mutex_t uci_mutex = PTHREAD_MUTEX_INITIALIZER;

UciCall::UciCall() { (void)pthread_mutex_lock(&uci_mutex); }

UciCall::~UciCall() { (void)pthread_mutex_unlock(&uci_mutex); }

static void before_fork() { (void)pthread_mutex_lock(&uci_mutex); }

static void after_fork() { (void)pthread_mutex_unlock(&uci_mutex); }

// Registered when the library is loaded.
__attribute__((constructor)) static void register_fork_handlers() {
    (void)pthread_atfork(before_fork, after_fork, after_fork);
}

} // namespace fwconf
