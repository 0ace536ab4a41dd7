// The circular doubly linked lists of the public records, and a guard for malloc'd memory.
#ifndef UCI_IMPL_LIST_H
#define UCI_IMPL_LIST_H

#include <uci.h>

#include <cstdlib>
#include <utility>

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

// Owns a malloc'd block until released.
template <typename T>
class Malloced {
public:
    Malloced() = default;
    explicit Malloced(T *p) : p_(p) {}
    Malloced(const Malloced &) = delete;
    Malloced &operator=(const Malloced &) = delete;
    ~Malloced() { std::free(p_); }
    T *get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void reset(T *p = nullptr) {
        std::free(p_);
        p_ = p;
    }
    [[nodiscard]] T *release() { return std::exchange(p_, nullptr); }

private:
    T *p_ = nullptr;
};

} // namespace uci_impl

#endif
