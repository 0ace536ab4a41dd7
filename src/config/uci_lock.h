// The one lock of the process around every call into libuci.
//
// The real libuci keeps state of the whole process beside its contexts (the
// suffix of its error texts, its parser's), so two threads may not be inside
// it at once, whatever contexts they use; fwconf takes this mutex around
// each stretch of its own libuci calls (a parse, a change, an export, a
// lookup in a loaded package, a context made or freed) and never holds it
// across a wait for a file lock, a sleep or an fsync. Our bundled layer
// keeps nothing outside its contexts, and goes through the same mutex all
// the same, so that both builds behave alike.
//
// fork: the mutex is taken before a fork and let go after it in parent and
// child (pthread_atfork), so that a child never starts with it held by a
// thread that it does not have.
#ifndef FWCONF_CONFIG_UCI_LOCK_H
#define FWCONF_CONFIG_UCI_LOCK_H

namespace fwconf {

// Holds the mutex for its lifetime. Not reentrant: a stretch that holds one
// calls nothing that takes another.
class UciCall {
public:
    UciCall();
    ~UciCall();
    UciCall(const UciCall &) = delete;
    UciCall &operator=(const UciCall &) = delete;
};

} // namespace fwconf

#endif
