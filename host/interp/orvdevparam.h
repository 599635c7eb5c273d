// The host's device parameters: the AppleTalk channel over Ethernet as the
// device "EtherTalk", given to the interpreter as three parameter sets:
// "EtherTalk" (the values in force), "EtherTalk_NV" (the same values
// through the same procedure) and "EtherTalk_Pending" (what takes effect
// at the end of the job).  Changes a program writes to the AppleTalk type
// or zone are put into effect by OrvParameterEOF at the end of every job.
#pragma once

#include <cstdint>

#include "interp/params/param.h"

// A node of the host parameter sets: {key, type, value, next}.
using RODAKeyValue = HostParamRecord;

constexpr std::int16_t kKeyValueBoolean = kHostParamBoolean;  // value -1 true, 0 false
constexpr std::int16_t kKeyValueText = kHostParamText;        // value: the text
constexpr std::int16_t kKeyValueDevice = 6;                   // value: the first record of its set
constexpr std::int16_t kKeyValueSet = kHostParamSet;          // value: the set's procedure

// The AppleTalk type and zone texts: 60 bytes each; a text a program
// writes keeps its first 32 characters.
constexpr int kEtherTalkTextSize = 60;
constexpr int kEtherTalkWrittenMax = 32;

// The three "Device" entries, each pointing to its set; null when an entry
// or a record of a set can't be allocated (nothing is kept then).
RODAKeyValue* OrvParameterSets();
// Fills the texts: the station address, the type and the zone in force.
void OrvEtherTalkInitStatics();
// One set: its header (type 7) followed by its eight parameters.
RODAKeyValue* OrvEtherTalk();
RODAKeyValue* OrvEtherTalkNV();
RODAKeyValue* OrvEtherTalkPending();
// One record with next null; null (and a console line) when memory is
// short.  NewKeyValue for a word value, NewKeyValueH for a pointer.
RODAKeyValue* NewKeyValue(const char* key, std::int16_t type, std::int32_t value);
RODAKeyValue* NewKeyValueH(const char* key, std::int16_t type, const void* value);
// Frees a list, each record after the list its value holds when its type
// is 5 or 6.
void ReturnKeyValues(RODAKeyValue* list);

// The sets' procedures: (ignored, first record of a list, mode 0 read or 1
// write, ignored); 0.
int OrvEtherTalkCallBack(void* description, RODAKeyValue* list, int mode, RODAKeyValue* set);
int OrvEtherTalkPendingCallBack(void* description, RODAKeyValue* list, int mode, RODAKeyValue* set);

// Puts pending changes of the type and zone into effect; 1 when one was
// applied, else 0.
int OrvParameterEOF();
void devparam_error();

// The texts as they stand (for the console and tests).
struct OrvEtherTalkTexts {
    const char* address;
    const char* shownType;
    const char* pendingType;
    const char* currentType;
    const char* shownZone;
    const char* pendingZone;
    const char* currentZone;
};
OrvEtherTalkTexts OrvEtherTalkTextsGet();
