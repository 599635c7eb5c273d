// Circular doubly linked lists with a counting head.  Elements are the
// caller's records whose first two words are the links; the library never
// allocates or frees.
#pragma once

struct LLElem {
    LLElem* next;
    LLElem* prev;
};

// The head is an element of its own ring: an empty list's links point at
// it, and the last element's next is it.
struct LList {
    LLElem head;
    int count;
};

void ll_init(LList* list);
void* ll_push(LList* list, LLElem* element);   // first; null
void* ll_append(LList* list, LLElem* element); // last; null
void* ll_put(LList* list, LLElem* element, int n); // becomes element n; null
LLElem* ll_pop(LList* list);
LLElem* ll_get(LList* list, int n);
LLElem* ll_getnext(LList* list, LLElem* element);
LLElem* ll_unlink(LList* list, LLElem* element);
LLElem* ll_remove(LList* list, int n);
int ll_size(const LList* list);
// Rotates the first a elements: n > 0 moves the first to place a - 1, n
// times; n < 0 moves element a - 1 to the front, |n| times.  -1 when the
// list has fewer than a elements.
int ll_roll(LList* list, int a, int n);
// Calls procedure(element, argument) from the first element on and stops
// after the first non-zero answer; the number of elements visited.
int ll_forall(LList* list, int (*procedure)(LLElem*, void*), void* argument);
