// A power cut at every system call of one transaction over three packages
// (`fwconf batch` changing network, dhcp and firewall), modelled from what
// the kernel saw (an strace log with every byte written): for each cut,
// every state of /etc/config that the disk may hold after it is made for
// real, `fwconf recover` runs, and the three packages must be all old or
// all new, none torn, with nothing left beside them and their locks.
//
// The model of the disk:
// - a file's data persists up to its last fsync or fdatasync; what was
//   written after it may be lost, in part: such a file may hold its synced
//   bytes (none, for one never synced), half of what it was written, or
//   all of it;
// - a change of a name of the directory (a creation, rename, link or
//   unlink) persists once the directory is synced after it; until then each
//   change since the directory's last sync may or may not have persisted,
//   independently of the others (a rename moves both its names or neither:
//   rename is atomic on the file systems the library runs on, and no
//   replacement by rename survives one that is not);
// - sync and syncfs persist everything.
// The names of the lock files are left out of the model: they hold no data,
// and a missing one is made again by whoever locks.
//
// Each state is made with fresh files: a record (".fwconf-intent") names
// its packages' old versions and new files by device, inode and change time,
// so the record of the state is written again with the identities of the
// files made for it (and its checksum again), then cut as the model says.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config_tree.h"
#include "harness.h"
#include "transaction_fixture.h"

using namespace fwconf_test;

namespace {

const std::string STRACE = "/usr/bin/strace";
const std::string TRACE = "/tmp/transaction.strace";

// ---- The trace ----------------------------------------------------------

// One system call of the log: the process, the call, its arguments as
// written (split at the top level), and its return value.
struct Syscall {
    std::string pid, call;
    std::vector<std::string> args;
    long long ret = -1;
    std::string text; // the line, for messages
};

std::string trim(const std::string &s) {
    const size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

std::vector<std::string> split_args(const std::string &a) {
    std::vector<std::string> out;
    std::string cur;
    int depth = 0;
    bool quoted = false;
    for (size_t i = 0; i < a.size(); ++i) {
        const char c = a[i];
        if (quoted) {
            cur += c;
            if (c == '\\' && i + 1 < a.size())
                cur += a[++i];
            else if (c == '"')
                quoted = false;
            continue;
        }
        if (c == '"')
            quoted = true;
        else if (c == '{' || c == '[' || c == '(')
            ++depth;
        else if (c == '}' || c == ']' || c == ')')
            --depth;
        else if (c == ',' && depth == 0) {
            out.push_back(trim(cur));
            cur.clear();
            continue;
        }
        cur += c;
    }
    if (!trim(cur).empty() || !out.empty())
        out.push_back(trim(cur));
    return out;
}

// The bytes of a string argument as strace writes it (-xx: every byte \xHH).
std::string unquote(const std::string &s) {
    std::string out;
    if (s.empty() || s[0] != '"')
        return out;
    for (size_t i = 1; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        const char e = s[++i];
        if (e == 'x') {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else if (e >= '0' && e <= '7') {
            size_t n = 0;
            int v = 0;
            while (n < 3 && s[i + n] >= '0' && s[i + n] <= '7')
                v = v * 8 + (s[i + n++] - '0');
            out += static_cast<char>(v);
            i += n - 1;
        } else {
            out += e == 'n'   ? '\n'
                   : e == 't' ? '\t'
                   : e == 'r' ? '\r'
                   : e == 'v' ? '\v'
                   : e == 'f' ? '\f'
                              : e;
        }
    }
    return out;
}

// The call as a reader wants it: its string arguments as text.
std::string readable(const Syscall &c) {
    std::string out = c.call + "(";
    for (size_t i = 0; i < c.args.size(); ++i) {
        std::string a = c.args[i];
        if (!a.empty() && a[0] == '"') {
            std::string text = unquote(a);
            for (char &ch : text)
                ch = ch == '\n' ? '|' : ch < ' ' || ch > '~' ? '.' : ch;
            a = "\"" + (text.size() > 48 ? text.substr(0, 48) + "\"..." : text + "\"");
        }
        out += (i ? ", " : "") + a;
    }
    return out + ") = " + std::to_string(c.ret);
}

std::vector<Syscall> parse_trace(const std::string &path, std::string *error) {
    std::vector<Syscall> calls;
    std::map<std::string, std::string> pending;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::string pid = "0";
        const size_t sp = line.find_first_not_of("0123456789");
        if (sp != std::string::npos && sp > 0 && line[sp] == ' ') {
            pid = line.substr(0, sp);
            line = trim(line.substr(sp));
        }
        if (line.rfind("+++", 0) == 0 || line.rfind("---", 0) == 0)
            continue;
        const std::string unfinished = " <unfinished ...>";
        if (line.size() > unfinished.size() &&
            line.compare(line.size() - unfinished.size(), unfinished.size(), unfinished) == 0) {
            pending[pid] = line.substr(0, line.size() - unfinished.size());
            continue;
        }
        if (line.rfind("<... ", 0) == 0) {
            const size_t end = line.find(" resumed>");
            if (end == std::string::npos || !pending.count(pid)) {
                *error = "a resumed call that never started: " + line;
                return {};
            }
            line = pending[pid] + line.substr(end + 9);
            pending.erase(pid);
        }
        const size_t open = line.find('(');
        if (open == std::string::npos)
            continue;
        Syscall c;
        c.pid = pid;
        c.call = line.substr(0, open);
        c.text = line;
        // The return value follows the last ") = ".
        const size_t eq = line.rfind(") = ");
        if (eq == std::string::npos) {
            // strace pads before the "=": find the last ")" followed by spaces and "=".
            size_t at = line.rfind('=');
            while (at != std::string::npos && at > 0 && line[at - 1] == ' ')
                --at;
            if (at == std::string::npos || at == 0 || line[at - 1] != ')') {
                *error = "no return value: " + line;
                return {};
            }
            c.args = split_args(line.substr(open + 1, at - 1 - open - 1));
            c.ret = std::atoll(trim(line.substr(line.find('=', at) + 1)).c_str());
        } else {
            c.args = split_args(line.substr(open + 1, eq - open - 1));
            const std::string r = trim(line.substr(eq + 4));
            c.ret = r.empty() || r[0] == '?' ? -1 : std::atoll(r.c_str());
        }
        calls.push_back(c);
    }
    return calls;
}

// ---- The model -----------------------------------------------------------

std::string norm(const std::string &p) {
    std::vector<std::string> seg;
    std::stringstream in(p);
    std::string s;
    while (std::getline(in, s, '/')) {
        if (s.empty() || s == ".")
            continue;
        if (s == "..") {
            if (!seg.empty())
                seg.pop_back();
            continue;
        }
        seg.push_back(s);
    }
    std::string out;
    for (const std::string &x : seg)
        out += "/" + x;
    return out.empty() ? "/" : out;
}

bool lock_name(const std::string &name) {
    const std::string tail = ".fwconf-lock";
    return name == ".fwconf-intent.lock" ||
           (name.size() > tail.size() && name[0] == '.' &&
            name.compare(name.size() - tail.size(), tail.size(), tail) == 0);
}

struct Inode {
    std::string now, synced;
    std::string first_name; // the name it was made under (or had first)
};

// A change of a name of the directory.
struct NameOp {
    enum Kind { Bind, Unbind, Rename } kind;
    std::string from, to;
    int inode;
};

using Names = std::map<std::string, int>; // a name of the directory -> inode

Names apply(Names names, const std::vector<NameOp> &ops, unsigned subset) {
    for (size_t i = 0; i < ops.size(); ++i) {
        if (!(subset >> i & 1))
            continue;
        const NameOp &op = ops[i];
        if (op.kind == NameOp::Bind)
            names[op.to] = op.inode;
        else if (op.kind == NameOp::Unbind)
            names.erase(op.to);
        else if (names.count(op.from) && names[op.from] == op.inode) {
            names.erase(op.from);
            names[op.to] = op.inode;
        }
    }
    return names;
}

// The disk as the trace left it after each event: what persists for sure,
// and what may or may not.
struct Disk {
    std::vector<Inode> inodes;
    Names names, durable; // now; at the directory's last sync
    std::vector<NameOp> pending;
    struct Fd {
        std::string path;
        int inode; // -1: none of the model's (a directory, a lock, elsewhere)
        long long offset;
    };
    std::map<std::string, Fd> fds; // by key(pid, fd)
    static std::string key(const std::string &pid, const std::string &fd) { return pid + " " + fd; }
    std::map<std::string, std::string> cwd;
    std::string error; // an unmodelled call that changes the directory

    void bind(const std::string &name, int inode) {
        names[name] = inode;
        pending.push_back({NameOp::Bind, "", name, inode});
    }

    std::string at(const std::string &pid, const std::string &dirfd, const std::string &path) {
        if (!path.empty() && path[0] == '/')
            return norm(path);
        if (dirfd == "AT_FDCWD")
            return norm((cwd.count(pid) ? cwd[pid] : "/") + "/" + path);
        const auto f = fds.find(key(pid, fd_of(dirfd)));
        return f == fds.end() ? "" : norm(f->second.path + "/" + path);
    }
    static std::string fd_of(const std::string &arg) { return arg.substr(0, arg.find('<')); }
    // The name in the directory of PATH, or "" when it is elsewhere.
    static std::string in_dir(const std::string &path) {
        const std::string d = CONFDIR + "/";
        return path.rfind(d, 0) == 0 && path.find('/', d.size()) == std::string::npos
                   ? path.substr(d.size())
                   : "";
    }

    void event(const Syscall &c) {
        if (c.ret < 0)
            return;
        const std::vector<std::string> &a = c.args;
        const std::string &call = c.call;
        if (call == "open" || call == "openat" || call == "creat") {
            const bool plain = call != "openat";
            const std::string path = plain ? at(c.pid, "AT_FDCWD", unquote(a[0]))
                                           : at(c.pid, fd_of(a[0]), unquote(a[1]));
            const std::string flags = call == "creat" ? "O_CREAT|O_TRUNC" : a[plain ? 1 : 2];
            const std::string name = in_dir(path);
            int inode = -1;
            if (!name.empty() && !lock_name(name)) {
                if (flags.find("O_TMPFILE") != std::string::npos) {
                    error = "an O_TMPFILE file in the directory: " + c.text;
                    return;
                }
                if (names.count(name)) {
                    inode = names[name];
                } else if (flags.find("O_CREAT") != std::string::npos) {
                    inode = static_cast<int>(inodes.size());
                    inodes.push_back({"", "", name});
                    bind(name, inode);
                }
                if (inode >= 0 && flags.find("O_TRUNC") != std::string::npos)
                    inodes[inode].now.clear();
            }
            fds[key(c.pid, std::to_string(c.ret))] = {path, inode, 0};
        } else if (call == "close") {
            fds.erase(key(c.pid, fd_of(a[0])));
        } else if (call == "dup" || call == "dup2" || call == "dup3" ||
                   ((call == "fcntl" || call == "fcntl64") && a[1].rfind("F_DUPFD", 0) == 0)) {
            const auto f = fds.find(key(c.pid, fd_of(a[0])));
            if (f != fds.end())
                fds[key(c.pid, std::to_string(c.ret))] = f->second;
        } else if (call == "write" || call == "pwrite64") {
            const auto f = fds.find(key(c.pid, fd_of(a[0])));
            if (f == fds.end() || f->second.inode < 0)
                return;
            const std::string bytes = unquote(a[1]).substr(0, static_cast<size_t>(c.ret));
            long long &off = f->second.offset;
            const long long where = call == "pwrite64" ? std::atoll(a[3].c_str()) : off;
            std::string &now = inodes[f->second.inode].now;
            if (now.size() < static_cast<size_t>(where) + bytes.size())
                now.resize(static_cast<size_t>(where) + bytes.size());
            now.replace(static_cast<size_t>(where), bytes.size(), bytes);
            if (call == "write")
                off += c.ret;
        } else if (call == "writev" || call == "pwritev" || call == "ftruncate" ||
                   call == "fallocate") {
            const auto f = fds.find(key(c.pid, fd_of(a[0])));
            if (f != fds.end() && f->second.inode >= 0)
                error = "a call the model does not follow, on a file of the directory: " + c.text;
        } else if (call == "fsync" || call == "fdatasync") {
            const auto f = fds.find(key(c.pid, fd_of(a[0])));
            if (f == fds.end())
                return;
            if (f->second.inode >= 0)
                inodes[f->second.inode].synced = inodes[f->second.inode].now;
            if (f->second.path == CONFDIR) {
                durable = names;
                pending.clear();
            }
        } else if (call == "sync" || call == "syncfs") {
            for (Inode &i : inodes)
                i.synced = i.now;
            durable = names;
            pending.clear();
        } else if (call == "rename" || call == "renameat" || call == "renameat2") {
            const bool plain = call == "rename";
            const std::string from = in_dir(plain ? at(c.pid, "AT_FDCWD", unquote(a[0]))
                                                  : at(c.pid, fd_of(a[0]), unquote(a[1])));
            const std::string to = in_dir(plain ? at(c.pid, "AT_FDCWD", unquote(a[1]))
                                                : at(c.pid, fd_of(a[2]), unquote(a[3])));
            if (call == "renameat2" && a.size() > 4 && a[4].find("EXCHANGE") != std::string::npos)
                error = "a rename that exchanges two names: " + c.text;
            else if (from.empty() != to.empty() || (!from.empty() && !names.count(from)))
                error = "a rename into or out of the directory: " + c.text;
            else if (!from.empty()) {
                const int inode = names[from];
                names.erase(from);
                names[to] = inode;
                pending.push_back({NameOp::Rename, from, to, inode});
            }
        } else if (call == "link" || call == "linkat") {
            const std::string to = in_dir(call == "link" ? at(c.pid, "AT_FDCWD", unquote(a[1]))
                                                         : at(c.pid, fd_of(a[2]), unquote(a[3])));
            if (!to.empty() && !lock_name(to))
                error = "a link in the directory: " + c.text;
        } else if (call == "unlink" || call == "unlinkat") {
            const std::string name =
                in_dir(call == "unlink" ? at(c.pid, "AT_FDCWD", unquote(a[0]))
                                        : at(c.pid, fd_of(a[0]), unquote(a[1])));
            if (!name.empty() && names.count(name)) {
                names.erase(name);
                pending.push_back({NameOp::Unbind, "", name, -1});
            }
        } else if (call == "chdir") {
            cwd[c.pid] = at(c.pid, "AT_FDCWD", unquote(a[0]));
        } else if (call == "fchdir") {
            const auto f = fds.find(key(c.pid, fd_of(a[0])));
            if (f != fds.end())
                cwd[c.pid] = f->second.path;
        } else if ((call == "clone" || call == "clone3" || call == "fork" || call == "vfork") &&
                   c.ret > 0) {
            const std::string child = std::to_string(c.ret);
            std::vector<std::pair<std::string, Fd>> copies;
            for (const auto &[k, fd] : fds)
                if (k.rfind(c.pid + " ", 0) == 0)
                    copies.push_back({key(child, k.substr(c.pid.size() + 1)), fd});
            for (const auto &[k, fd] : copies)
                fds[k] = fd;
            if (cwd.count(c.pid))
                cwd[child] = cwd[c.pid];
        }
    }
};

// ---- One state, made for real ----------------------------------------------

// What a file of the state holds: one of its inode's versions.
enum class Data { Synced, Half, Now };

struct State {
    Names names;
    std::map<int, Data> data; // by inode, for those that differ from their synced bytes
};

std::string version(const Inode &i, Data d) {
    if (d == Data::Synced)
        return i.synced;
    if (d == Data::Half)
        return i.now.substr(0, (i.synced.size() + i.now.size()) / 2);
    return i.now;
}

uint64_t fnv1a(const std::string &bytes) {
    uint64_t sum = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes)
        sum = (sum ^ c) * 0x100000001b3ull;
    return sum;
}

// The record TEXT with each package's old version and new file named by
// the files of the state (where the state holds them), and its sum again.
std::string rewrite_record(const std::string &text, const std::map<std::string, struct stat> &old,
                           const std::map<std::string, struct stat> &fresh) {
    std::istringstream in(text);
    std::string line, out;
    std::getline(in, line);
    out += line + "\n";
    std::getline(in, line);
    out += line + "\n";
    const int count = std::atoi(line.c_str());
    for (int i = 0; i < count && std::getline(in, line); ++i) {
        std::istringstream w(line);
        unsigned long long v[7];
        std::string sum, suffix, name;
        w >> v[0] >> v[1] >> v[2] >> v[3] >> v[4] >> v[5] >> v[6] >> sum >> suffix >> name;
        if (const auto o = old.find(name); o != old.end()) {
            v[0] = o->second.st_dev;
            v[1] = o->second.st_ino;
            v[2] = static_cast<unsigned long long>(o->second.st_ctim.tv_sec);
            v[3] = static_cast<unsigned long long>(o->second.st_ctim.tv_nsec);
        }
        if (const auto f = fresh.find(name); f != fresh.end()) {
            v[4] = f->second.st_dev;
            v[5] = f->second.st_ino;
        }
        out += std::to_string(v[0]) + " " + std::to_string(v[1]) + " " + std::to_string(v[2]) +
               " " + std::to_string(v[3]) + " " + std::to_string(v[4]) + " " +
               std::to_string(v[5]) + " " + std::to_string(v[6]) + " " + sum + " " + suffix + " " +
               name + "\n";
    }
    char tail[32];
    std::snprintf(tail, sizeof tail, "sum %016" PRIx64 "\n", fnv1a(out));
    return out + tail;
}

class TransactionPowerCut : public ConfigTree {};

} // namespace

TEST_F(TransactionPowerCut, EveryCutEveryState_AllOldOrAllNew) {
    if (::getenv("FWCONF_EMULATOR"))
        GTEST_SKIP() << "under the cross emulator strace sees the emulator's calls";
    if (::getenv("FWCONF_UNDER_VALGRIND"))
        GTEST_SKIP() << "under valgrind";
    if (::access(STRACE.c_str(), X_OK) != 0)
        GTEST_SKIP() << "no strace";
    if (std::system((STRACE + " -o /dev/null true 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "strace cannot trace here (ptrace refused)";

    // The transaction, traced with every byte it writes.
    fresh_packages();
    const std::vector<std::string> old_bytes = package_bytes();
    std::map<std::string, int> first_inode; // a package's name -> its inode before the run
    Disk disk;
    for (int p = 0; p < PACKAGES; ++p) {
        first_inode[PACKAGE[p].name] = p;
        disk.inodes.push_back({old_bytes[p], old_bytes[p], PACKAGE[p].name});
        disk.names[PACKAGE[p].name] = p;
    }
    disk.durable = disk.names;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open(batch_file(batch_text()).c_str(), O_RDONLY);
        if (in < 0 || ::dup2(in, 0) != 0)
            ::_exit(126);
        // The leak checker of a sanitized build cannot run under ptrace.
        const char *asan = ::getenv("ASAN_OPTIONS");
        ::setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
        const std::string calls =
            "trace=open,openat,creat,close,dup,dup2,dup3,fcntl,write,pwrite64,writev,pwritev,"
            "ftruncate,fallocate,fsync,fdatasync,sync,syncfs,rename,renameat,renameat2,link,"
            "linkat,unlink,unlinkat,chdir,fchdir,clone,clone3,fork,vfork";
        ::execl(STRACE.c_str(), "strace", "-f", "-qq", "-xx", "-s", "1048576", "-e", calls.c_str(),
                "-o", TRACE.c_str(), FWCONF_CLI, "batch", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ASSERT_EQ(finish_tool(pid), 0) << "the traced batch failed";
    const std::vector<std::string> new_bytes = package_bytes();
    for (int p = 0; p < PACKAGES; ++p)
        ASSERT_NE(new_bytes[p], old_bytes[p]) << PACKAGE[p].name << " did not change";
    std::string error;
    const std::vector<Syscall> trace = parse_trace(TRACE, &error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_FALSE(trace.empty());

    // Replays the trace, cutting after each event.
    std::set<std::string> seen;
    size_t cuts = 0, states = 0, largest = 0, committed_states = 0, torn_states = 0;
    int failures = 0;
    for (size_t k = 0; k <= trace.size() && failures < 10; ++k) {
        if (k > 0) {
            disk.event(trace[k - 1]);
            ASSERT_TRUE(disk.error.empty()) << disk.error;
        }
        ++cuts;
        const bool last = k == trace.size();
        ASSERT_LE(disk.pending.size(), 10u) << "too many name changes unsynced to enumerate";
        size_t here = 0;
        for (unsigned subset = 0; subset < 1u << disk.pending.size(); ++subset) {
            const Names names = apply(disk.durable, disk.pending, subset);
            // The files of these names whose bytes are not all synced.
            std::vector<int> unsynced;
            for (const auto &[name, inode] : names)
                if (disk.inodes[inode].now != disk.inodes[inode].synced &&
                    std::find(unsynced.begin(), unsynced.end(), inode) == unsynced.end())
                    unsynced.push_back(inode);
            size_t variants = 1;
            for (size_t i = 0; i < unsynced.size(); ++i)
                variants *= 3;
            for (size_t v = 0; v < variants; ++v) {
                State st{names, {}};
                size_t rest = v;
                for (int inode : unsynced) {
                    st.data[inode] = static_cast<Data>(rest % 3);
                    rest /= 3;
                }
                // One signature per distinct state: its names and what each holds.
                std::string sig;
                for (const auto &[name, inode] : names) {
                    const auto d = st.data.find(inode);
                    sig += name + "=" + std::to_string(inode) + ":" +
                           std::to_string(d == st.data.end() ? 2 : static_cast<int>(d->second)) +
                           "/";
                }
                ++here;
                if (!seen.insert(sig).second)
                    continue;
                ++states;
                // Made for real: every file but the records first, each inode
                // under its first name and linked under the others, then the
                // records with the identities of those files.
                empty_confdir();
                std::map<int, std::string> made; // inode -> the path it was made at
                const auto is_record = [&](int inode) {
                    return disk.inodes[inode].first_name == ".fwconf-intent.new";
                };
                const auto contents = [&](int inode) {
                    const auto d = st.data.find(inode);
                    return version(disk.inodes[inode], d == st.data.end() ? Data::Now : d->second);
                };
                const auto make = [&](const std::string &name, int inode,
                                      const std::string &bytes) {
                    const std::string path = CONFDIR + "/" + name;
                    if (made.count(inode)) {
                        EXPECT_EQ(::link(made[inode].c_str(), path.c_str()), 0) << path;
                        return;
                    }
                    write_file(path, bytes);
                    ::chmod(path.c_str(), 0644);
                    made[inode] = path;
                };
                for (const auto &[name, inode] : names)
                    if (!is_record(inode))
                        make(name, inode, contents(inode));
                std::map<std::string, struct stat> old_st, new_st;
                for (const auto &[name, inode] : names) {
                    struct stat s {};
                    if (is_record(inode) || ::stat((CONFDIR + "/" + name).c_str(), &s) != 0)
                        continue;
                    if (inode < PACKAGES)
                        old_st[disk.inodes[inode].first_name] = s;
                    const std::string &made_as = disk.inodes[inode].first_name;
                    const size_t infix = made_as.find(".fwconf-new.");
                    if (infix != std::string::npos && made_as[0] == '.')
                        new_st[made_as.substr(1, infix - 1)] = s;
                }
                bool committed = false;
                for (const auto &[name, inode] : names) {
                    if (!is_record(inode))
                        continue;
                    const Inode &rec = disk.inodes[inode];
                    const std::string whole = rewrite_record(rec.now, old_st, new_st);
                    const auto d = st.data.find(inode);
                    const Data which = d == st.data.end() ? Data::Now : d->second;
                    const std::string bytes = which == Data::Now ? whole
                                              : which == Data::Synced
                                                  ? whole.substr(0, rec.synced.size())
                                                  : whole.substr(0, whole.size() / 2);
                    make(name, inode, bytes);
                    committed = committed || (name == ".fwconf-intent" && which == Data::Now);
                }
                // Which side the state must end on: new when the record is in
                // place whole with every new file it names (recovery has all
                // it needs), or every package renamed already; old when no
                // package was renamed and no record is in place whole. Else
                // either side will do, all three the same.
                bool all_renamed = true, none_renamed = true, complete = committed;
                for (int p = 0; p < PACKAGES; ++p) {
                    const auto n = names.find(PACKAGE[p].name);
                    const bool first = n != names.end() && n->second == p;
                    all_renamed = all_renamed && !first;
                    none_renamed = none_renamed && first;
                    bool has_new = false;
                    for (const auto &[name, inode] : names)
                        has_new = has_new ||
                                  (name.rfind(std::string(".") + PACKAGE[p].name + ".fwconf-new.",
                                              0) == 0 &&
                                   !st.data.count(inode));
                    complete = complete && (has_new || !first);
                }
                committed_states += committed;
                torn_states += !st.data.empty() &&
                               std::any_of(st.data.begin(), st.data.end(),
                                           [](const auto &d) { return d.second != Data::Now; });
                const Side want = complete || all_renamed      ? Side::New
                                  : none_renamed && !committed ? Side::Old
                                                               : Side::Neither;
                std::string listing;
                for (const auto &[name, inode] : names) {
                    const auto d = st.data.find(inode);
                    listing += "  " + name + " (" + disk.inodes[inode].first_name +
                               (d == st.data.end()          ? ""
                                : d->second == Data::Synced ? ", its synced bytes"
                                                            : ", half written") +
                               ")\n";
                }
                const int rc = tool({"recover"});
                const std::vector<std::string> now = package_bytes();
                Side got = Side::Neither;
                std::string why;
                for (int p = 0; p < PACKAGES; ++p) {
                    const Side s = now[p] == old_bytes[p]   ? Side::Old
                                   : now[p] == new_bytes[p] ? Side::New
                                                            : Side::Neither;
                    if (s == Side::Neither)
                        why += std::string(PACKAGE[p].name) + " is torn:\n" + now[p] + "\n";
                    got = p == 0 || s == got ? s : Side::Neither;
                }
                const std::string left = leftovers();
                // A record whose new files are not all there: recovery says so.
                if ((rc != 0 && (!committed || complete)) || got == Side::Neither ||
                    (want != Side::Neither && got != want) || (last && got != Side::New) ||
                    !left.empty()) {
                    ++failures;
                    ADD_FAILURE() << "power cut after event " << k << " ("
                                  << (k ? readable(trace[k - 1]) : "before the first")
                                  << "), the state:\n"
                                  << listing << "fwconf recover exited " << rc
                                  << "; the packages are " << side_name(got) << ", want "
                                  << (want == Side::Neither ? "one side" : side_name(want)) << "\n"
                                  << why << (left.empty() ? "" : "left:\n" + left);
                }
            }
        }
        largest = std::max(largest, here);
    }
    std::printf("power cut: %zu events of the transaction's trace, %zu cut points, %zu distinct "
                "states made and recovered (at most %zu at one cut; %zu with the record in "
                "place, %zu with a file that lost bytes written after its last sync)\n",
                trace.size(), cuts, states, largest, committed_states, torn_states);
    EXPECT_EQ(failures, 0);
}
