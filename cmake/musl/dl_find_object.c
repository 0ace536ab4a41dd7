/* _dl_find_object for programs linked with musl against the unwinder of
 * Debian's mipsel cross compiler (libgcc_eh.a), which was built for glibc
 * 2.35+ and finds a frame's unwind table through this call, never falling
 * back to dl_iterate_phdr. musl has dl_iterate_phdr only, so this answers
 * the call with it: the object whose loaded segment holds the address, and
 * its PT_GNU_EH_FRAME segment. The layout is glibc's for this target (no
 * dlfo_eh_dbase, no dlfo_eh_count). Linked into the test programs only,
 * never into the shipped libraries. */
#define _GNU_SOURCE
#include <link.h>
#include <stddef.h>
#include <stdint.h>

struct dl_find_object {
	unsigned long long dlfo_flags;
	void *dlfo_map_start;
	void *dlfo_map_end;
	struct link_map *dlfo_link_map;
	void *dlfo_eh_frame;
	unsigned long long dlfo_reserved[7];
};

struct lookup {
	uintptr_t pc;
	struct dl_find_object *out;
	int found;
};

static int find_in(struct dl_phdr_info *info, size_t size, void *data)
{
	struct lookup *l = data;
	const ElfW(Phdr) *eh = NULL;
	uintptr_t start = 0, end = 0;
	int holds = 0;
	(void)size;
	for (ElfW(Half) i = 0; i < info->dlpi_phnum; i++) {
		const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
		if (ph->p_type == PT_GNU_EH_FRAME)
			eh = ph;
		if (ph->p_type != PT_LOAD)
			continue;
		uintptr_t lo = info->dlpi_addr + ph->p_vaddr;
		uintptr_t hi = lo + ph->p_memsz;
		if (start == 0 || lo < start)
			start = lo;
		if (hi > end)
			end = hi;
		if (l->pc >= lo && l->pc < hi)
			holds = 1;
	}
	if (!holds)
		return 0;
	l->out->dlfo_flags = 0;
	l->out->dlfo_map_start = (void *)start;
	l->out->dlfo_map_end = (void *)end;
	l->out->dlfo_link_map = NULL;
	l->out->dlfo_eh_frame = eh ? (void *)(info->dlpi_addr + eh->p_vaddr) : NULL;
	l->found = 1;
	return 1;
}

int _dl_find_object(void *address, struct dl_find_object *result)
{
	struct lookup l = { (uintptr_t)address, result, 0 };
	dl_iterate_phdr(find_in, &l);
	return l.found ? 0 : -1;
}
