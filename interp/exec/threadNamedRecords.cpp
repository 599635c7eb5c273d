// The registry of named records.
#include "interp/exec/threadNamedRecords.h"

#include <cstring>

#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/memory/pool.h"

namespace {

// Keeps callers' records in a circular list of separately allocated nodes, so a record needs no
// link field and must outlive its registration. Lookup goes by name, while removal and stepping go
// by the record's address. The list head must be initialised before use, and an empty list is a
// head that points at itself.
struct Node {
    ListNode links; // first, so a list link is its node
    NamedRecord* record;
};

ListNode head = {&head, &head};

Node* nodeOf(ListNode* link) { return reinterpret_cast<Node*>(link); }

Node* findNode(const NamedRecord* record)
{
    for (ListNode* l = head.next; l != &head; l = l->next)
        if (nodeOf(l)->record == record)
            return nodeOf(l);
    return nullptr;
}

} // namespace

void namedRecordsInit() { listInit(&head); }

NamedRecord* namedRecordFind(const char* name, bool enabledOnly)
{
    for (ListNode* l = head.next; l != &head; l = l->next) {
        NamedRecord* r = nodeOf(l)->record;
        if (std::strncmp(r->name, name, sizeof r->name) == 0 && (!enabledOnly || r->enabled != 0))
            return r;
    }
    return nullptr;
}

void namedRecordAdd(NamedRecord* record)
{
    // Disabled records count as duplicates too, so enabling one later cannot give two records the
    // same name.
    if (namedRecordFind(record->name, false))
        raiseErrorIndex(kNamedRecordErrorIndex);
    auto* node = static_cast<Node*>(memAllocOrReport(sizeof(Node)));
    node->record = record;
    record->words[0] = 0;
    record->words[1] = 0;
    listInsertBefore(&head, &node->links);
}

void namedRecordRemove(NamedRecord* record)
{
    Node* node = findNode(record);
    // Relies on the raise not returning, since node is used straight after.
    if (!node)
        raiseErrorIndex(kNamedRecordErrorIndex);
    listRemove(&node->links);
    memFree(node);
}

int namedRecordCall(NamedRecord* record, void* a, void* b, void* c) { return record->procedure(record, a, b, c); }

// A record no longer registered answers null, just like the end of the list, so a caller that
// removes while stepping must fetch the next record first.
NamedRecord* namedRecordNext(NamedRecord* record)
{
    ListNode* at = &head;
    if (record) {
        Node* node = findNode(record);
        if (!node)
            return nullptr;
        at = &node->links;
    }
    return at->next == &head ? nullptr : nodeOf(at->next)->record;
}
