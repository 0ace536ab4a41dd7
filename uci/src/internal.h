// Records behind the public structs and the declarations the source files share.
#ifndef UCI_IMPL_INTERNAL_H
#define UCI_IMPL_INTERNAL_H

#include <uci.h>

#include <cstdio>

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "list.h"

namespace uci_impl {

// uci_delete's answer for a list index that is not a number: 1, but the
// context's error stays untouched.
constexpr int DELETE_NO_NUMBER = -1;

// Where the last stream parse of a call failed, for the error text.
struct ParseFailure {
    bool valid;
    const char *reason;
    unsigned line;
    size_t byte;
};

struct Context {
    uci_context pub; // first: the public record and this one share an address
    ParseFailure failure;
};

// Sections (parent: the package) of one package, and the options
// (parent: the section) of its sections with many options, by name, so
// that loading stays linear in the package size; a section with a few
// options is searched along its list. The lists stay the order; this only
// answers "which element has this name". Open addressing with linear
// probing: a slot is an element or 0.
struct NameIndex {
    uintptr_t *slots; // an element's address, its low bits a few bits of its hash
    uint32_t size;
    size_t count;
};

// The memory of a package's tree. While the package is being loaded (not
// yet in a context), its elements and texts are cut from a few large
// chunks that are freed together at unload; an element deleted before then
// keeps its bytes until that point. Later changes allocate blocks of their
// own, linked here so that unloading frees them in one pass and a delete
// frees them at once.
// Records are cut from the bottom of a chunk, texts from its top.
struct ArenaChunk {
    ArenaChunk *next;
    char *free;  // the unused rest: free .. top
    char *top;
    char *limit; // the chunk's end
};


struct HeapBlock {
    HeapBlock *next;
    HeapBlock *prev;
};

// A change not yet saved to the delta file; the texts follow the record.
struct Delta {
    Delta *next;
    uci_command cmd;
    const char *section;
    const char *option; // may be null
    const char *value;  // may be null
};

struct Package {
    uci_package pub;
    NameIndex index;
    unsigned counter; // sections created so far: part of generated names
    Delta *pending;
    Delta **pending_tail;
    ArenaChunk *chunks; // newest first
    // While loading: the next option of the section loaded before the
    // last one, up to the end of its list (ECHO_END). A new option whose
    // name, or string value, equals that option's takes the same text,
    // as does a section whose type equals the one before it.
    uci_list *echo;
    uci_list *echo_end;
    size_t arena_size;  // bytes of all chunks
    HeapBlock blocks;   // circular list of the blocks made after loading
};

// The name of a section or option follows its record, until a rename gives
// it a text of its own.
struct Section {
    uci_section pub;
};

struct Option {
    uci_option pub;
};

// The lookup flags of a uci_ptr, an enum that bit operations turn into int.
inline bool has_flag(const uci_ptr *ptr, int flag) { return (ptr->flags & flag) != 0; }
inline void set_flag(uci_ptr *ptr, int flag) {
    ptr->flags = static_cast<decltype(ptr->flags)>(ptr->flags | flag);
}
inline void clear_flag(uci_ptr *ptr, int flag) {
    ptr->flags = static_cast<decltype(ptr->flags)>(ptr->flags & ~flag);
}

inline Context *impl(uci_context *c) { return reinterpret_cast<Context *>(c); }
inline Package *impl(uci_package *p) { return reinterpret_cast<Package *>(p); }
inline Section *impl(uci_section *s) { return reinterpret_cast<Section *>(s); }
inline Option *impl(uci_option *o) { return reinterpret_cast<Option *>(o); }

// Every int-returning call starts with a clean error and ends by storing
// its own.
inline Context *begin_call(uci_context *ctx) {
    Context *c = impl(ctx);
    c->pub.err = UCI_OK;
    c->failure.valid = false;
    return c;
}

inline int finish_call(Context *c, int rc) {
    if (rc == DELETE_NO_NUMBER)
        return 1;
    if (rc != UCI_OK)
        c->pub.err = rc;
    return rc;
}

// Text rules (validate.cpp).
bool valid_name(const char *s);
bool valid_keyword_package(const char *s);
bool valid_type(const char *s);
inline bool valid_package_name(const char *s) { return valid_type(s); }
bool valid_text(const char *s);
uint32_t type_hash(const char *type);
char *dup_text(const char *s);
char *concat(const char *a, const char *b, const char *c = "", const char *d = "");

// A growable byte buffer that remembers an allocation failure.
struct Buf {
    char *data = nullptr;
    size_t len = 0;
    size_t cap = 0;
    bool failed = false;

    Buf() = default;
    Buf(const Buf &) = delete;
    Buf &operator=(const Buf &) = delete;
    ~Buf() { std::free(data); }
    bool reserve(size_t extra);
    void append(const char *s, size_t n);
    void append(const char *s);
    void append_char(char c) { append(&c, 1); }
};

// The package tree (tree.cpp).
// A package with room in its name index for SECTIONS sections (a hint).
Package *package_new(const char *name, size_t sections);
void package_free(Package *p);
Section *section_add(Package *p, const char *type, const char *name);
void section_free(Section *s);
Section *section_find(Package *p, const char *name);
int section_set_type(Section *s, const char *type);
int section_rename(Section *s, const char *name);
bool section_move(Section *s, int pos);
Option *option_find(Section *s, const char *name);
Option *option_add(Section *s, const char *name, const char *value, bool as_list);
int option_set_string(Option *o, const char *value);
int option_add_item(Option *o, const char *value);
void option_free(Option *o);
int option_rename(Option *o, const char *name);
// Releases memory of P's tree (a no-op for arena memory).
void package_release(Package *p, void *block);
bool section_name_owned(const Section *s);
bool option_name_owned(const Option *o);

// Files (files.cpp).
// No lock is waited for longer than this: then the call fails with
// UCI_ERR_IO. A reader waits a moment at most and then reads without its
// lock, which only keeps a file from being rewritten in place: package
// files are replaced by a rename, and a delta file only grows by one write
// or is emptied by a commit.
constexpr long long LOCK_BOUND_MS = 10000;
constexpr long long READ_LOCK_GRACE_MS = 20;
// flock OP (LOCK_SH, LOCK_EX) on FD, waiting at most LOCK_BOUND_MS.
int lock_fd(int fd, int op);
// A shared flock on FD if it comes within READ_LOCK_GRACE_MS.
bool lock_for_reading(int fd);
// An exclusive lock of the open file (fcntl's F_OFD_SETLK, which flock
// does not see) on LEN bytes of FD from START, waiting at most
// LOCK_BOUND_MS; UCI_ERR_NOTFOUND where the kernel has no such locks.
int lock_range(int fd, off_t start, off_t len);
// Byte 0 of a package file carries the committers' lock. A committer that
// has applied a delta file to the new file and renamed it into place, but
// not yet emptied that delta file, also holds the byte that names the
// delta file (see delta_marker) on the new file, so that a reader that
// cannot lock the delta file does not apply its lines a second time.
constexpr off_t COMMIT_LOCK_BYTE = 0;
off_t delta_marker(int delta_fd);
// Is byte AT of FD's file locked (by any open file)? False where unknown.
bool range_locked(int fd, off_t at);
void unlock_range(int fd, off_t start, off_t len);
// Locks the file *FD holds with OP. UCI_ERR_NOTFOUND when *FD holds none
// (errno tells why the open failed); a file that is not a regular one is
// closed (UCI_OK), as is one that cannot be locked (UCI_ERR_IO).
int lock_regular(Fd *fd, int op);
int read_all(int fd, Buf *out);
bool write_all(int fd, const char *data, size_t len);
// The permission bits of PATH, or FALLBACK when it cannot be stat'ed: the
// mode a new file or directory takes from its counterpart.
mode_t mode_of(const char *path, mode_t fallback);
// Opens NAME inside the directory DIR (O_CLOEXEC added to FLAGS); -1 with
// errno ELOOP when DIR or NAME is a symlink, as a file planted in a shared
// save directory may be.
int open_nofollow_in(const char *dir, const char *name, int flags, mode_t mode);

// Reading the file grammar (parse.cpp).

// Logical lines of a stream and the argument reader of the file grammar,
// which the delta files share. Arguments are decoded in place.
class LineReader {
public:
    LineReader(const char *data, size_t size) : data_(data), size_(size) {}
    // Reads FD from its current offset, a chunk at a time.
    explicit LineReader(int fd) : data_(chunk_), fd_(fd) {}
    // Reads the stream IN, a chunk at a time.
    explicit LineReader(std::FILE *in) : data_(chunk_), in_(in) {}
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    // Starts a logical line with the next physical line: false at the end
    // of the input (or when memory runs out, see failed_).
    bool start_line();
    // Reads one argument; *start is its offset in buf. UCI_ERR_PARSE with
    // reason set, or UCI_ERR_MEM.
    int read_arg(size_t *start);
    inline void skip_whitespace();
    bool out_of_memory() const { return oom_; }
    bool read_failed() const { return io_error_; }
    // How much of the input the lines so far have taken.
    size_t input_offset() const { return taken_ + off_; }

    char *buf = nullptr;
    size_t len = 0;
    size_t pos = 0;
    unsigned line = 0;
    const char *reason = nullptr;

private:
    bool append_physical_line(size_t at);
    inline bool put(size_t at, const char *src, size_t n);
    inline bool refill();
    inline bool backslash_at_line_end() const;

    const char *data_; // the input, or the part of FD's read last
    size_t size_ = 0;
    size_t off_ = 0;
    size_t taken_ = 0; // input before data_
    Buf line_; // holds buf
    int fd_ = -1;
    std::FILE *in_ = nullptr;
    bool oom_ = false;
    bool io_error_ = false;
    char chunk_[4096];
};

// Parses the stream IN, read a chunk at a time.
int parse_stream(Context *c, std::FILE *in, const char *name, bool single, Package *merge_into,
                 Package **out);
// The same for the whole of FD (from its start), as a single package.
int parse_file(Context *c, int fd, const char *name, Package **out);

// Loading (load.cpp).
int load_package(Context *c, const char *name, Package **out);

// Tuples (lookup.cpp).
int parse_ptr(uci_ptr *ptr, char *str);
int resolve_ptr(Context *c, uci_ptr *ptr, bool extended);
int complete_ptr(Context *c, uci_ptr *ptr);

// Changes (edit.cpp); RECORD adds the pending delta.
int op_set(Package *p, uci_ptr *ptr, bool record);
int op_delete(Package *p, uci_ptr *ptr, bool record);
int op_add_list(Package *p, uci_ptr *ptr, bool record);
int op_del_list(Package *p, uci_ptr *ptr, bool record);
int op_rename(Package *p, uci_ptr *ptr, bool record);
int op_reorder(Package *p, Section *s, int pos, const char *pos_text, bool record);

// Deltas (delta.cpp). delta_make copies the names as they are now into a
// delta that delta_queue adds to the pending list later; *out stays null
// for a package without delta files. delta_record does both at once.
int delta_make(const Package *p, uci_command cmd, const char *section, const char *option,
               const char *value, Delta **out);
void delta_queue(Package *p, Delta *d);
int delta_record(Package *p, uci_command cmd, const char *section, const char *option,
                 const char *value);
void delta_free_all(Package *p);
int save_pending(Context *c, Package *p);
// SAVEDIR_FD is the save directory's delta file, already open and locked by
// the caller (a commit), or NO_SAVEDIR_FILE when it has none; by default the
// file is opened here.
constexpr int SAVEDIR_BY_PATH = -2;
constexpr int NO_SAVEDIR_FILE = -1;
int apply_delta_files(Context *c, Package *p, unsigned *applied,
                      int savedir_fd = SAVEDIR_BY_PATH, int package_fd = -1);

// Commit (commit.cpp).
int commit_package(Context *c, uci_package **handle, bool overwrite);

// Writing (export.cpp).
void export_package(FILE *out, const Package *p, bool header, bool names);

} // namespace uci_impl

#endif
