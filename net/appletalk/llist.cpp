/*
 * Inserts, removes, walks and rotates the elements of a ring closed by the list's own head. Two
 * helpers rewire neighbours and leave the count alone; the insert and remove functions pair them
 * with a count change, while the rotation puts back what it takes out. ll_init has to run first,
 * since the helpers follow the head's links without a null check.
 */
#include "net/appletalk/llist.h"

namespace {

void linkAfter(LLElem* at, LLElem* element)
{
    // at->next is overwritten last: the lines before it still need the old successor.
    element->next = at->next;
    element->prev = at;
    at->next->prev = element;
    at->next = element;
}

void unlinkOnly(LLElem* element)
{
    element->prev->next = element->next;
    element->next->prev = element->prev;
}

} // namespace

void ll_init(LList* list)
{
    list->head.next = list->head.prev = &list->head;
    list->count = 0;
}

void* ll_push(LList* list, LLElem* element)
{
    if (element) {
        linkAfter(&list->head, element);
        ++list->count;
    }
    return nullptr;
}

void* ll_append(LList* list, LLElem* element)
{
    if (element) {
        linkAfter(list->head.prev, element);
        ++list->count;
    }
    return nullptr;
}

void* ll_put(LList* list, LLElem* element, int n)
{
    if (!element)
        return nullptr;
    if (n <= 0)
        return ll_push(list, element);
    if (n >= list->count)
        return ll_append(list, element);
    // Here 0 < n < count, so element n - 1 exists: with n = 2 the new element follows element 1.
    linkAfter(ll_get(list, n - 1), element);
    ++list->count;
    return nullptr;
}

LLElem* ll_pop(LList* list)
{
    if (list->count == 0)
        return nullptr;
    LLElem* first = list->head.next;
    unlinkOnly(first);
    --list->count;
    return first;
}

LLElem* ll_get(LList* list, int n)
{
    if (n < 0 || n >= list->count)
        return nullptr;
    LLElem* e = list->head.next;
    while (n-- > 0)
        e = e->next;
    return e;
}

LLElem* ll_getnext(LList* list, LLElem* element)
{
    if (list->count == 0 || !element || element->next == &list->head)
        return nullptr;
    return element->next;
}

LLElem* ll_unlink(LList* list, LLElem* element)
{
    if (!element)
        return nullptr;
    unlinkOnly(element);
    --list->count;
    element->next = element->prev = nullptr;
    return element;
}

LLElem* ll_remove(LList* list, int n) { return ll_unlink(list, ll_get(list, n)); }

int ll_size(const LList* list) { return list->count; }

int ll_roll(LList* list, int a, int n)
{
    if (list->count < a)
        return -1;
    if (a < 2)
        return 0;
    for (; n > 0; --n) {
        LLElem* first = list->head.next;
        // Fetched before first is unlinked, while place a - 1 still counts it: A B C with a = 3
        // becomes B C A.
        LLElem* last = ll_get(list, a - 1);
        unlinkOnly(first);
        linkAfter(last, first);
    }
    for (; n < 0; ++n) {
        LLElem* last = ll_get(list, a - 1);
        unlinkOnly(last);
        linkAfter(&list->head, last);
    }
    return 0;
}

int ll_forall(LList* list, int (*procedure)(LLElem*, void*), void* argument)
{
    int visited = 0;
    for (LLElem* e = list->head.next; e != &list->head;) {
        // Read before the call, so procedure may unlink or free its element.
        LLElem* next = e->next;
        ++visited;
        if (procedure(e, argument))
            break;
        e = next;
    }
    return visited;
}
