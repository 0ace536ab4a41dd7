// The configuration file grammar: logical lines, arguments decoded in place, commands.
#include <uci.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"

namespace uci_impl {

static bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The bytes that end a run of plain bytes in an argument, NUL among them:
// a table, as the runs are short and a scan through it costs less than
// strcspn's set-up.
struct Stops {
    bool at[256];
};

constexpr Stops stops_of(const char *bytes) {
    Stops s{};
    s.at[0] = true;
    for (; *bytes; ++bytes)
        s.at[static_cast<unsigned char>(*bytes)] = true;
    return s;
}

constexpr Stops PLAIN_STOPS = stops_of(" \t\n\v\f\r'\"#;\\");
constexpr Stops DOUBLE_QUOTED_STOPS = stops_of("\"\\");
constexpr Stops SINGLE_QUOTED_STOPS = stops_of("'");

// The length of the run of P before its first byte of STOPS.
inline size_t run_before(const char *p, const Stops &stops) {
    const char *q = p;
    while (!stops.at[static_cast<unsigned char>(*q)])
        ++q;
    return static_cast<size_t>(q - p);
}

// ---- logical lines --------------------------------------------------------

// Copies N bytes of SRC to AT of the line buffer, which grows as needed.
inline bool LineReader::put(size_t at, const char *src, size_t n) {
    line_.len = at;
    if (!line_.reserve(n + 1)) {
        oom_ = true;
        return false;
    }
    buf = line_.data;
    std::memcpy(buf + at, src, n);
    return true;
}

// The next chunk of the file; false at its end or on a read error.
inline bool LineReader::refill() {
    if (io_error_)
        return false;
    if (in_) {
        const size_t n = std::fread(chunk_, 1, sizeof chunk_, in_);
        if (n == 0) {
            io_error_ = std::ferror(in_) != 0;
            return false;
        }
        taken_ += size_;
        size_ = n;
        off_ = 0;
        return true;
    }
    if (fd_ < 0)
        return false;
    for (;;) {
        ssize_t n = ::read(fd_, chunk_, sizeof chunk_);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            io_error_ = true;
        if (n <= 0)
            return false;
        taken_ += size_;
        size_ = static_cast<size_t>(n);
        off_ = 0;
        return true;
    }
}

// Replaces everything from AT on by the next physical line of the input.
// A NUL byte ends the line's text early (the rest of that line is dropped),
// so the buffer never holds a NUL before its end. False at the end of the
// input, leaving the buffer as it was.
bool LineReader::append_physical_line(size_t at) {
    if (at > len)
        at = len;
    size_t w = at;
    bool any = false, dropping = false;
    for (;;) {
        if (off_ >= size_ && !refill())
            break;
        const char *start = data_ + off_;
        size_t avail = size_ - off_;
        const void *nl = std::memchr(start, '\n', avail);
        size_t raw = nl ? static_cast<size_t>(static_cast<const char *>(nl) - start) + 1 : avail;
        if (!dropping) {
            const void *nul = std::memchr(start, '\0', raw);
            size_t keep = nul ? static_cast<size_t>(static_cast<const char *>(nul) - start) : raw;
            dropping = nul != nullptr;
            if (!put(w, start, keep))
                return false;
            w += keep;
        }
        off_ += raw;
        any = true;
        if (nl) {
            line++;
            break;
        }
    }
    if (!any)
        return false;
    len = w;
    buf[len] = '\0';
    return true;
}

bool LineReader::start_line() {
    pos = 0;
    if (buf) {
        len = 0;
        buf[0] = '\0';
    }
    return append_physical_line(0);
}

inline void LineReader::skip_whitespace() {
    while (is_space(buf[pos]))
        pos++;
}

// POS is just past a backslash: is that backslash the last thing on its
// physical line (before "\n", before a final "\r\n", or at the input's end)?
inline bool LineReader::backslash_at_line_end() const {
    const char *p = buf + pos;
    return p[0] == '\0' || (p[0] == '\n' && p[1] == '\0') ||
           (p[0] == '\r' && p[1] == '\n' && p[2] == '\0');
}

// Decodes one argument in place: quotes, backslash escapes and line
// continuations. A quoted part takes in the input's next lines until its
// closing quote.
int LineReader::read_arg(size_t *start) {
    skip_whitespace();
    if (buf[pos] == ';') {
        buf[pos] = '\0';
        *start = pos++;
        return UCI_OK;
    }
    *start = pos;
    size_t w = pos;
    char quote = 0;
    for (;;) {
        // The bytes up to the next special one stand for themselves.
        const Stops &stops = quote == '\'' ? SINGLE_QUOTED_STOPS
                             : quote       ? DOUBLE_QUOTED_STOPS
                                           : PLAIN_STOPS;
        size_t run = run_before(buf + pos, stops);
        if (run) {
            if (w != pos)
                std::memmove(buf + w, buf + pos, run);
            w += run;
            pos += run;
        }
        char c = buf[pos];
        if (quote && !c) {
            if (!append_physical_line(len)) {
                if (oom_)
                    return UCI_ERR_MEM;
                reason = quote == '\'' ? "EOF with unterminated '" : "EOF with unterminated \"";
                return UCI_ERR_PARSE;
            }
            continue;
        }
        if (quote && c == quote) {
            quote = 0; // the closing quote
            pos++;
            continue;
        }
        if (!quote && (c == '\'' || c == '"')) {
            quote = c;
            pos++;
            continue;
        }
        if (c == '#' && !quote) {
            buf[pos] = '\0'; // the rest of the line is a comment
            break;
        }
        if (c != '\\')
            break; // the end, a space, or a ';' that starts the next command
        pos++;
        if (backslash_at_line_end()) {
            // The line break goes; the next line continues the argument. At
            // the end of the input the line ends at the backslash.
            if (!append_physical_line(pos)) {
                if (oom_)
                    return UCI_ERR_MEM;
                len = pos;
                buf[pos] = '\0';
            }
            continue;
        }
        buf[w++] = buf[pos++];
    }
    if (is_space(buf[pos]))
        pos++;
    // Decoded in place: when nothing was dropped and a ';' stopped the scan,
    // this NUL lands on the ';' and the rest of the line is gone, as in libuci.
    buf[w] = '\0';
    return UCI_OK;
}

// ---- commands -------------------------------------------------------------

namespace {

enum class Keyword { NONE, PACKAGE, CONFIG, OPTION, LIST };

// Each keyword has a one-letter form, its first letter.
Keyword keyword_of(const char *word) {
    struct Word {
        const char *text;
        Keyword kw;
    };
    static constexpr Word WORDS[] = {{"package", Keyword::PACKAGE},
                                     {"config", Keyword::CONFIG},
                                     {"option", Keyword::OPTION},
                                     {"list", Keyword::LIST}};
    for (const Word &k : WORDS) {
        if (word[0] != k.text[0])
            continue;
        if (!word[1])
            return k.kw;
        const char *a = word + 1, *b = k.text + 1;
        while (*a && *a == *b)
            a++, b++;
        return *a == *b ? k.kw : Keyword::NONE;
    }
    return Keyword::NONE;
}

class StreamParser {
public:
    StreamParser(Context *c, LineReader &r, const char *name, bool single, Package *merge_into,
                 size_t sections_expected)
        : c_(c), r_(r), name_(name), single_(single), pkg_(merge_into),
          merging_(merge_into != nullptr), sections_expected_(sections_expected) {
        strict_ = (c_->pub.flags & UCI_FLAG_STRICT) != 0;
        perror_ = (c_->pub.flags & UCI_FLAG_PERROR) != 0;
        record_ = merging_ && pkg_->pub.has_delta;
    }
    StreamParser(const StreamParser &) = delete;
    StreamParser &operator=(const StreamParser &) = delete;
    ~StreamParser() {
        if (!merging_)
            package_free(pkg_);
    }

    int run(Package **out);

private:
    int fail(const char *reason, size_t byte) {
        r_.reason = reason;
        err_byte_ = byte;
        return UCI_ERR_PARSE;
    }
    int parse_line();
    int end_check();
    // Reading an argument may take in further input lines and move the
    // buffer, so arguments are kept as offsets until a command has them all.
    int arg(size_t *off) {
        int rc = r_.read_arg(off);
        return rc == UCI_ERR_PARSE ? fail(r_.reason, r_.pos) : rc;
    }
    int checked_arg(size_t *off, bool (*valid)(const char *), const char *invalid,
                    bool optional = false);
    int create_package(const char *name);
    int cmd_package();
    int cmd_config();
    int cmd_option(bool list);
    const char *text(size_t off) const { return r_.buf + off; }

    Context *c_;
    LineReader &r_;
    const char *name_;
    bool single_;
    Package *pkg_;  // the package being filled (not yet in the context unless merging)
    bool merging_;
    bool strict_ = true;
    bool perror_ = false;
    bool record_ = false;
    Section *sec_ = nullptr;
    Package *last_added_ = nullptr;
    size_t err_byte_ = 0;
    size_t sections_expected_ = 0;
};

int StreamParser::create_package(const char *name) {
    uci_element *e;
    uci_foreach_element(&c_->pub.root, e) {
        if (!std::strcmp(e->name, name))
            return UCI_ERR_DUPLICATE;
    }
    pkg_ = package_new(name, sections_expected_);
    if (!pkg_)
        return UCI_ERR_MEM;
    pkg_->pub.ctx = &c_->pub;
    sec_ = nullptr;
    return UCI_OK;
}

// Reads an argument that VALID accepts; an empty one is missing unless
// OPTIONAL.
int StreamParser::checked_arg(size_t *off, bool (*valid)(const char *), const char *invalid,
                              bool optional) {
    if (int rc = arg(off); rc != UCI_OK)
        return rc;
    if (!*text(*off))
        return optional ? UCI_OK : fail("insufficient arguments", r_.pos);
    return valid(text(*off)) ? UCI_OK : fail(invalid, r_.pos);
}

int StreamParser::end_check() {
    size_t extra;
    if (int rc = arg(&extra); rc != UCI_OK)
        return rc;
    if (*text(extra) && strict_)
        return fail("too many arguments", r_.pos);
    return UCI_OK;
}

int StreamParser::cmd_package() {
    size_t name;
    int rc = checked_arg(&name, valid_keyword_package, "invalid character in name field");
    if (rc == UCI_OK)
        rc = end_check();
    if (rc != UCI_OK || single_)
        return rc;
    if (pkg_) {
        list_add_tail(&c_->pub.root, &pkg_->pub.e.list);
        last_added_ = pkg_;
        pkg_ = nullptr;
    }
    return create_package(text(name));
}

int StreamParser::cmd_config() {
    size_t type, name;
    int rc = checked_arg(&type, valid_type, "invalid character in type field");
    if (rc == UCI_OK)
        rc = checked_arg(&name, valid_name, "invalid character in name field", true);
    if (rc == UCI_OK)
        rc = end_check();
    if (rc != UCI_OK)
        return rc;
    const char *t = text(type), *n = text(name);
    Section *existing = *n ? section_find(pkg_, n) : nullptr;
    if (existing && !std::strcmp(existing->pub.type, t)) {
        sec_ = existing;
        return UCI_OK;
    }
    if (existing && strict_)
        return fail("section of different type overwrites prior section with same name", r_.pos);
    if (existing) {
        rc = section_set_type(existing, t);
        sec_ = existing;
    } else {
        sec_ = section_add(pkg_, t, n);
        rc = sec_ ? UCI_OK : UCI_ERR_MEM;
    }
    if (rc == UCI_OK && record_)
        rc = delta_record(pkg_, *n ? UCI_CMD_CHANGE : UCI_CMD_ADD, sec_->pub.e.name, nullptr, t);
    return rc;
}

int StreamParser::cmd_option(bool list) {
    size_t name, value;
    int rc = checked_arg(&name, valid_name, "invalid character in name field");
    if (rc == UCI_OK)
        rc = arg(&value);
    if (rc == UCI_OK)
        rc = end_check();
    if (rc != UCI_OK)
        return rc;
    const char *n = text(name), *v = text(value);
    Option *o = option_find(sec_, n);
    if (!list) {
        if (!*v)
            return UCI_OK; // an empty value creates nothing and keeps what was there
        if (o && o->pub.type == UCI_TYPE_STRING && !std::strcmp(o->pub.v.string, v))
            return UCI_OK;
    }
    if (!o)
        rc = option_add(sec_, n, v, list) ? UCI_OK : UCI_ERR_MEM;
    else
        rc = list ? option_add_item(o, v) : option_set_string(o, v);
    if (rc == UCI_OK && record_)
        rc = delta_record(pkg_, list ? UCI_CMD_LIST_ADD : UCI_CMD_CHANGE, sec_->pub.e.name, n, v);
    return rc;
}

int StreamParser::parse_line() {
    for (;;) {
        size_t at = r_.pos;
        char *buf = r_.buf;
        size_t w = at;
        while (buf[w] == ' ' || buf[w] == '\t')
            w++;
        if (!buf[w])
            return UCI_OK;
        size_t e = w;
        while (buf[e] && buf[e] != ' ' && buf[e] != '\t')
            e++;
        bool ended = buf[e] != '\0';
        buf[e] = '\0';
        if (buf[w] == '#')
            return UCI_OK;
        Keyword kw = keyword_of(buf + w);
        const char *no_name = "option without name";
        switch (kw) {
        case Keyword::NONE:
            return fail("invalid command", at);
        case Keyword::PACKAGE:
            no_name = "package without name";
            break;
        case Keyword::CONFIG:
            no_name = "config without name";
            if (!pkg_) {
                if (!name_)
                    return fail("attempting to import a file without a package name", at);
                int rc = create_package(name_);
                if (rc != UCI_OK)
                    return rc;
            }
            break;
        case Keyword::OPTION:
        case Keyword::LIST:
            if (!sec_)
                return fail("option/list command found before the first section", at);
            break;
        }
        if (!ended)
            return fail(no_name, at); // the input ends right after the keyword
        r_.pos = e + 1;
        int rc = kw == Keyword::PACKAGE  ? cmd_package()
                 : kw == Keyword::CONFIG ? cmd_config()
                                         : cmd_option(kw == Keyword::LIST);
        if (rc != UCI_OK)
            return rc;
    }
}

int StreamParser::run(Package **out) {
    for (;;) {
        if (!r_.start_line()) {
            if (r_.out_of_memory())
                return UCI_ERR_MEM;
            if (r_.read_failed())
                return UCI_ERR_IO;
            break;
        }
        r_.skip_whitespace();
        int rc = parse_line();
        if (r_.read_failed())
            return UCI_ERR_IO;
        if (rc == UCI_ERR_PARSE) {
            if (perror_)
                std::fprintf(stderr, "Parse error (%s) at line %u, byte %zu\n", r_.reason,
                             r_.line, err_byte_);
            if (strict_) {
                c_->failure = {true, r_.reason, r_.line, err_byte_};
                return rc;
            }
            continue; // the rest of this line is dropped
        }
        if (rc != UCI_OK)
            return rc;
    }
    if (!pkg_ && !last_added_ && name_) {
        int rc = create_package(name_);
        if (rc != UCI_OK)
            return rc;
    }
    if (pkg_) {
        *out = pkg_;
        if (!merging_)
            pkg_ = nullptr; // the caller owns it now
    } else {
        *out = last_added_;
    }
    return UCI_OK;
}

} // namespace

// Parses R's input. The last package parsed is returned through *OUT and
// is not yet in the context (unless it is MERGE_INTO); packages finished by
// "package" lines of a multi-package stream are.
static int parse_lines(Context *c, LineReader &r, const char *name, bool single,
                       Package *merge_into, size_t sections_expected, Package **out) {
    StreamParser parser(c, r, name, single, merge_into, sections_expected);
    return parser.run(out);
}

int parse_stream(Context *c, std::FILE *in, const char *name, bool single, Package *merge_into,
                 Package **out) {
    LineReader r(in);
    return parse_lines(c, r, name, single, merge_into, 0, out);
}

// A section of a file takes about a hundred bytes or more: the name index
// is made that big at once rather than grown step by step.
constexpr size_t BYTES_PER_SECTION = 96;

int parse_file(Context *c, int fd, const char *name, Package **out) {
    if (::lseek(fd, 0, SEEK_SET) < 0)
        return UCI_ERR_IO;
    struct stat st;
    size_t expected = ::fstat(fd, &st) == 0 && st.st_size > 0
                          ? static_cast<size_t>(st.st_size) / BYTES_PER_SECTION
                          : 0;
    LineReader r(fd);
    return parse_lines(c, r, name, true, nullptr, expected, out);
}

} // namespace uci_impl
