// Replays one recorded libuci case against the libuci it is linked with and
// prints the transcript, in the format of the recordings under
// tests/uci-golden/cases/*/expected.
//
//   golden_driver [-k] CASE_DIR
//
// The case's files (all but ops and expected) are copied into a fresh work
// directory below $TMPDIR, files 0644 and directories (the work directory
// too) 0755 under umask 022, with an empty confdir/ when the case has none;
// the ops run there. Every context gets the save dir "savedir" and the config dir "confdir". The work
// directory is removed at the end unless -k is given.
//
// Exit status: 0 when every op ran (whatever libuci answered), 2 for a usage
// error or a malformed ops file, 3 when libuci's built-in save directory holds
// a non-empty delta file for a package the case touches (it would leak into
// the run).
#include <uci.h>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(int status, const std::string &message)
{
	// std::exit flushes stdout, so the transcript of the ops that ran before the failure is still
	// printed.
	std::fprintf(stderr, "golden_driver: %s\n", message.c_str());
	std::exit(status);
}

// Empty until main has resolved the new directory, then left unchanged. split_words puts it in for
// $W and hide_work_dir turns it back, so recordings do not depend on where the run took place.
std::string work_dir;  // absolute path of the work directory

// Every occurrence of the work directory's path shows as $W.
std::string hide_work_dir(std::string text)
{
	// An empty search text matches at every position, so the loop below would insert $W without
	// end.
	if (work_dir.empty())
		return text;
	// The search goes on after the two characters of the "$W" just put in.
	for (size_t at = text.find(work_dir); at != std::string::npos;
	     at = text.find(work_dir, at + 2))
		text.replace(at, work_dir.size(), "$W");
	return text;
}

// The text with the work directory as $W, a backslash, tab, return, newline
// and every byte outside printable ASCII escaped; with QUOTE the single quote
// too, for texts shown in quotes.
std::string escape(const std::string &raw, bool quote)
{
	std::string out;
	// The path is hidden first, while it still has its raw bytes; escaping could change it and it
	// would no longer match. The loop variable is unsigned so that a byte such as 0xc3 prints as
	// \xc3 and is not sign-extended.
	for (unsigned char c : hide_work_dir(raw)) {
		switch (c) {
		case '\\': out += "\\\\"; continue;
		case '\t': out += "\\t"; continue;
		case '\r': out += "\\r"; continue;
		case '\n': out += "\\n"; continue;
		case '\'':
			out += quote ? "\\'" : "'";
			continue;
		default: break;
		}
		if (c >= 0x20 && c < 0x7f) {
			out += static_cast<char>(c);
		} else {
			// Room for the backslash, the x, two digits and the terminator.
			char hex[5];
			std::snprintf(hex, sizeof hex, "\\x%02x", c);
			out += hex;
		}
	}
	return out;
}

std::string quoted(const char *text)
{
	// A null pointer shows without quotes, which keeps it apart from the text '(null)'.
	return text ? "'" + escape(text, true) + "'" : "(null)";
}

void result(const std::string &line)
{
	std::printf("  %s\n", line.c_str());
}

// Lines of CONTENT after '|', each indented by INDENT.
void print_content(const std::string &content, const char *indent)
{
	if (content.empty()) {
		std::printf("%s(empty)\n", indent);
		return;
	}
	// "a\nb" prints |a, |b and then the note about the missing newline. "a\n" prints only |a,
	// because start then equals the size and the loop ends.
	size_t start = 0;
	while (start < content.size()) {
		size_t end = content.find('\n', start);
		std::string line = content.substr(start, end == std::string::npos ? end : end - start);
		std::printf("%s|%s\n", indent, escape(line, false).c_str());
		if (end == std::string::npos) {
			std::printf("%s(no newline at end)\n", indent);
			break;
		}
		start = end + 1;
	}
}

// ---- the ops file ----------------------------------------------------------

// Splits LINE into words: blanks separate, double quotes group, adjacent
// parts join, escapes as in the recordings, $W is the work directory.
bool split_words(const std::string &line, std::vector<std::string> &words)
{
	std::string word;
	// in_word is kept apart from the text of the word so that "" yields an empty argument and not
	// none. As parts join, a"b c"\x21 is the single word ab c!
	bool in_word = false, in_quotes = false;
	for (size_t i = 0; i < line.size(); ++i) {
		char c = line[i];
		if (!in_quotes && (c == ' ' || c == '\t')) {
			if (in_word)
				words.push_back(word);
			word.clear();
			in_word = false;
			continue;
		}
		in_word = true;
		if (c == '"') {
			in_quotes = !in_quotes;
		} else if (c == '\\') {
			if (++i == line.size())
				return false;
			switch (line[i]) {
			case '\\': word += '\\'; break;
			case '"': word += '"'; break;
			case 'n': word += '\n'; break;
			case 'r': word += '\r'; break;
			case 't': word += '\t'; break;
			case 's': word += ' '; break;
			case '$': word += '$'; break;
			case 'x': {
				// Exactly two hex digits are required. At the end of the line substr returns fewer
				// characters, which the size check refuses.
				std::string hex = line.substr(i + 1, 2);
				if (hex.size() != 2 || !std::isxdigit(static_cast<unsigned char>(hex[0])) ||
				    !std::isxdigit(static_cast<unsigned char>(hex[1])))
					return false;
				long value = std::strtol(hex.c_str(), nullptr, 16);
				// Words are handed to libuci as C strings, and a zero byte would cut them short.
				if (value == 0)
					return false;
				word += static_cast<char>(value);
				i += 2;
				break;
			}
			default: return false;
			}
		} else if (c == '$' && i + 1 < line.size() && line[i + 1] == 'W') {
			// This works inside double quotes too. To get a literal $W, the ops file writes \$W,
			// which the escape branch handles before this one is reached.
			word += work_dir;
			++i;
		} else {
			word += c;
		}
	}
	if (in_quotes)
		return false;
	// The last word has no blank after it to end it, so it is added here.
	if (in_word)
		words.push_back(word);
	return true;
}

// ---- the work directory ----------------------------------------------------

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream text;
	// A file that cannot be opened yields an empty string, not an error.
	text << in.rdbuf();
	return text.str();
}

bool write_file(const std::string &path, const std::string &text, mode_t mode)
{
	// The mode counts only when the file is created; an existing file is emptied and keeps the
	// mode it had.
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
	if (fd < 0)
		return false;
	// A short write counts as a failure, and so does an error that only close reports.
	bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
	return close(fd) == 0 && ok;
}

void copy_tree(const std::string &from, const std::string &to, bool top)
{
	DIR *dir = opendir(from.c_str());
	if (!dir)
		die(2, "cannot read " + from);
	while (dirent *entry = readdir(dir)) {
		std::string name = entry->d_name;
		// ops and expected are left out only at the top of the case; files of those names in its
		// subdirectories are copied.
		if (name == "." || name == ".." || (top && (name == "ops" || name == "expected")))
			continue;
		std::string source = from + "/" + name, target = to + "/" + name;
		struct stat st;
		// lstat does not follow links, so a symlink is not taken for a directory. It goes to the
		// file branch, which reads through it and writes an ordinary file.
		if (lstat(source.c_str(), &st) != 0)
			die(2, "cannot stat " + source);
		if (S_ISDIR(st.st_mode)) {
			if (mkdir(target.c_str(), 0755) != 0)
				die(2, "cannot create " + target);
			copy_tree(source, target, false);
		} else if (!write_file(target, read_file(source), 0644)) {
			die(2, "cannot copy " + source);
		}
	}
	closedir(dir);
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
	// remove deletes files and empty directories alike. A nonzero return stops the nftw walk that
	// calls this.
	return remove(path);
}

// Everything below the work directory, sorted by path.
void list_files(const std::string &rel, std::vector<std::string> &paths)
{
	// Paths are relative to the current directory, so this must run after main has entered the
	// work directory. A directory that cannot be opened is still listed by its parent, with
	// nothing below it.
	DIR *dir = opendir(rel.empty() ? "." : rel.c_str());
	if (!dir)
		return;
	while (dirent *entry = readdir(dir)) {
		std::string name = entry->d_name;
		if (name == "." || name == "..")
			continue;
		std::string path = rel.empty() ? name : rel + "/" + name;
		paths.push_back(path);
		struct stat st;
		// With lstat a symlink to a directory is listed but not entered, so a link to a parent
		// cannot cause endless recursion.
		if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
			list_files(path, paths);
	}
	closedir(dir);
}

// libuci's temporary commit file ".<package>.uci-XXXXXX": the random part.
std::string stable_name(const std::string &path)
{
	// For "confdir/.network.uci-a1B2c3", base is 8 and mark is 16. From 21 on, 6 characters
	// remain, so they become XXXXXX. The leading dot and the exact length keep other names that
	// contain ".uci-" as they are.
	size_t slash = path.rfind('/');
	size_t base = slash == std::string::npos ? 0 : slash + 1;
	size_t mark = path.find(".uci-", base);
	if (path[base] == '.' && mark != std::string::npos && path.size() - (mark + 5) == 6)
		return path.substr(0, mark + 5) + "XXXXXX";
	return path;
}

void print_files()
{
	std::vector<std::string> paths;
	list_files("", paths);
	// readdir gives no fixed order, so without sorting the transcript could differ between file
	// systems.
	std::sort(paths.begin(), paths.end());
	for (const std::string &path : paths) {
		struct stat st;
		if (lstat(path.c_str(), &st) != 0)
			continue;
		unsigned mode = st.st_mode & 07777;
		std::string shown = escape(stable_name(path), false);
		if (S_ISDIR(st.st_mode)) {
			std::printf("  %s/ (dir %04o)\n", shown.c_str(), mode);
		} else if (S_ISREG(st.st_mode)) {
			std::printf("  %s (file %04o, %lld bytes)\n", shown.c_str(), mode,
			            static_cast<long long>(st.st_size));
			print_content(read_file(path), "    ");
		} else {
			std::printf("  %s (other %04o)\n", shown.c_str(), mode);
		}
	}
}

// ---- libuci state ----------------------------------------------------------

uci_context *ctx = nullptr;
// The packages belong to ctx and are freed with it, so the map must be emptied whenever the
// context goes, and an entry dropped or replaced when its package is unloaded or committed.
std::map<std::string, uci_package *> packages;  // by name, as seen loaded

// The pointer of the last lookup, with the buffer its texts point into.
uci_ptr last_ptr;
// libuci splits the tuple in place, and the package, section, option and value of last_ptr point
// into this buffer. It must live as long as last_ptr is used and change only together with it.
std::vector<char> last_buf;
// Set by each lookup, even one that fails, and cleared with the context. It lets pointer_op refuse
// to run without a pointer.
bool have_ptr = false;

// A non-empty delta file of PACKAGE in libuci's built-in save directory
// would be read into the run.
void check_builtin_savedir(const std::string &package)
{
	struct stat st;
	std::string path = std::string(UCI_SAVEDIR) + "/" + package;
	// An empty name, as from a tuple that begins with a dot, would make the path the directory
	// itself, and a name with a slash is not a plain package name.
	if (package.empty() || package.find('/') != std::string::npos)
		return;
	if (stat(path.c_str(), &st) == 0 && st.st_size > 0)
		die(3, path + " holds deltas that would leak into the run");
}

const char *type_name(int type)
{
	switch (type) {
	case UCI_TYPE_UNSPEC: return "unspec";
	case UCI_TYPE_DELTA: return "delta";
	case UCI_TYPE_PACKAGE: return "package";
	case UCI_TYPE_SECTION: return "section";
	case UCI_TYPE_OPTION: return "option";
	case UCI_TYPE_PATH: return "path";
	case UCI_TYPE_BACKEND: return "backend";
	case UCI_TYPE_ITEM: return "item";
	case UCI_TYPE_HOOK: return "hook";
	default: return "?";
	}
}

std::string flag_names(int flags)
{
	static const std::pair<int, const char *> names[] = {
		{uci_ptr::UCI_LOOKUP_DONE, "DONE"},
		{uci_ptr::UCI_LOOKUP_COMPLETE, "COMPLETE"},
		{uci_ptr::UCI_LOOKUP_EXTENDED, "EXTENDED"},
	};
	std::string out;
	// DONE and EXTENDED together give "DONE|EXTENDED". Bits outside the table do not show.
	for (const auto &name : names) {
		if (flags & name.first)
			out += (out.empty() ? "" : "|") + std::string(name.second);
	}
	return out.empty() ? "0" : out;
}

std::string section_text(const uci_section *s)
{
	if (!s)
		return "-";
	// A named section radio0 of type wifi-device shows as 'radio0'(wifi-device,named).
	return quoted(s->e.name) + "(" + escape(s->type ? s->type : "(null)", false) + "," +
	       (s->anonymous ? "anon" : "named") + ")";
}

std::string option_text(const uci_option *o)
{
	if (!o)
		return "-";
	return quoted(o->e.name) + (o->type == UCI_TYPE_LIST ? "(list)" : "(string)");
}

// Looks up TEXT into last_ptr; registers a package it loaded.
int lookup(const std::string &text, bool extended)
{
	// Only the part before the first dot is the package: "network.lan" checks "network". Without a
	// dot the whole text is checked.
	check_builtin_savedir(text.substr(0, text.find('.')));
	last_buf.assign(text.begin(), text.end());
	last_buf.push_back('\0');
	// Cleared so that nothing of an earlier lookup is left in a field that this one does not set.
	std::memset(&last_ptr, 0, sizeof last_ptr);
	have_ptr = true;
	int rc = uci_lookup_ptr(ctx, &last_ptr, last_buf.data(), extended);
	// The return code does not matter here: a lookup can load the package and still fail on a
	// later part, and later ops may name that package.
	if (last_ptr.p)
		packages[last_ptr.p->e.name] = last_ptr.p;
	return rc;
}

void print_lookup(int rc)
{
	const uci_ptr &p = last_ptr;
	result("rc=" + std::to_string(rc) + " flags=" + flag_names(p.flags) +
	       " target=" + type_name(p.target));
	std::string last = "-";
	if (p.last)
		last = std::string(type_name(p.last->type)) + ":" + quoted(p.last->name);
	result("found: p=" + (p.p ? quoted(p.p->e.name) : std::string("-")) +
	       " s=" + section_text(p.s) + " o=" + option_text(p.o) + " last=" + last);
	result("ptr: package=" + quoted(p.package) + " section=" + quoted(p.section) +
	       " option=" + quoted(p.option) + " value=" + quoted(p.value));
	// The length is given so that zero bytes inside the buffer are kept. After libuci has split
	// "network.lan" at the dot, this shows 'network\x00lan'. Only the terminator added by lookup
	// is left out.
	std::string buf(last_buf.data(), last_buf.size() - 1);
	result("buf: '" + escape(buf, true) + "'");
}

uci_package *package_arg(const std::string &name)
{
	auto found = packages.find(name);
	// A package must have come from a load or lookup in the current context. Any other name is an
	// error of the ops file and ends the run, so callers need no null check.
	if (found == packages.end())
		die(2, "package " + name + " was not loaded");
	return found->second;
}

void dump(uci_package *p)
{
	result("package " + quoted(p->e.name) + " path=" + quoted(p->path) +
	       " has_delta=" + std::to_string(p->has_delta ? 1 : 0));
	uci_element *se;
	uci_foreach_element(&p->sections, se) {
		uci_section *s = uci_to_section(se);
		result("section " + quoted(se->name) + " type=" + quoted(s->type) +
		       (s->anonymous ? " anonymous" : " named"));
		uci_element *oe;
		uci_foreach_element(&s->options, oe) {
			uci_option *o = uci_to_option(oe);
			// The string and the list share a union in uci_option, so the type must be tested
			// before either is read.
			if (o->type == UCI_TYPE_STRING) {
				result("  option " + quoted(oe->name) + " = " + quoted(o->v.string));
				continue;
			}
			std::string items;
			uci_element *ie;
			uci_foreach_element(&o->v.list, ie)
				items += (items.empty() ? "" : ", ") + quoted(ie->name);
			result("  list " + quoted(oe->name) + " = [" + items + "]");
		}
	}
}

void new_context()
{
	if (ctx)
		uci_free_context(ctx);
	// Both still refer to the context just freed, so they are reset before any op can use them.
	packages.clear();
	have_ptr = false;
	ctx = uci_alloc_context();
	if (!ctx)
		die(2, "uci_alloc_context failed");
	// The names are relative and resolve below the work directory, which main has entered before
	// the first op.
	uci_set_savedir(ctx, "savedir");
	uci_set_confdir(ctx, "confdir");
}

void need_context(const std::string &op)
{
	if (!ctx)
		die(2, op + " without a context");
}

// set, delete, add_list, del_list and rename: on the last lookup's pointer,
// or on an extended lookup of the tuple given.
void pointer_op(const std::vector<std::string> &w, int (*call)(uci_context *, uci_ptr *))
{
	need_context(w[0]);
	if (w.size() > 2)
		die(2, w[0] + " takes at most one tuple");
	if (w.size() == 2) {
		// "set network.lan.proto=dhcp" looks the tuple up and then sets it, while a bare "set"
		// works on what the lookup before it left. A failed lookup is recorded and the call is not
		// made.
		int rc = lookup(w[1], true);
		result("lookup: rc=" + std::to_string(rc) + " flags=" + flag_names(last_ptr.flags));
		if (rc != 0)
			return;
	} else if (!have_ptr) {
		die(2, w[0] + " without a lookup before it");
	}
	// last_ptr itself is passed, not a copy, so whatever the call changes in it is what a
	// following op without a tuple works on.
	int rc = call(ctx, &last_ptr);
	result(w[0] + ": rc=" + std::to_string(rc));
}

void run_op(const std::vector<std::string> &w)
{
	const std::string &op = w[0];
	// Counts the words after the op name. main passes at least one word, so the subtraction cannot
	// wrap below zero.
	auto args = [&](size_t low, size_t high) {
		if (w.size() - 1 < low || w.size() - 1 > high)
			die(2, "wrong number of arguments for " + op);
	};
	if (op == "new") {
		args(0, 0);
		new_context();
		result("ok");
	} else if (op == "free") {
		args(0, 0);
		if (ctx)
			uci_free_context(ctx);
		ctx = nullptr;
		packages.clear();
		have_ptr = false;
		result("ok");
	} else if (op == "confdir" || op == "savedir") {
		args(1, 1);
		need_context(op);
		int rc = op == "confdir" ? uci_set_confdir(ctx, w[1].c_str())
		                         : uci_set_savedir(ctx, w[1].c_str());
		result("rc=" + std::to_string(rc));
	} else if (op == "load") {
		args(1, 1);
		need_context(op);
		// libuci takes a name starting with "./" or "/" as the path of a file and reads no deltas
		// for it, so only plain names need the check.
		bool by_path = w[1].compare(0, 2, "./") == 0 || w[1].compare(0, 1, "/") == 0;
		if (!by_path)
			check_builtin_savedir(w[1]);
		uci_package *p = nullptr;
		int rc = uci_load(ctx, w[1].c_str(), &p);
		if (rc != 0 || !p) {
			result("rc=" + std::to_string(rc));
			return;
		}
		// The key is the name libuci gave the package, not the argument, which may be a path.
		// Later ops must use that name.
		packages[p->e.name] = p;
		size_t sections = 0;
		uci_element *e;
		uci_foreach_element(&p->sections, e)
			++sections;
		result("rc=0 package=" + quoted(p->e.name) + " path=" + quoted(p->path) +
		       " has_delta=" + std::to_string(p->has_delta ? 1 : 0) +
		       " sections=" + std::to_string(sections));
	} else if (op == "unload") {
		args(1, 1);
		need_context(op);
		uci_package *p = package_arg(w[1]);
		// Dropped first, because the pointer is dead once uci_unload has run.
		packages.erase(w[1]);
		result("rc=" + std::to_string(uci_unload(ctx, p)));
	} else if (op == "lookup" || op == "lookupx") {
		args(1, 1);
		need_context(op);
		// lookupx asks for the extended syntax, in which "@type[index]" can stand for a section.
		print_lookup(lookup(w[1], op == "lookupx"));
	} else if (op == "set") {
		pointer_op(w, uci_set);
	} else if (op == "delete") {
		pointer_op(w, uci_delete);
	} else if (op == "add_list") {
		pointer_op(w, uci_add_list);
	} else if (op == "del_list") {
		pointer_op(w, uci_del_list);
	} else if (op == "rename") {
		pointer_op(w, uci_rename);
	} else if (op == "reorder") {
		args(2, 2);
		need_context(op);
		int rc = lookup(w[1], true);
		result("lookup: rc=" + std::to_string(rc) + " flags=" + flag_names(last_ptr.flags));
		if (rc == 0) {
			rc = uci_reorder_section(ctx, last_ptr.s, std::atoi(w[2].c_str()));
			result("reorder: rc=" + std::to_string(rc));
		}
	} else if (op == "add_section") {
		args(2, 2);
		need_context(op);
		// libuci makes up the name of the new section, so it is printed for later ops to be
		// checked against.
		uci_section *s = nullptr;
		int rc = uci_add_section(ctx, package_arg(w[1]), w[2].c_str(), &s);
		if (rc == 0 && s)
			result("rc=0 section=" + section_text(s));
		else
			result("rc=" + std::to_string(rc));
	} else if (op == "save") {
		args(1, 1);
		need_context(op);
		result("rc=" + std::to_string(uci_save(ctx, package_arg(w[1]))));
	} else if (op == "commit") {
		args(2, 2);
		need_context(op);
		if (w[2] != "true" && w[2] != "false")
			die(2, "commit takes true or false");
		// A commit with false reads the file again and merges the deltas, so the built-in
		// directory could leak in here as it could at load.
		check_builtin_savedir(w[1]);
		uci_package *p = package_arg(w[1]);
		int rc = uci_commit(ctx, &p, w[2] == "true");
		// The commit may free the package and load it anew, which is why it takes the address of
		// p. The map gets the new pointer, or loses the entry when none is left.
		if (p)
			packages[w[1]] = p;
		else
			packages.erase(w[1]);
		result("rc=" + std::to_string(rc));
	} else if (op == "get") {
		args(3, 3);
		need_context(op);
		uci_package *p = package_arg(w[1]);
		bool any = false;
		// Counts every section from 0, not just the matches, so the number printed is the position
		// in the package. The walk goes on after a match and prints each section of that name.
		size_t index = 0;
		uci_element *e;
		uci_foreach_element(&p->sections, e) {
			if (w[2] == e->name) {
				any = true;
				// Null for an option that is absent and also for a list, so both show as (none).
				const char *value =
					uci_lookup_option_string(ctx, uci_to_section(e), w[3].c_str());
				result("section #" + std::to_string(index) + ": " +
				       (value ? quoted(value) : "(none)"));
			}
			++index;
		}
		if (!any)
			result("no section of that name");
	} else if (op == "dump") {
		args(1, 1);
		dump(package_arg(w[1]));
	} else if (op == "export") {
		args(1, 2);
		need_context(op);
		if (w.size() == 3 && w[2] != "header")
			die(2, "export takes only 'header' after the package");
		// A null package makes uci_export write all the packages loaded in the context.
		uci_package *p = w[1] == "*" ? nullptr : package_arg(w[1]);
		char *text = nullptr;
		size_t size = 0;
		FILE *out = open_memstream(&text, &size);
		if (!out)
			die(2, "open_memstream failed");
		int rc = uci_export(ctx, out, p, w.size() == 3);
		// The buffer and its size are final only once the stream is closed, so this must come
		// before text is read. The buffer is then ours to free.
		std::fclose(out);
		result("rc=" + std::to_string(rc));
		print_content(std::string(text, size), "  ");
		std::free(text);
	} else if (op == "errorstr") {
		args(0, 1);
		char *text = nullptr;
		// libuci allocates the message, which is freed below. The optional argument becomes its
		// prefix.
		uci_get_errorstr(ctx, &text, w.size() == 2 ? w[1].c_str() : nullptr);
		result(quoted(text));
		std::free(text);
	} else if (op == "files") {
		args(0, 0);
		print_files();
	} else if (op == "write") {
		args(2, 2);
		result(write_file(w[1], w[2], 0644) ? "ok" : "failed: " + std::string(strerror(errno)));
	} else if (op == "remove") {
		args(1, 1);
		result(remove(w[1].c_str()) == 0 ? "ok" : "failed: " + std::string(strerror(errno)));
	} else if (op == "chmod") {
		args(2, 2);
		char *end = nullptr;
		// Base 8, so "0644" and "644" mean the same. A leftover character, as in "648", leaves end
		// before the terminator and is refused.
		long mode = std::strtol(w[1].c_str(), &end, 8);
		if (*end || mode < 0 || mode > 07777)
			die(2, "chmod takes an octal mode");
		result(chmod(w[2].c_str(), static_cast<mode_t>(mode)) == 0
		               ? "ok"
		               : "failed: " + std::string(strerror(errno)));
	} else {
		die(2, "unknown op " + op);
	}
}

}  // namespace

int main(int argc, char **argv)
{
	bool keep = argc == 3 && std::strcmp(argv[1], "-k") == 0;
	// keep counts as 1 when set: with -k there must be 3 arguments and the case is argv[2],
	// otherwise 2 and argv[1].
	if (argc != 2 + keep)
		die(2, "usage: golden_driver [-k] CASE_DIR");
	std::string case_dir = argv[1 + keep];
	// Opened before the chdir below, since CASE_DIR may be relative. The open stream is not
	// affected by the change of directory.
	std::ifstream ops(case_dir + "/ops");
	if (!ops)
		die(2, "no ops file in " + case_dir);

	// Fixed here so that the modes shown by files do not depend on the caller's umask.
	umask(022);
	const char *tmp = std::getenv("TMPDIR");
	std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/uci-golden.XXXXXX";
	// mkdtemp writes the chosen name into the string and creates the directory 0700, hence the
	// chmod.
	if (!mkdtemp(&pattern[0]) || chmod(pattern.c_str(), 0755) != 0)
		die(2, "cannot create a work directory from " + pattern);
	// Symlinks in the path, such as a linked temporary directory, are resolved so that
	// hide_work_dir matches the path as the system reports it.
	char *real = realpath(pattern.c_str(), nullptr);
	if (!real)
		die(2, "cannot resolve " + pattern);
	work_dir = real;
	std::free(real);
	copy_tree(case_dir, work_dir, true);
	std::string confdir = work_dir + "/confdir";
	struct stat st;
	if (stat(confdir.c_str(), &st) != 0 && mkdir(confdir.c_str(), 0755) != 0)
		die(2, "cannot create " + confdir);
	if (chdir(work_dir.c_str()) != 0)
		die(2, "cannot enter " + work_dir);

	std::string line;
	while (std::getline(ops, line)) {
		size_t first = line.find_first_not_of(" \t");
		if (first == std::string::npos || line[first] == '#')
			continue;
		std::vector<std::string> words;
		if (!split_words(line, words) || words.empty())
			die(2, "malformed line: " + line);
		// Echoed as written, before the words are expanded, so $W and the escapes stay as they are
		// in the ops file. It comes before the op runs, so the results appear below it.
		std::printf("> %s\n", line.c_str());
		run_op(words);
		// If a later op crashes the process, the transcript up to this point has already been
		// written.
		std::fflush(stdout);
	}
	if (ctx)
		uci_free_context(ctx);

	// Leaves the directory before it is removed.
	if (chdir("/") != 0)
		die(2, "cannot leave the work directory");
	// FTW_DEPTH visits the contents before their directory, which remove needs empty, and FTW_PHYS
	// keeps the walk from following symlinks out of the tree.
	if (keep)
		std::fprintf(stderr, "golden_driver: work directory kept: %s\n", work_dir.c_str());
	else
		nftw(work_dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
	return 0;
}
