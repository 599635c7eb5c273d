// A small registry of named records: a circular list of nodes, each
// pointing at a record that carries its own name, an enable word and a
// procedure.  The records belong to whoever adds them.
#pragma once

#include <cstdint>

struct NamedRecord;
using NamedRecordProc = int (*)(NamedRecord* record, void* a, void* b, void* c);

struct NamedRecord {
    NamedRecordProc procedure;
    std::int32_t enabled;
    std::int32_t words[2]; // cleared when the record is added
    char name[32];         // NUL-terminated
};

// The error index raised for a duplicate add or a missing remove.
constexpr int kNamedRecordErrorIndex = 25;

void namedRecordsInit();
// The first record of that name (with enabledOnly, the first enabled one);
// null when there is none.
NamedRecord* namedRecordFind(const char* name, bool enabledOnly);
void namedRecordAdd(NamedRecord* record);
void namedRecordRemove(NamedRecord* record);
int namedRecordCall(NamedRecord* record, void* a, void* b, void* c);
// The record after record (the first one for null), or null at the end.
NamedRecord* namedRecordNext(NamedRecord* record);
