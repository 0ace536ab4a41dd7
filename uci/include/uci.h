/* Configuration packages in the UCI file format: load, look up, change, save, commit. */
#ifndef UCI_H
#define UCI_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#if defined(__GNUC__)
#define UCI_API __attribute__((visibility("default")))
#else
#define UCI_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Compiled-in defaults. */
#define UCI_CONFDIR "/etc/config"
#define UCI_SAVEDIR "/tmp/.uci"
#define UCI_DIRMODE 0700
#define UCI_FILEMODE 0600

/* Error codes: every int-returning function answers with one of these. */
enum {
	UCI_OK = 0,
	UCI_ERR_MEM,
	UCI_ERR_INVAL,
	UCI_ERR_NOTFOUND,
	UCI_ERR_IO,
	UCI_ERR_PARSE,
	UCI_ERR_DUPLICATE,
	UCI_ERR_UNKNOWN,
	UCI_ERR_LAST
};

enum uci_type {
	UCI_TYPE_UNSPEC = 0,
	UCI_TYPE_DELTA = 1,
	UCI_TYPE_PACKAGE = 2,
	UCI_TYPE_SECTION = 3,
	UCI_TYPE_OPTION = 4,
	UCI_TYPE_PATH = 5,
	UCI_TYPE_BACKEND = 6,
	UCI_TYPE_ITEM = 7,
	UCI_TYPE_HOOK = 8
};

enum uci_option_type {
	UCI_TYPE_STRING = 0,
	UCI_TYPE_LIST = 1
};

/* Bits of uci_context.flags. */
enum uci_flags {
	UCI_FLAG_STRICT = (1 << 0),      /* the first parse error aborts a load */
	UCI_FLAG_PERROR = (1 << 1),      /* print parse errors to stderr */
	UCI_FLAG_EXPORT_NAME = (1 << 2), /* export names of anonymous sections too */
	UCI_FLAG_SAVED_DELTA = (1 << 3)  /* keep applied delta lines (no effect here) */
};

enum uci_command {
	UCI_CMD_ADD,
	UCI_CMD_REMOVE,
	UCI_CMD_CHANGE,
	UCI_CMD_RENAME,
	UCI_CMD_REORDER,
	UCI_CMD_LIST_ADD,
	UCI_CMD_LIST_DEL,
	__UCI_CMD_MAX,
	__UCI_CMD_LAST = __UCI_CMD_MAX - 1
};

struct uci_delta;
struct uci_backend;
struct uci_parse_context;

/* Circular doubly linked list; a head whose next is itself is empty. */
struct uci_list {
	struct uci_list *next;
	struct uci_list *prev;
};

/* The link, kind and name every package, section, option and list item has.
   A list item is a bare element whose name is the item's value. */
struct uci_element {
	struct uci_list list;
	enum uci_type type;
	char *name;
};

struct uci_context {
	struct uci_list root;        /* loaded packages, in load order */
	enum uci_flags flags;        /* callers may change these bits */
	char *confdir;               /* read only: use uci_set_confdir */
	char *savedir;               /* read only: use uci_set_savedir */
	struct uci_list delta_path;  /* read only: PATH elements, savedir last */
	struct uci_parse_context *pctx;
	int err;                     /* last error: read it through uci_get_errorstr */
};

struct uci_package {
	struct uci_element e;        /* name: the package name */
	struct uci_list sections;
	struct uci_context *ctx;
	bool has_delta;              /* loaded by name: changes go to delta files */
	char *path;                  /* the file, or NULL for an imported package */
};

struct uci_section {
	struct uci_element e;        /* name: generated for anonymous sections */
	struct uci_list options;
	struct uci_package *package;
	bool anonymous;
	char *type;
};

struct uci_option {
	struct uci_element e;
	struct uci_section *section;
	enum uci_option_type type;
	union {
		struct uci_list list;    /* of UCI_TYPE_ITEM elements */
		char *string;
	} v;
};

/* A parsed or looked-up tuple "package.section.option=value". All members
   may be filled by the caller. In C++ the lookup flags are members of this
   record: uci_ptr::UCI_LOOKUP_COMPLETE. */
struct uci_ptr {
	enum uci_type target;
	enum {
		UCI_LOOKUP_DONE = (1 << 0),
		UCI_LOOKUP_COMPLETE = (1 << 1),
		UCI_LOOKUP_EXTENDED = (1 << 2)
	} flags;

	struct uci_package *p;
	struct uci_section *s;
	struct uci_option *o;
	struct uci_element *last;

	const char *package;
	const char *section;
	const char *option;
	const char *value;
};

#ifndef container_of
#define container_of(ptr, type, member) \
	((type *)(void *)((char *)(ptr) - offsetof(type, member)))
#endif

#define list_to_element(l) container_of(l, struct uci_element, list)

/* A for header walking the elements of list HEAD in order. */
#define uci_foreach_element(head, e) \
	for (e = list_to_element((head)->next); &(e)->list != (head); \
	     e = list_to_element((e)->list.next))

/* As uci_foreach_element, but the body may free E. */
#define uci_foreach_element_safe(head, tmp, e) \
	for (e = list_to_element((head)->next), tmp = list_to_element((e)->list.next); \
	     &(e)->list != (head); \
	     e = tmp, tmp = list_to_element((e)->list.next))

#define uci_list_empty(head) ((head)->next == (head))

#define uci_to_package(ptr) container_of(ptr, struct uci_package, e)
#define uci_to_section(ptr) container_of(ptr, struct uci_section, e)
#define uci_to_option(ptr) container_of(ptr, struct uci_option, e)

/* A new context with the default directories, or NULL when memory runs out. */
UCI_API struct uci_context *uci_alloc_context(void);

/* Frees the context and every package loaded in it; unsaved changes are dropped. */
UCI_API void uci_free_context(struct uci_context *ctx);

/* Sets the directory of the configuration files (a private copy is kept). */
UCI_API int uci_set_confdir(struct uci_context *ctx, const char *dir);

/* Sets the directory delta files are saved to and puts it last on the delta path. */
UCI_API int uci_set_savedir(struct uci_context *ctx, const char *dir);

/* Adds a directory whose delta files are read at load, just before the save directory. */
UCI_API int uci_add_delta_path(struct uci_context *ctx, const char *dir);

/* Loads a package by name (from the configuration directory, with its deltas)
   or by path ("/..." or "./..."). *OUT, if given, gets the package. */
UCI_API int uci_load(struct uci_context *ctx, const char *name, struct uci_package **out);

/* Removes PKG from the context and frees it; unsaved changes are lost. */
UCI_API int uci_unload(struct uci_context *ctx, struct uci_package *pkg);

/* Parses a stream of configuration text. With SINGLE, package lines are ignored
   and an existing *PKG is merged into; otherwise each package line starts a
   new package. *PKG gets the last package parsed. */
UCI_API int uci_import(struct uci_context *ctx, FILE *in, const char *name,
                       struct uci_package **pkg, bool single);

/* Writes PKG, or every loaded package when PKG is NULL, in the file format. */
UCI_API int uci_export(struct uci_context *ctx, FILE *out, struct uci_package *pkg, bool header);

/* Parses TUPLE in place into PTR and finds what it names, loading the package
   when needed. A missing section or option is not an error: test
   UCI_LOOKUP_COMPLETE. EXTENDED allows "@type[index]" section parts. */
UCI_API int uci_lookup_ptr(struct uci_context *ctx, struct uci_ptr *ptr, char *tuple,
                           bool extended);

/* Splits TUPLE in place into the text fields of PTR, checking each part. */
UCI_API int uci_parse_ptr(struct uci_context *ctx, struct uci_ptr *ptr, char *tuple);

/* Sets an option value or creates or retypes a section. */
UCI_API int uci_set(struct uci_context *ctx, struct uci_ptr *ptr);

/* Deletes an option, a section, or (with a numeric value) one list item. */
UCI_API int uci_delete(struct uci_context *ctx, struct uci_ptr *ptr);

/* Appends an anonymous section of TYPE to PKG; *CREATED gets it. */
UCI_API int uci_add_section(struct uci_context *ctx, struct uci_package *pkg, const char *type,
                            struct uci_section **created);

/* Appends the value to a list option, creating it or turning a string into a list. */
UCI_API int uci_add_list(struct uci_context *ctx, struct uci_ptr *ptr);

/* Removes every item equal to the value from a list option. */
UCI_API int uci_del_list(struct uci_context *ctx, struct uci_ptr *ptr);

/* Renames the section or option PTR names to the value. */
UCI_API int uci_rename(struct uci_context *ctx, struct uci_ptr *ptr);

/* Moves SEC so that POS sections come before it. */
UCI_API int uci_reorder_section(struct uci_context *ctx, struct uci_section *sec, int pos);

/* Appends the pending changes of PKG to its delta file in the save directory. */
UCI_API int uci_save(struct uci_context *ctx, struct uci_package *pkg);

/* Writes the package file. *PKG may be replaced by a freshly read package
   (without OVERWRITE) and is NULL when that re-read fails. */
UCI_API int uci_commit(struct uci_context *ctx, struct uci_package **pkg, bool overwrite);

/* Drops the saved and pending changes PTR names and reloads the package into PTR->p. */
UCI_API int uci_revert(struct uci_context *ctx, struct uci_ptr *ptr);

/* *DEST gets a malloc'ed text of the last error, "PREFIX: " first when PREFIX
   is given; the caller frees it. With DEST NULL it prints like uci_perror. */
UCI_API void uci_get_errorstr(struct uci_context *ctx, char **dest, const char *prefix);

/* Prints the text of the last error and a newline to stderr. */
UCI_API void uci_perror(struct uci_context *ctx, const char *prefix);

/* True when TEXT holds no control bytes other than tab, newline and return. */
UCI_API bool uci_validate_text(const char *text);

/* Sets *E to the first element of LIST named NAME: 0, or UCI_ERR_NOTFOUND. */
UCI_API int uci_lookup_next(struct uci_context *ctx, struct uci_element **e,
                            struct uci_list *list, const char *name);

static inline struct uci_package *uci_lookup_package(struct uci_context *ctx, const char *name)
{
	struct uci_element *e = NULL;
	if (!ctx || uci_lookup_next(ctx, &e, &ctx->root, name) != UCI_OK)
		return NULL;
	return uci_to_package(e);
}

static inline struct uci_section *uci_lookup_section(struct uci_context *ctx,
                                                     struct uci_package *p, const char *name)
{
	struct uci_element *e = NULL;
	if (!p || uci_lookup_next(ctx, &e, &p->sections, name) != UCI_OK)
		return NULL;
	return uci_to_section(e);
}

static inline struct uci_option *uci_lookup_option(struct uci_context *ctx,
                                                   struct uci_section *s, const char *name)
{
	struct uci_element *e = NULL;
	if (!s || uci_lookup_next(ctx, &e, &s->options, name) != UCI_OK)
		return NULL;
	return uci_to_option(e);
}

/* The string of option NAME, or NULL when it is missing or a list. */
static inline const char *uci_lookup_option_string(struct uci_context *ctx,
                                                   struct uci_section *s, const char *name)
{
	struct uci_option *o = uci_lookup_option(ctx, s, name);
	if (!o || o->type != UCI_TYPE_STRING)
		return NULL;
	return o->v.string;
}

#ifdef __cplusplus
}
#endif

#endif
