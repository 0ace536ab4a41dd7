// Deltas: pending changes, their lines in the delta files, saving and replaying them.
#include <uci.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"

namespace uci_impl {

// Pending changes are kept only for packages that have delta files.
int delta_make(const Package *p, uci_command cmd, const char *section, const char *option,
               const char *value, Delta **out) {
    *out = nullptr;
    if (!p->pub.has_delta)
        return UCI_OK;
    const char *texts[] = {section, option, value};
    size_t n = 0;
    for (const char *t : texts)
        n += t ? std::strlen(t) + 1 : 0;
    auto *d = static_cast<Delta *>(std::malloc(sizeof(Delta) + n));
    if (!d)
        return UCI_ERR_MEM;
    d->next = nullptr;
    d->cmd = cmd;
    const char **slots[] = {&d->section, &d->option, &d->value};
    char *w = reinterpret_cast<char *>(d + 1);
    for (size_t i = 0; i < 3; i++) {
        *slots[i] = nullptr;
        if (!texts[i])
            continue;
        size_t k = std::strlen(texts[i]) + 1;
        *slots[i] = static_cast<char *>(std::memcpy(w, texts[i], k));
        w += k;
    }
    *out = d;
    return UCI_OK;
}

void delta_queue(Package *p, Delta *d) {
    if (!d)
        return;
    *p->pending_tail = d;
    p->pending_tail = &d->next;
}

int delta_record(Package *p, uci_command cmd, const char *section, const char *option,
                 const char *value) {
    Delta *d;
    int rc = delta_make(p, cmd, section, option, value, &d);
    delta_queue(p, d);
    return rc;
}

void delta_free_all(Package *p) {
    while (p->pending) {
        Delta *next = p->pending->next;
        std::free(p->pending);
        p->pending = next;
    }
    p->pending_tail = &p->pending;
}

static void append_quoted(Buf *out, const char *value) {
    out->append("='");
    for (const char *q; (q = std::strchr(value, '\'')); value = q + 1) {
        out->append(value, static_cast<size_t>(q - value));
        out->append("'\\''");
    }
    out->append(value);
    out->append("'\n");
}

// The first byte of each command's delta line, by uci_command; a change
// line has none.
static constexpr char PREFIX[] = {'+', '-', 0, '@', '^', '|', '~'};

static void format_delta(Buf *out, const char *package, const Delta *d) {
    char prefix = d->cmd >= 0 && d->cmd < static_cast<int>(sizeof PREFIX) ? PREFIX[d->cmd] : 0;
    if (prefix)
        out->append_char(prefix);
    out->append(package);
    out->append_char('.');
    out->append(d->section);
    if (d->option) {
        out->append_char('.');
        out->append(d->option);
    }
    if (d->cmd == UCI_CMD_REMOVE && !d->value)
        out->append_char('\n');
    else
        append_quoted(out, d->value ? d->value : "");
}

// Appends the pending changes of P to savedir/P and forgets them; on
// failure they stay pending.
int save_pending(Context *c, Package *p) {
    if (!p->pending)
        return UCI_OK;
    const char *savedir = c->pub.savedir;
    struct stat st;
    if (::lstat(savedir, &st) != 0) {
        // A failure shows when the delta file cannot be opened.
        (void)::mkdir(savedir, mode_of(c->pub.confdir, UCI_DIRMODE));
    } else if (!S_ISDIR(st.st_mode)) {
        return UCI_ERR_IO; // a symlink too: it may lead anywhere
    }
    Malloced<char> conf_file(concat(c->pub.confdir, "/", p->pub.e.name));
    if (!conf_file)
        return UCI_ERR_MEM;
    Buf lines;
    for (const Delta *d = p->pending; d; d = d->next)
        format_delta(&lines, p->pub.e.name, d);
    if (lines.failed)
        return UCI_ERR_MEM;
    Fd fd(open_nofollow_in(savedir, p->pub.e.name, O_RDWR | O_CREAT | O_NONBLOCK,
                           mode_of(conf_file.get(), UCI_FILEMODE)));
    if (lock_regular(&fd, LOCK_EX) != UCI_OK || !fd)
        return UCI_ERR_IO;
    if (::lseek(fd.get(), 0, SEEK_END) < 0 || !write_all(fd.get(), lines.data, lines.len))
        return UCI_ERR_IO;
    delta_free_all(p);
    return UCI_OK;
}

// ---- replay ---------------------------------------------------------------

// Applies one delta line (already decoded) to P: true when it applied.
static bool apply_line(Context *c, Package *p, char *line) {
    uci_command cmd = UCI_CMD_CHANGE;
    if (const void *at = line[0] ? std::memchr(PREFIX, line[0], sizeof PREFIX) : nullptr) {
        cmd = static_cast<uci_command>(static_cast<const char *>(at) - PREFIX);
        line++;
    }
    uci_ptr ptr;
    if (parse_ptr(&ptr, line) != UCI_OK)
        return false;
    if (std::strcmp(ptr.package, p->pub.e.name) != 0 || !ptr.section ||
        has_flag(&ptr, uci_ptr::UCI_LOOKUP_EXTENDED))
        return false;
    if (cmd != UCI_CMD_REMOVE && !ptr.value)
        return false;
    if ((cmd == UCI_CMD_REORDER && ptr.option) || (cmd == UCI_CMD_RENAME && !valid_name(ptr.value)))
        return false;
    if ((cmd == UCI_CMD_LIST_ADD || cmd == UCI_CMD_LIST_DEL) && !ptr.option)
        return false;
    ptr.p = &p->pub;
    if (resolve_ptr(c, &ptr, false) != UCI_OK)
        return false;
    int rc = UCI_ERR_INVAL;
    switch (cmd) {
    case UCI_CMD_ADD:
    case UCI_CMD_CHANGE:
        // An empty value deletes, and that delete is recorded: a later save
        // writes it behind the lines already in the file.
        rc = op_set(p, &ptr, !*ptr.value);
        if (rc == UCI_OK && cmd == UCI_CMD_ADD && !ptr.option) {
            Section *s = section_find(p, ptr.section);
            if (s)
                s->pub.anonymous = true;
        }
        break;
    case UCI_CMD_REMOVE:
        rc = op_delete(p, &ptr, false);
        break;
    case UCI_CMD_RENAME:
        rc = op_rename(p, &ptr, false);
        break;
    case UCI_CMD_REORDER:
        if (ptr.s)
            rc = op_reorder(p, impl(ptr.s),
                            static_cast<int>(std::strtoul(ptr.value, nullptr, 10)), ptr.value,
                            false);
        break;
    case UCI_CMD_LIST_ADD:
        rc = op_add_list(p, &ptr, false);
        break;
    case UCI_CMD_LIST_DEL:
        rc = op_del_list(p, &ptr, false);
        break;
    default:
        break;
    }
    return rc == UCI_OK || rc == DELETE_NO_NUMBER;
}

// Each line is one argument of the file grammar; anything after it, or a
// line that does not parse, makes it a bad line, which is skipped.
static int apply_text(Context *c, Package *p, const char *data, size_t size, unsigned *applied) {
    LineReader r(data, size);
    for (;;) {
        if (!r.start_line())
            return r.out_of_memory() ? UCI_ERR_MEM : UCI_OK;
        size_t start;
        int rc = r.read_arg(&start);
        if (rc == UCI_ERR_MEM)
            return rc;
        if (rc != UCI_OK || r.buf[r.pos] != '\0' || !r.buf[start])
            continue;
        if (apply_line(c, p, r.buf + start))
            (*applied)++;
    }
}

// Opens D/NAME of the delta path for reading; a symlink in the save
// directory, or a save directory that is one, is not read. Closed when
// there is nothing to read.
static int open_delta_file(Context *c, const char *dir, const char *name, Fd *fd) {
    if (!std::strcmp(dir, c->pub.savedir)) {
        fd->reset(open_nofollow_in(dir, name, O_RDONLY | O_NONBLOCK, 0));
    } else {
        Malloced<char> path(concat(dir, "/", name));
        if (!path)
            return UCI_ERR_MEM;
        struct stat st;
        if (::stat(path.get(), &st) != 0 || !S_ISREG(st.st_mode))
            return UCI_OK;
        fd->reset(::open(path.get(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    }
    struct stat st;
    if (*fd && (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)))
        fd->reset();
    return UCI_OK;
}

static bool same_file_as(int a, int b) {
    struct stat sa, sb;
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Replays D/<package> for every D of the delta path, in order. A commit
// passes the save directory's file, which it holds locked: an entry that
// names that file (under any spelling) is read through it, and the others
// under a shared lock. A load reads each under a shared lock when it can
// be had at once (see lock_for_reading), else without it; a line that a
// writer has not finished is left out then, and so is the whole file when
// the loaded file PACKAGE_FD holds its lines already.
int apply_delta_files(Context *c, Package *p, unsigned *applied, int savedir_fd,
                      int package_fd) {
    bool committing = savedir_fd != SAVEDIR_BY_PATH;
    uci_element *e;
    uci_foreach_element(&c->pub.delta_path, e) {
        Fd opened;
        int fd = savedir_fd;
        bool locked = true;
        if (!committing || std::strcmp(e->name, c->pub.savedir) != 0) {
            if (open_delta_file(c, e->name, p->pub.e.name, &opened) != UCI_OK)
                return UCI_ERR_MEM;
            fd = opened.get();
            if (committing && fd >= 0 && savedir_fd >= 0 && same_file_as(fd, savedir_fd)) {
                opened.reset();
                fd = savedir_fd;
            } else if (fd >= 0) {
                locked = committing ? lock_fd(fd, LOCK_SH) == UCI_OK : lock_for_reading(fd);
                if (committing && !locked)
                    return UCI_ERR_IO;
            }
        }
        if (fd < 0 || ::lseek(fd, 0, SEEK_SET) < 0)
            continue;
        // Unlocked: a commit may have renamed in a file that holds these
        // lines already, and not yet emptied the delta file.
        if (!locked && package_fd >= 0) {
            off_t marker = delta_marker(fd);
            if (marker > 0 && range_locked(package_fd, marker))
                continue;
        }
        Buf content;
        int rc = read_all(fd, &content);
        if (rc == UCI_ERR_MEM)
            return rc;
        if (!locked) {
            // Up to the last complete line: a save appends whole lines.
            while (content.len > 0 && content.data[content.len - 1] != '\n')
                content.len--;
        }
        if (rc != UCI_OK || content.len == 0)
            continue;
        rc = apply_text(c, p, content.data, content.len, applied);
        if (rc != UCI_OK)
            return rc;
    }
    return UCI_OK;
}

} // namespace uci_impl

using namespace uci_impl;

extern "C" int uci_save(struct uci_context *ctx, struct uci_package *pkg) {
    if (!ctx)
        return UCI_ERR_INVAL;
    Context *c = begin_call(ctx);
    if (!pkg)
        return finish_call(c, UCI_ERR_INVAL);
    // Without delta files the package file itself is written.
    if (!pkg->has_delta) {
        uci_package *handle = pkg;
        return finish_call(c, commit_package(c, &handle, false));
    }
    return finish_call(c, save_pending(c, impl(pkg)));
}
