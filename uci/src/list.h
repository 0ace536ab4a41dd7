// The circular doubly linked lists of the public records, and the owners of malloc'd memory and descriptors.
#ifndef UCI_IMPL_LIST_H
#define UCI_IMPL_LIST_H

#include <uci.h>

#include "fwconf_owner.h"

namespace uci_impl {

inline void list_init(uci_list *head) { head->next = head->prev = head; }

inline void list_insert_before(uci_list *where, uci_list *node) {
    node->next = where;
    node->prev = where->prev;
    where->prev->next = node;
    where->prev = node;
}

inline void list_add_tail(uci_list *head, uci_list *node) { list_insert_before(head, node); }

inline void list_del(uci_list *node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->next = node->prev = node;
}

inline bool list_empty(const uci_list *head) { return head->next == head; }

inline uci_element *element_of(uci_list *node) { return list_to_element(node); }

// Owners of malloc'd blocks and descriptors: the project's one template.
template <typename T>
using Malloced = fwconf::Malloced<T>;
using fwconf::Fd;

} // namespace uci_impl

#endif
