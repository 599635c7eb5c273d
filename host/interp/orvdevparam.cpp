/*
 * Builds the EtherTalk parameter lists for the interpreter and answers its reads and writes from
 * static texts. OrvParameterSets fills the texts and links three sets whose records point straight
 * at them, so a later change of a text shows without rebuilding a list. A write through
 * OrvEtherTalkCallBack changes the shown and pending texts but not the current one.
 * OrvParameterEOF finds the change by comparing pending with current, passes it to the statusdict
 * setter and makes the three texts equal again.
 */
#include "host/interp/orvdevparam.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/bootParams.h"
#include "host/interp/statusdict.h"
#include "platform/memPart.h"

namespace {

char communications_string[32] = "";
char interpreter_string[32] = "";
char ether_addr_string[18] = "";
// The type and the zone each have three texts: the shown one answers the sets in force, the
// pending one waits for the end of the job, and the current one is the value last read from or
// given to statusdict. Pending differing from current is the one mark of an unapplied change.
char appletalktype_string[kEtherTalkTextSize] = "";
char pending_appletalktype_string[kEtherTalkTextSize] = "";
char current_appletalktype_string[kEtherTalkTextSize] = "";
char zone_string[kEtherTalkTextSize] = "";
char pending_zone_string[kEtherTalkTextSize] = "";
char current_zone_string[kEtherTalkTextSize] = "";

constexpr std::int32_t kTrue = -1;
constexpr std::int32_t kFalse = 0;

// Copies at most max characters of the text (which may be the destination
// itself) and ends it.
void copyText(char* destination, const char* text, std::size_t max)
{
    if (!text)
        text = "";
    std::size_t n = strnlen(text, max);
    std::memmove(destination, text, n);
    destination[n] = '\0';
}

// The destination must be one of the 60-byte texts: at most 59 characters are copied, then the
// ending zero.
void copyWhole(char* destination, const char* text)
{
    copyText(destination, text, kEtherTalkTextSize - 1);
}

// Reads the zone again when no change is pending.
void refreshZone()
{
    // A pending change is left alone, since reading the zone now would overwrite it before
    // OrvParameterEOF could apply it.
    if (std::strcmp(pending_zone_string, current_zone_string) == 0) {
        statusdict_zone(current_zone_string);
        copyWhole(pending_zone_string, current_zone_string);
        copyWhole(zone_string, current_zone_string);
    }
}

// Fills in the value of each record the caller lists, by name, so a list may hold any part of a
// set in any order. The pending flag matters for the type and zone alone; a name not known here
// gets a null value.
void answer(RODAKeyValue* list, bool pending)
{
    for (RODAKeyValue* p = list; p; p = p->next) {
        const char* key = p->name ? p->name : "";
        if (std::strcmp(key, "Type") == 0) {
            std::strcpy(communications_string, "/Communications");
            p->value.text = communications_string;
        } else if (std::strcmp(key, "Enabled") == 0 || std::strcmp(key, "On") == 0) {
            p->value.integer = kTrue;
        } else if (std::strcmp(key, "EthernetAddress") == 0) {
            p->value.text = ether_addr_string;
        } else if (std::strcmp(key, "EtherTalkType") == 0) {
            p->value.text = pending ? pending_appletalktype_string : appletalktype_string;
        } else if (std::strcmp(key, "EtherTalkZone") == 0) {
            refreshZone();
            p->value.text = pending ? pending_zone_string : zone_string;
        } else if (std::strcmp(key, "HasNames") == 0) {
            p->value.integer = kFalse;
        } else if (std::strcmp(key, "Interpreter") == 0) {
            std::strcpy(interpreter_string, "/PostScript");
            p->value.text = interpreter_string;
        } else {
            p->value.pointer = nullptr;
        }
    }
}

// The set's header and its eight parameters; null (nothing kept) when a
// record can't be allocated.
RODAKeyValue* buildSet(const char* name, HostParamProc proc, const char* type, const char* zone)
{
    RODAKeyValue* head = NewKeyValue(name, kKeyValueSet, 0);
    if (!head)
        return nullptr;
    head->value.proc = proc;
    // All eight records are asked for before any is checked, so a failure in the middle still
    // leaves later ones allocated. The loop below links those that exist, which lets one
    // ReturnKeyValues call free them together with the header.
    RODAKeyValue* records[] = {
        NewKeyValueH("Type", kKeyValueText, communications_string),
        NewKeyValue("Enabled", kKeyValueBoolean, kTrue),
        NewKeyValueH("EthernetAddress", kKeyValueText, ether_addr_string),
        NewKeyValueH("EtherTalkType", kKeyValueText, type),
        NewKeyValueH("EtherTalkZone", kKeyValueText, zone),
        NewKeyValue("HasNames", kKeyValueBoolean, kFalse),
        NewKeyValueH("Interpreter", kKeyValueText, interpreter_string),
        NewKeyValue("On", kKeyValueBoolean, kTrue),
    };
    RODAKeyValue* last = head;
    bool complete = true;
    for (RODAKeyValue* r : records) {
        if (!r) {
            complete = false;
            continue;
        }
        last->next = r;
        last = r;
    }
    if (!complete) {
        ReturnKeyValues(head);
        return nullptr;
    }
    return head;
}

// Puts a pending text into effect through the setter; a refusal takes the
// text back from the getter.  Whether it differed.
bool apply(char* pending, char* shown, char* current, int (*set)(const char*), int (*get)(char*))
{
    if (std::strcmp(pending, current) == 0)
        return false;
    // When the setter refuses, the getter puts the value still in force into the pending text. The
    // copies below then spread that value, so a refused text is not tried again at the next end of
    // job.
    if (set(pending) != 0)
        get(pending);
    copyWhole(shown, pending);
    copyWhole(current, pending);
    return true;
}

} // namespace

RODAKeyValue* NewKeyValue(const char* key, std::int16_t type, std::int32_t value)
{
    auto* r = static_cast<RODAKeyValue*>(sysCalloc(1, sizeof(RODAKeyValue)));
    if (!r) {
        std::printf("Failed to allocate RODAKeyValue record.\n");
        return nullptr;
    }
    r->name = key;
    r->kind = type;
    r->value.integer = value;
    return r;
}

RODAKeyValue* NewKeyValueH(const char* key, std::int16_t type, const void* value)
{
    RODAKeyValue* r = NewKeyValue(key, type, 0);
    // The value is stored as a pointer and not copied, so the text or list must live as long as
    // the record.
    if (r)
        r->value.pointer = const_cast<void*>(value);
    return r;
}

// Frees the records but not their names or texts, which here are literals and static arrays. A
// set's header holds a procedure, and its type keeps it out of the recursion. A null list does
// nothing.
void ReturnKeyValues(RODAKeyValue* list)
{
    while (list) {
        RODAKeyValue* next = list->next;
        if (list->kind == 5 || list->kind == kKeyValueDevice)
            ReturnKeyValues(static_cast<RODAKeyValue*>(list->value.pointer));
        sysFree(list);
        list = next;
    }
}

void OrvEtherTalkInitStatics()
{
    unsigned char a[6] = {};
    usrNetHardwareAddressGet(a);
    // Six pairs of hex digits, five colons and the ending zero fill the 18 bytes exactly.
    std::snprintf(ether_addr_string, sizeof ether_addr_string, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2],
                  a[3], a[4], a[5]);
    statusdict_appletalktype(current_appletalktype_string);
    copyWhole(pending_appletalktype_string, current_appletalktype_string);
    copyWhole(appletalktype_string, current_appletalktype_string);
    statusdict_zone(current_zone_string);
    copyWhole(pending_zone_string, current_zone_string);
    copyWhole(zone_string, current_zone_string);
    std::strcpy(communications_string, "/Communications");
    std::strcpy(interpreter_string, "/PostScript");
}

RODAKeyValue* OrvEtherTalk()
{
    return buildSet("EtherTalk", OrvEtherTalkCallBack, appletalktype_string, zone_string);
}

RODAKeyValue* OrvEtherTalkNV()
{
    return buildSet("EtherTalk_NV", OrvEtherTalkCallBack, appletalktype_string, zone_string);
}

RODAKeyValue* OrvEtherTalkPending()
{
    return buildSet("EtherTalk_Pending", OrvEtherTalkPendingCallBack, pending_appletalktype_string,
                    pending_zone_string);
}

RODAKeyValue* OrvParameterSets()
{
    OrvEtherTalkInitStatics();
    RODAKeyValue* (*const builders[])() = {OrvEtherTalk, OrvEtherTalkNV, OrvEtherTalkPending};
    RODAKeyValue* first = nullptr;
    RODAKeyValue** tail = &first;
    for (auto build : builders) {
        RODAKeyValue* set = build();
        RODAKeyValue* entry = set ? NewKeyValueH("Device", kKeyValueDevice, set) : nullptr;
        if (!entry) {
            // A set without its Device entry is not yet reachable from the list, so it is freed by
            // itself. The entries already linked take their own sets with them.
            ReturnKeyValues(set);
            ReturnKeyValues(first);
            return nullptr;
        }
        *tail = entry;
        tail = &entry->next;
    }
    return first;
}

int OrvEtherTalkCallBack(void*, RODAKeyValue* list, int mode, RODAKeyValue*)
{
    if (mode == 0) {
        answer(list, false);
    } else if (mode == 1) {
        for (RODAKeyValue* p = list; p; p = p->next) {
            const char* key = p->name ? p->name : "";
            if (std::strcmp(key, "EtherTalkType") == 0) {
                // A write cuts the text to 32 characters and copies the cut text to pending. With
                // current "A", writing "B" leaves shown and pending "B", and the end of the job
                // then sets "B".
                copyText(appletalktype_string, p->value.text, kEtherTalkWrittenMax);
                copyWhole(pending_appletalktype_string, appletalktype_string);
            } else if (std::strcmp(key, "EtherTalkZone") == 0) {
                copyText(zone_string, p->value.text, kEtherTalkWrittenMax);
                copyWhole(pending_zone_string, zone_string);
            }
        }
    }
    return 0;
}

int OrvEtherTalkPendingCallBack(void*, RODAKeyValue* list, int mode, RODAKeyValue*)
{
    // Writes to the pending set are ignored; the pending texts change through
    // OrvEtherTalkCallBack.
    if (mode == 0)
        answer(list, true);
    return 0;
}

int OrvParameterEOF()
{
    // Both results are taken before they are combined, so a changed type can't keep the zone from
    // being applied.
    bool type = apply(pending_appletalktype_string, appletalktype_string, current_appletalktype_string,
                      statusdict_setappletalktype, statusdict_appletalktype);
    bool zone = apply(pending_zone_string, zone_string, current_zone_string, statusdict_setzone, statusdict_zone);
    return zone || type ? 1 : 0;
}

void devparam_error() {}

OrvEtherTalkTexts OrvEtherTalkTextsGet()
{
    return {ether_addr_string,    appletalktype_string, pending_appletalktype_string, current_appletalktype_string,
            zone_string,          pending_zone_string,  current_zone_string};
}
