// What the field tests do in the sandbox beside the library: run a child
// process, hold locks in one, become an ordinary user, mount for the length
// of a case.
#ifndef FWCONF_TEST_SANDBOX_OPS_H
#define FWCONF_TEST_SANDBOX_OPS_H

#include <sys/mount.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace fwconf_test {

// The ordinary user the tests act as.
constexpr uid_t NOBODY = 65534;

inline bool become_nobody() {
    return ::setresgid(NOBODY, NOBODY, NOBODY) == 0 && ::setresuid(NOBODY, NOBODY, NOBODY) == 0;
}

// Runs FN in a child process; its exit status (128 + signal when killed).
inline int in_child(const std::function<int()> &fn) {
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(fn());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Forks a child that runs TAKE (it takes its locks and returns whether it
// could), then waits to be killed, holding them. Its pid once TAKE is done,
// or -1 when TAKE failed.
inline pid_t holding_child(const std::function<bool()> &take) {
    int ready[2];
    if (::pipe(ready) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        if (!take())
            ::_exit(1);
        (void)::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char x;
    const bool held = pid > 0 && ::read(ready[0], &x, 1) == 1;
    ::close(ready[0]);
    if (!held && pid > 0)
        ::waitpid(pid, nullptr, 0);
    return held ? pid : -1;
}

// A mount for the length of one case, detached at its end (a remount is
// undone with the mount it changed).
class Mount {
public:
    Mount(const std::string &dir, const char *type, const char *source, unsigned long flags,
          const char *data)
        : dir_(dir), remount_((flags & MS_REMOUNT) != 0) {
        ok_ = ::mount(source, dir.c_str(), type, flags, data) == 0;
    }
    ~Mount() {
        if (ok_ && !remount_)
            ::umount2(dir_.c_str(), MNT_DETACH);
    }
    Mount(const Mount &) = delete;
    Mount &operator=(const Mount &) = delete;
    bool ok() const { return ok_; }

private:
    std::string dir_;
    bool remount_;
    bool ok_;
};

// DIR made read-only by a read-only bind mount of itself.
struct ReadOnly {
    explicit ReadOnly(const std::string &dir)
        : bind(dir, "none", dir.c_str(), MS_BIND, nullptr),
          ro(dir, "none", "none", MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) {}
    Mount bind, ro;
};

} // namespace fwconf_test

#endif
