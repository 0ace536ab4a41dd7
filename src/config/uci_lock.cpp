// The process-wide mutex around libuci, and its fork handlers.
#include "config/uci_lock.h"

#include <pthread.h>

namespace fwconf {

static pthread_mutex_t uci_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_once_t fork_handlers = PTHREAD_ONCE_INIT;

static void before_fork() { (void)pthread_mutex_lock(&uci_mutex); }

static void after_fork() { (void)pthread_mutex_unlock(&uci_mutex); }

static void register_fork_handlers() {
    (void)pthread_atfork(before_fork, after_fork, after_fork);
}

// The handlers are registered at the first call into libuci, not when the
// library is loaded: no code of the library runs at load.
UciCall::UciCall() {
    (void)pthread_once(&fork_handlers, register_fork_handlers);
    (void)pthread_mutex_lock(&uci_mutex);
}

UciCall::~UciCall() { (void)pthread_mutex_unlock(&uci_mutex); }

} // namespace fwconf
