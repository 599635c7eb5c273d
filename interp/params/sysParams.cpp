/*
 * Holds the values behind the system, user and channel parameters and implements the operators
 * that read and change them. paramModuleInit() registers the first tables and reads the persistent
 * file; paramPackageInit() then adds context data, hooks, operators and computed dictionary values
 * in stages. A job's dictionary goes through setParams(), which checks permission and types, to
 * the registry, which calls the handlers here. They store into the current context's record,
 * static words or the job state, and report through afterWrite(). A changed record is written to
 * the parameter files when its context is freed, unless a factory reset is pending.
 */
#include "interp/params/sysParams.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "interp/os/osLayer.h"
#include "interp/exec/contextData.h"
#include "interp/exec/controlOps.h"
#include "interp/exec/engine.h"
#include "interp/error/error.h"
#include "interp/exec/opRegister.h"
#include "interp/exec/thread.h"
#include "interp/memory/heap.h"
#include "interp/memory/pagedBuffer.h"
#include "interp/memory/rootArrays.h"
#include "interp/memory/save.h"
#include "interp/memory/vm.h"
#include "interp/objects/dict.h"
#include "interp/objects/name.h"
#include "interp/objects/objectStack.h"
#include "interp/objects/stringOps.h"
#include "interp/objects/stringOps.h"
#include "interp/params/param.h"
#include "interp/streams/cryptStream.h"
#include "interp/streams/fileObject.h"
#include "interp/streams/fsDevice.h"

namespace {

// Stands in for the context's record while there is none. Defaults and file values written at
// start-up land here, and recordEvent() copies it into each new context's record.
PersistentParamRecord templateRecord;
void* contextRecord = nullptr;          // the current context's record
void* contextScreenItem = nullptr;      // the current context's MaxScreenItem word
std::int32_t screenItemTemplate = 262144;

// These values lie outside the record, apart from the persistent copies of the same name.
// WaitTimeout, for example, starts at 40 here, while its shadow entry has the default 300.
std::int32_t systemJobTimeout = 0;
std::int32_t systemWaitTimeout = 40;
std::int32_t systemFatalErrorAddress = 0;
// Holds a stored form or the empty text, not the password itself. An empty text means that no
// password is set.
char systemPassword[kPasswordStoredBytes];
char startJobPassword[kPasswordStoredBytes];
// True until endinitialization runs. Meanwhile writes do not mark the record as changed, PageCount
// can be set, and interpreterAtWork() answers true.
bool startupPeriod = true;
// Holds the text that fontResourceDirHandler() returns; its next read overwrites it.
char textBuffer[256];
ParamInstance instanceCopy;
bool haveInstance = false;
// How long a refused request waits before it fails; 0 or less turns the wait off.
std::int32_t refusalWaitMs = 1000;

constexpr const char* kNoProduct = "No product name yet";

PersistentParamRecord& record() { return *paramRecord(); }

// Chosen anew at each call: the current context's word, or the template when there is no context,
// so a write made before any context becomes the start value of later ones.
std::int32_t& screenItemWord()
{
    return contextDataCurrent() && contextScreenItem ? *static_cast<std::int32_t*>(contextScreenItem)
                                                     : screenItemTemplate;
}

// Null when there is no instance or it has no name; callers must test for it.
const char* productName()
{
    return haveInstance && instanceCopy.productName ? instanceCopy.productName : nullptr;
}

// Copies at most max bytes of text into the buffer with a NUL.
void copyText(char* buffer, const char* text, std::size_t max)
{
    // A null text counts as empty. The buffer needs max + 1 bytes, because the NUL follows a text
    // of full length.
    std::size_t n = text ? std::strlen(text) : 0;
    if (n > max)
        n = max;
    if (n)
        std::memcpy(buffer, text, n);
    buffer[n] = 0;
}

// After a write: the host hears of it, and the record is marked changed
// when the write changed it outside the start-up period.
void afterWrite(const char* setName, const char* name, bool recordChanged)
{
    // Values loaded at start-up come from the files or the defaults, so they give no reason to
    // write the files again.
    if (recordChanged && !startupPeriod)
        record().changed = 1;
    if (!haveInstance || !instanceCopy.changed)
        return;
    std::string set = setName, param = name;
    if (set == kParamShadowSet) {
        // A persistent copy is reported under the parameter it belongs to: "system.WaitTimeout" is
        // split at the first dot into the set "system" and the name "WaitTimeout".
        std::size_t dot = param.find('.');
        if (dot == std::string::npos)
            return;
        set = param.substr(0, dot);
        param = param.substr(dot + 1);
    }
    // The start password is the host's business in neither of its forms.
    if (param == "StartJobPassword")
        return;
    // Other sets are not reported, and the instance chooses for each of these two whether it wants
    // to hear of it.
    if ((set == "system" && instanceCopy.reportSystem) || (set == "user" && instanceCopy.reportUser))
        instanceCopy.changed(set.c_str(), param.c_str());
}

// ---- Fields of the record ---------------------------------------------------------------

enum Clamp : std::intptr_t { kNoClamp, kAtLeast100000, kNotNegative, kAtLeast4096, kAtLeast65536 };

// Packs a table entry's own word: the offset in the low 16 bits, the clamp above them. Offset 40
// with kAtLeast4096, which is 3, gives 0x30028. The offset must stay below 65536.
constexpr std::intptr_t field(std::size_t offset, Clamp clamp = kNoClamp)
{
    return std::intptr_t(offset) | (std::intptr_t(clamp) << 16);
}

// Resolves the offset against the record that is current now, so one static table entry serves
// every context. The field must be a 32-bit integer.
std::int32_t& fieldOf(const ParamSpec* spec)
{
    return *reinterpret_cast<std::int32_t*>(reinterpret_cast<char*>(paramRecord()) + (spec->variable & 0xffff));
}

std::int32_t clampValue(const ParamSpec* spec, std::int32_t v)
{
    // Values that are too small are raised quietly, not refused: a MaxOutlineCache of 1000 becomes
    // 4096. Entries without a clamp pass unchanged, negative numbers included.
    switch (Clamp(spec->variable >> 16)) {
    case kAtLeast100000:
        return v < 100000 ? 100000 : v;
    case kNotNegative:
        return v < 0 ? 0 : v;
    case kAtLeast4096:
        return v < 4096 ? 4096 : v;
    case kAtLeast65536:
        return v < kMaxScreenStorageLeast ? kMaxScreenStorageLeast : v;
    default:
        return v;
    }
}

// An integer or boolean word of the record.
void recordWordHandler(const ParamSpec* spec, const char* setName, int mode, void* value, std::intptr_t)
{
    auto* v = static_cast<ParamValue*>(value);
    std::int32_t& word = fieldOf(spec);
    if (mode == kParamRead) {
        v->integer = word;
        return;
    }
    // The adjusted number goes back into the caller's value, so the caller sees what was stored.
    // The comparison must come before the store, or no change would ever be noticed.
    v->integer = clampValue(spec, v->integer);
    bool differs = word != v->integer;
    word = v->integer;
    afterWrite(setName, spec->name, differs);
}

// ---- The "system" table -----------------------------------------------------------------

void channelNameHandler(const ParamSpec*, const char*, int mode, void* value, std::intptr_t)
{
    // A write is accepted and has no effect.
    if (mode == kParamRead)
        static_cast<ParamValue*>(value)->text = "%RODA%";
}

void pageCountHandler(const ParamSpec* spec, const char* setName, int mode, void* value, std::intptr_t)
{
    auto* v = static_cast<ParamValue*>(value);
    if (mode == kParamRead) {
        v->integer = record().pageCount;
        return;
    }
    // After start-up the write succeeds but leaves the count alone, so a job cannot turn it back;
    // from then on it moves through pageCountAdd().
    if (startupPeriod)
        record().pageCount = v->integer;
    afterWrite(setName, spec->name, false);
}

void printerNameHandler(const ParamSpec* spec, const char* setName, int mode, void* value, std::intptr_t)
{
    auto* v = static_cast<ParamValue*>(value);
    PersistentParamRecord& r = record();
    if (mode == kParamRead) {
        // An empty name reads as the product name when the instance has one. The record itself
        // stays empty.
        v->text = !r.printerName[0] && productName() ? productName() : r.printerName;
        return;
    }
    // The old name is kept because copyText() overwrites it in place. Longer names are cut to
    // kPrinterNameMax, and the comparison uses the cut name: a new text that differs only beyond
    // the limit is no change.
    char kept[kPrinterNameMax + 1];
    std::memcpy(kept, r.printerName, sizeof kept);
    copyText(r.printerName, v->text, kPrinterNameMax);
    // Points the caller's value at the name as stored, after the cut.
    v->text = r.printerName;
    afterWrite(setName, spec->name, std::strcmp(kept, r.printerName) != 0);
}

void ramSizeHandler(const ParamSpec*, const char*, int mode, void* value, std::intptr_t)
{
    if (mode == kParamRead)
        static_cast<ParamValue*>(value)->integer = os_memsize();
}

void revisionHandler(const ParamSpec*, const char*, int mode, void* value, std::intptr_t)
{
    if (mode == kParamRead)
        static_cast<ParamValue*>(value)->integer = 0;
}

void startupModeHandler(const ParamSpec* spec, const char* setName, int mode, void* value, std::intptr_t argument)
{
    // The range is tested before the common handler runs, so a refused value leaves the record
    // untouched.
    if (mode == kParamWrite) {
        std::int32_t v = static_cast<ParamValue*>(value)->integer;
        if (v < 0 || v > 255)
            raiseRangeCheck();
    }
    recordWordHandler(spec, setName, mode, value, argument);
}

// Writes are ignored. For ValidNV the word is set directly by paramModuleInit() and
// writeParamFiles().
void readOnlyWordHandler(const ParamSpec* spec, const char*, int mode, void* value, std::intptr_t)
{
    if (mode == kParamRead)
        static_cast<ParamValue*>(value)->integer = fieldOf(spec);
}

void productHandler(const ParamSpec*, const char*, int mode, void* value, std::intptr_t)
{
    if (mode == kParamRead)
        static_cast<ParamValue*>(value)->text = productName() ? productName() : kNoProduct;
}

// FactoryDefaults also has an entry in ShadowTable, and both work on the same field of the record.
// The names here are repeated in paramFileText(), which decides what goes into the file, so a
// parameter added here is not saved by that alone.
const ParamSpec SystemTable[] = {
    {"CurInputDevice", kParamString, "", channelNameHandler, 0},
    {"CurOutputDevice", kParamString, "", channelNameHandler, 0},
    {"DoStartPage", kParamBoolean, 1, recordWordHandler, field(offsetof(PersistentParamRecord, doStartPage))},
    {"FactoryDefaults", kParamBoolean, 0, recordWordHandler, field(offsetof(PersistentParamRecord, factoryDefaults))},
    {"PageCount", kParamInteger, 0, pageCountHandler, 0},
    {"PrinterName", kParamString, "", printerNameHandler, 0},
    {"RamSize", kParamInteger, 0, ramSizeHandler, 0},
    {"Revision", kParamInteger, 0, revisionHandler, 0},
    {"StartupMode", kParamInteger, 1, startupModeHandler, field(offsetof(PersistentParamRecord, startupMode))},
    {"ValidNV", kParamBoolean, 1, readOnlyWordHandler, field(offsetof(PersistentParamRecord, validNV))},
    {nullptr, 0, 0, nullptr, 0},
};

// Read by computedGet() for the value of "product". The set "internal" is refused as a device name
// by deviceSetName().
const ParamSpec InternalTable[] = {
    {"Product", kParamString, "", productHandler, 0},
    {nullptr, 0, 0, nullptr, 0},
};

// ---- Shadows ----------------------------------------------------------------------------

void buildTimeHandler(const ParamSpec*, const char*, int mode, void* value, std::intptr_t)
{
    if (mode == kParamRead)
        static_cast<ParamValue*>(value)->integer = os_buildtime();
}

void fontResourceDirHandler(const ParamSpec*, const char*, int mode, void* value, std::intptr_t)
{
    if (mode != kParamRead)
        return;
    // Gives "fonts/" when the PostScript file system is emulated, else "%genericresource%Font/".
    // The device name is passed as an argument because its percent signs would be taken as
    // conversions in the format.
    if (emulatePSFileSystem)
        copyText(textBuffer, "fonts/", sizeof textBuffer - 1);
    else
        std::snprintf(textBuffer, sizeof textBuffer, "%sFont%s", "%genericresource%", "/");
    static_cast<ParamValue*>(value)->text = textBuffer;
}

void genericResourceDirHandler(const ParamSpec*, const char*, int mode, void* value, std::intptr_t)
{
    if (mode == kParamRead)
        static_cast<ParamValue*>(value)->text = emulatePSFileSystem ? "Resource/" : "%genericresource%";
}

void pathSepHandler(const ParamSpec*, const char*, int mode, void* value, std::intptr_t)
{
    if (mode == kParamRead)
        static_cast<ParamValue*>(value)->text = "/";
}

// A password's persistent copy: its stored form.
void passwordShadowHandler(const ParamSpec* spec, const char* setName, int mode, void* value, std::intptr_t)
{
    auto* v = static_cast<ParamValue*>(value);
    // The entry's word picks the password: 1 for SystemParamsPassword, 0 for StartJobPassword, as
    // in passwordHandler().
    char* buffer = spec->variable ? record().systemParamsPassword : record().startJobPassword;
    if (mode == kParamRead) {
        v->text = buffer;
        return;
    }
    const char* text = v->text ? v->text : "";
    // Only an empty text or a stored form is kept; the visible parameter
    // hashes what a job gives.
    if (text[0] && !passwordIsStoredForm(text))
        return;
    // Compared before the copy, so that writing the same stored form again does not mark the
    // record as changed.
    bool differs = std::strcmp(buffer, text) != 0;
    copyText(buffer, text, kPasswordStoredBytes - 1);
    afterWrite(setName, spec->name, differs);
}

void constantHandler(const ParamSpec* spec, const char*, int mode, void* value, std::intptr_t)
{
    // The value is the entry's own word, not its default: MinMaxFontCache reads as 100000 although
    // its default is 0.
    if (mode == kParamRead)
        static_cast<ParamValue*>(value)->integer = std::int32_t(spec->variable);
}

void screenItemHandler(const ParamSpec* spec, const char* setName, int mode, void* value, std::intptr_t)
{
    auto* v = static_cast<ParamValue*>(value);
    if (mode == kParamRead) {
        v->integer = screenItemWord();
        return;
    }
    // The least value is 40000; a request for 30000 stores 40000 and hands that number back.
    if (v->integer < 40000)
        v->integer = 40000;
    screenItemWord() = v->integer;
    afterWrite(setName, spec->name, false);
}

// The user parameters whose owners keep their own defaults.
void noValueHandler(const ParamSpec*, const char*, int mode, void*, std::intptr_t)
{
    // A read raises, so these entries never supply a persistent value; a write is dropped without
    // an error.
    if (mode == kParamRead)
        raiseRangeCheck();
}

// __VA_OPT__ puts the comma in only when a clamp is given, so RECORD(jobTimeout) falls back to
// kNoClamp.
#define RECORD(f, ...) field(offsetof(PersistentParamRecord, f) __VA_OPT__(, ) __VA_ARGS__)

// Each name is the set, a dot and the parameter. paramModuleInit() writes the defaults through the
// handlers into the template record. paramFileText() walks this table and saves the entries that
// begin with "system.", so adding such an entry also adds a line to the parameters file.
const ParamSpec ShadowTable[] = {
    {"system.BuildTime", kParamInteger, 0, buildTimeHandler, 0},
    {"system.FactoryDefaults", kParamBoolean, 0, recordWordHandler, RECORD(factoryDefaults)},
    {"system.FatalErrorAddress", kParamInteger, 0, recordWordHandler, RECORD(fatalErrorAddress)},
    {"system.FontResourceDir", kParamString, "", fontResourceDirHandler, 0},
    {"system.GenericResourceDir", kParamString, "%genericresource%", genericResourceDirHandler, 0},
    {"system.GenericResourcePathSep", kParamString, "/", pathSepHandler, 0},
    {"system.JobTimeout", kParamInteger, 0, recordWordHandler, RECORD(jobTimeout)},
    {"system.MaxFontCache", kParamInteger, 204800, recordWordHandler, RECORD(maxFontCache, kAtLeast100000)},
    {"system.MaxFormCache", kParamInteger, 100000, recordWordHandler, RECORD(maxFormCache, kNotNegative)},
    {"system.MaxOutlineCache", kParamInteger, 65536, recordWordHandler, RECORD(maxOutlineCache, kAtLeast4096)},
    {"system.MaxPatternCache", kParamInteger, 100000, recordWordHandler, RECORD(maxPatternCache, kNotNegative)},
    {"system.MaxUPathCache", kParamInteger, 300000, recordWordHandler, RECORD(maxUPathCache, kNotNegative)},
    {"system.MaxDisplayList", kParamInteger, 262144, recordWordHandler, RECORD(maxDisplayList)},
    {"system.MaxImageBuffer", kParamInteger, 65536, recordWordHandler, RECORD(maxImageBuffer)},
    {"system.MaxScreenStorage", kParamInteger, 1048576, recordWordHandler, RECORD(maxScreenStorage, kAtLeast65536)},
    {"system.MaxSourceList", kParamInteger, 262144, recordWordHandler, RECORD(maxSourceList)},
    {"system.MaxStoredScreenCache", kParamInteger, 8388608, recordWordHandler, RECORD(maxStoredScreenCache)},
    {"system.MaxHWRenderingBuffer", kParamInteger, 60000, recordWordHandler, RECORD(maxHWRenderingBuffer)},
    {"system.SystemParamsPassword", kParamString, "", passwordShadowHandler, 1},
    {"system.StartJobPassword", kParamString, "", passwordShadowHandler, 0},
    {"system.WaitTimeout", kParamInteger, 300, recordWordHandler, RECORD(waitTimeout)},
    {"internal.AvgFontItem", kParamInteger, 512, constantHandler, 512},
    {"internal.MinMaxFontCache", kParamInteger, 0, constantHandler, 100000},
    {"user.MaxScreenItem", kParamInteger, 262144, screenItemHandler, 0},
    {"user.MaxDictStack", kParamInteger, 0, noValueHandler, 0},
    {"user.MaxExecStack", kParamInteger, 0, noValueHandler, 0},
    {"user.MaxOpStack", kParamInteger, 0, noValueHandler, 0},
    {"user.MaxFontItem", kParamInteger, 0, noValueHandler, 0},
    {"user.VMReclaim", kParamInteger, 0, noValueHandler, 0},
    {"user.VMThreshold", kParamInteger, 0, noValueHandler, 0},
    {"user.MaxLocalVM", kParamInteger, 0, noValueHandler, 0},
    {"user.JobName", kParamString, "", noValueHandler, 0},
    {"user.AccurateScreens", kParamBoolean, 0, noValueHandler, 0},
    {"user.MaxUPathItem", kParamInteger, 0, noValueHandler, 0},
    {"user.MaxPatternItem", kParamInteger, 0, noValueHandler, 0},
    {"user.MaxFormItem", kParamInteger, 0, noValueHandler, 0},
    {"user.MinFontCompress", kParamInteger, 0, noValueHandler, 0},
    {nullptr, 0, 0, nullptr, 0},
};

#undef RECORD

// ---- JobTimeout -------------------------------------------------------------------------

std::int32_t timeoutClamp(std::int32_t v)
{
    // Caps large values: 3000000 becomes 2147483. Smaller ones pass unchanged, negative ones too,
    // so callers deal with the sign first.
    return v >= 2147484 ? 2147483 : v;
}

void systemJobTimeoutHandler(const ParamSpec* spec, const char* setName, int mode, void* value, std::intptr_t)
{
    auto* v = static_cast<ParamValue*>(value);
    if (mode == kParamRead) {
        v->integer = systemJobTimeout;
        return;
    }
    // A negative number keeps the present timeout, 0 stays 0, and 1 to 14 are raised to 15. With
    // 20 in force, writing -5 leaves 20 and writing 3 gives 15.
    if (v->integer < 0)
        v->integer = systemJobTimeout;
    else if (v->integer > 0 && v->integer < 15)
        v->integer = 15;
    v->integer = timeoutClamp(v->integer);
    systemJobTimeout = v->integer;
    afterWrite(setName, spec->name, false);
}

void userJobTimeoutHandler(const ParamSpec* spec, const char* setName, int mode, void* value, std::intptr_t)
{
    auto* v = static_cast<ParamValue*>(value);
    if (mode == kParamRead) {
        // The read passes -1 where a write passes the new value. That is why the write below turns
        // negative numbers into 0 first: a -1 from a job would otherwise act as a read.
        v->integer = settingExchange(-1);
        return;
    }
    if (v->integer < 0)
        v->integer = 0;
    settingExchange(v->integer);
    afterWrite(setName, spec->name, false);
}

} // namespace

// Puts the system timeout in place of the job's current one, which userJobTimeoutHandler() reads
// and changes.
void jobTimeoutBegin() { settingExchange(systemJobTimeout); }

namespace {

const ParamSpec SystemJobTimeoutTable[] = {
    {"JobTimeout", kParamInteger, 0, systemJobTimeoutHandler, 0},
    {nullptr, 0, 0, nullptr, 0},
};
const ParamSpec UserJobTimeoutTable[] = {
    {"JobTimeout", kParamInteger, 0, userJobTimeoutHandler, 0},
    {nullptr, 0, 0, nullptr, 0},
};

// ---- The communication channel ----------------------------------------------------------

void channelHandler(const ParamSpec* spec, const char*, int mode, void* value, std::intptr_t)
{
    auto* v = static_cast<ParamValue*>(value);
    if (mode == kParamRead) {
        // There is no storage behind the channel's parameters; a read returns the default from the
        // table, so the answer is the same at any time.
        if (spec->type == kParamName)
            v->text = spec->defaultValue.text;
        else
            v->integer = spec->defaultValue.integer;
        return;
    }
    // The channel cannot be disabled: false for Enabled raises configurationerror. Other writes
    // are accepted and change nothing.
    if (std::strcmp(spec->name, "Enabled") == 0 && v->integer == 0)
        raiseConfigurationError();
}

// Registered by paramModuleInit() under three set names. Because the handler keeps no state, the
// sets can share the table.
const ParamSpec ChannelTable[] = {
    {"Type", kParamName, "Communications", channelHandler, 0},
    {"HasNames", kParamBoolean, 0, channelHandler, 0},
    {"Enabled", kParamBoolean, 1, channelHandler, 0},
    {"Interpreter", kParamName, "PostScript", channelHandler, 0},
    {"On", kParamBoolean, 1, channelHandler, 0},
    {nullptr, 0, 0, nullptr, 0},
};

// ---- The system-parameter module --------------------------------------------------------

// A password parameter of "system": what a job gives is hashed; a stored
// form (a persistent copy put back) is kept as it is.
void passwordHandler(const ParamSpec* spec, const char* setName, int mode, void* value, std::intptr_t)
{
    auto* v = static_cast<ParamValue*>(value);
    // The entry's word is 1 for the system password and 0 for the start password.
    char* buffer = spec->variable ? systemPassword : startJobPassword;
    if (mode == kParamRead) {
        v->text = buffer;
        return;
    }
    const char* text = v->text ? v->text : "";
    // Hashing a stored form again would give a text that the old password no longer matches, so an
    // undone transaction could not bring the old password back.
    if (passwordIsStoredForm(text)) {
        copyText(buffer, text, kPasswordStoredBytes - 1);
    } else {
        // The length is checked before the buffer is touched, so limitcheck leaves the old
        // password in force. An empty text clears the password.
        std::size_t n = std::strlen(text);
        if (n > kPasswordMax)
            raiseLimitCheck();
        passwordHash(reinterpret_cast<const std::uint8_t*>(text), n, buffer);
    }
    // From here on the caller's value shows the stored form instead of the text that was given.
    v->text = buffer;
    afterWrite(setName, spec->name, false);
}

void systemWaitTimeoutHandler(const ParamSpec* spec, const char* setName, int mode, void* value, std::intptr_t)
{
    auto* v = static_cast<ParamValue*>(value);
    if (mode == kParamRead) {
        v->integer = systemWaitTimeout;
        return;
    }
    // A negative number means no change here, unlike in the user parameter, where it becomes 0.
    if (v->integer < 0)
        v->integer = systemWaitTimeout;
    v->integer = timeoutClamp(v->integer);
    systemWaitTimeout = v->integer;
    afterWrite(setName, spec->name, false);
}

void fatalAddressHandler(const ParamSpec* spec, const char* setName, int mode, void* value, std::intptr_t)
{
    auto* v = static_cast<ParamValue*>(value);
    if (mode == kParamRead) {
        v->integer = systemFatalErrorAddress;
        return;
    }
    systemFatalErrorAddress = v->integer;
    afterWrite(setName, spec->name, false);
}

void userWaitTimeoutHandler(const ParamSpec* spec, const char* setName, int mode, void* value, std::intptr_t)
{
    auto* v = static_cast<ParamValue*>(value);
    // Without a job state the read answers the table's default of 40 and a write has nowhere to
    // go.
    if (!jobState) {
        if (mode == kParamRead)
            v->integer = 40;
        return;
    }
    if (mode == kParamRead) {
        v->integer = jobState->waitTimeout;
        return;
    }
    if (v->integer < 0)
        v->integer = 0;
    std::int32_t word = v->integer;
    // The change log does the store as well, so there is no plain assignment; assigning directly
    // would bypass the log.
    saveLevelChangeLog(&jobState->waitTimeout, &word, sizeof word, nullptr);
    afterWrite(setName, spec->name, false);
}

void jobNameHandler(const ParamSpec* spec, const char* setName, int mode, void* value, std::intptr_t)
{
    auto* v = static_cast<ParamValue*>(value);
    if (mode == kParamRead) {
        v->text = jobState && jobState->jobName ? jobState->jobName : "";
        return;
    }
    if (!jobState || !v->text)
        return;
    // The name's buffer is made at the first write. It gets an empty text at once, so the log call
    // below finds a proper old value. When no memory is left the job stays without a name.
    if (!jobState->jobName) {
        jobState->jobName = static_cast<char*>(memAlloc(kJobNameMax + 1));
        if (!jobState->jobName)
            return;
        jobState->jobName[0] = 0;
    }
    // The name is cut to kJobNameMax in a local buffer of the same size as the job's, because the
    // log call replaces all kJobNameMax + 1 bytes.
    char name[kJobNameMax + 1];
    copyText(name, v->text, kJobNameMax);
    saveLevelChangeLog(jobState->jobName, name, kJobNameMax + 1, nullptr);
    afterWrite(setName, spec->name, false);
}

// Registered in stage 0 of paramPackageInit(), later than SystemTable, into the same set. The
// names must therefore differ from those in SystemTable and SystemJobTimeoutTable, since a name
// registered twice is fatal.
const ParamSpec SystemModuleTable[] = {
    {"SystemParamsPassword", kParamString, "", passwordHandler, 1},
    {"StartJobPassword", kParamString, "", passwordHandler, 0},
    {"WaitTimeout", kParamInteger, 40, systemWaitTimeoutHandler, 0},
    {"FatalErrorAddress", kParamInteger, 0, fatalAddressHandler, 0},
    {nullptr, 0, 0, nullptr, 0},
};

// Registering these does not set their values; the set "user" gets its defaults when a context is
// made.
const ParamSpec UserModuleTable[] = {
    {"WaitTimeout", kParamInteger, 40, userWaitTimeoutHandler, 0},
    {"JobName", kParamString, "", jobNameHandler, 0},
    {nullptr, 0, 0, nullptr, 0},
};

// ---- Per-context records ----------------------------------------------------------------

void filesOnRecordFreed();

void recordEvent(int event)
{
    // On freeing, the files are written while the context's record can still be read. On creation
    // the record is filled from the template.
    if (event == kCtxEventFreeing) {
        filesOnRecordFreed();
        return;
    }
    if (event != kCtxEventCreated || !contextRecord)
        return;
    auto* r = static_cast<PersistentParamRecord*>(contextRecord);
    *r = templateRecord;
    // A new context starts unchanged, so its record is not written back unless something changes
    // it later.
    r->changed = 0;
    // The name is copied into the record only when none was loaded, so a printer name from the
    // files wins over the product name.
    if (productName() && !r->printerName[0])
        copyText(r->printerName, productName(), kPrinterNameMax);
}

void screenItemEvent(int event)
{
    if (event == kCtxEventCreated && contextScreenItem)
        *static_cast<std::int32_t*>(contextScreenItem) = screenItemTemplate;
}

// ---- Operands ---------------------------------------------------------------------------

std::string nameString(const PSObject& name)
{
    const std::uint8_t* b = nullptr;
    std::uint32_t n = 0;
    nameText(name, &b, &n);
    return std::string(reinterpret_cast<const char*>(b), n);
}

// Copies the bytes out by length, so the text may contain NULs and does not depend on the string
// object afterwards.
std::string stringBytes(const PSObject& s)
{
    return std::string(arenaAt<char>(s.value), objectLength(s));
}

// The set a device-name string names: "%name%" without its percent signs;
// the interpreter's own sets are no devices.
std::string deviceSetName(const PSObject& device)
{
    if (!objectReadable(device))
        raiseInvalidAccessAlways();
    std::string text = stringBytes(device);
    // "%RODA%" and "%RODA" both give "RODA". A name without the leading percent sign raises
    // undefined, and so do the interpreter's own sets, which keeps them out of reach of the device
    // operators.
    if (text.empty() || text[0] != '%')
        raiseUndefined();
    text.erase(0, 1);
    if (!text.empty() && text.back() == '%')
        text.pop_back();
    if (text == "system" || text == "user" || text == "internal" || text == kParamShadowSet)
        raiseUndefined();
    return text;
}

void refuse()
{
    // The pause comes before the error, so each wrong try costs the caller that time. The function
    // does not return.
    if (refusalWaitMs > 0)
        clockSleep(refusalWaitMs);
    raiseInvalidAccessAlways();
}

PSObject literalName(const char* text)
{
    PSObject n;
    nameFromCString(text, &n);
    // The executable bit is cleared so that the name is plain data when it serves as a key or
    // value in a dictionary.
    n.attr &= ~kAttrExecutable;
    return n;
}

// Whether the dictionary may change system parameters.
bool setAllowed(const PSObject& dict)
{
    // Permission 1 always allows the change. With 2 the dictionary is examined even when no system
    // password is set; otherwise a missing password allows everything. Without a job state the
    // permission counts as 0.
    std::int32_t permission = jobState ? jobState->permission : 0;
    if (permission == 1)
        return true;
    if (!systemPassword[0] && permission != 2)
        return true;
    PSObject password;
    bool hasPassword = dictTryGet(dict, literalName("Password"), &password);
    PSObject ignored;
    bool interpreter = dictTryGet(dict, literalName("Interpreter"), &ignored);
    bool protocol = dictTryGet(dict, literalName("Protocol"), &ignored);
    // The length proves that no other key is present. Password with Protocol has length 2 and
    // passes whatever the password; Protocol with PageCount also has length 2, but without a
    // password it is refused.
    std::uint32_t n = dictLength(dict);
    // The channel's keys alone (with or without a password) need none;
    // FactoryDefaults, which wipes the settings, does.
    if (n == 0 || (n == 1 && (interpreter || protocol)) ||
        (n == 2 && ((hasPassword && (interpreter || protocol)) || (interpreter && protocol))) ||
        (n == 3 && hasPassword && interpreter && protocol))
        return true;
    return hasPassword && passwordMatches(kParamSystemParamsPassword, password);
}

enum class SetKind { System, User, Device };

void setParams(SetKind kind)
{
    PSObject dict, device;
    opStackPopDict(&dict);
    // The device string lies under the dictionary. If it cannot be popped, the dictionary is
    // pushed back, so the error leaves both operands as they were.
    if (kind == SetKind::Device) {
        ErrorFrame frame;
        if (frame.protect([&] { opStackPopString(&device); })) {
            opStackPush(dict);
            frame.reraise();
        }
    }
    // User parameters need no permission. This check comes before the set name is examined, so a
    // refused caller does not learn whether the device exists.
    if (kind != SetKind::User && !setAllowed(dict))
        refuse();
    std::string setName = kind == SetKind::System ? "system" : kind == SetKind::User ? "user" : "";
    // The entry being converted, and whether there is one. The error report at the end uses them
    // to name the offending key and value.
    PSObject key = NullObject, value = NullObject;
    bool known = false;
    // The items point into these texts, so a text must not move when another is added. A deque
    // keeps its elements in place, where a growing vector could move short strings and leave the
    // pointers dangling.
    std::deque<std::string> texts;
    std::vector<std::string> names;
    std::vector<ParamItem> items;
    ErrorFrame frame;
    bool failed = frame.protect([&] {
        if (kind == SetKind::Device)
            setName = deviceSetName(device);
        if (paramCount(setName.c_str()) < 0)
            raiseUndefined();
        // The entries are copied out first, so the conversions, which may raise, run after the
        // walk over the dictionary has ended.
        std::vector<std::pair<PSObject, PSObject>> entries;
        dictForEachEntry(dict, [](void* data, PSObject* entry) {
            static_cast<std::vector<std::pair<PSObject, PSObject>>*>(data)->push_back({entry[0], entry[1]});
            return 0;
        }, &entries);
        // Reserved in full because the items keep pointers into these strings; a reallocation in
        // the loop would invalidate them.
        names.reserve(entries.size());
        for (auto& [k, v] : entries) {
            key = k;
            value = v;
            known = true;
            if (objectType(k) != kTypeName)
                raiseTypeCheck();
            std::string name = nameString(k);
            // The password was for setAllowed() and is no parameter itself.
            if (name == "Password")
                continue;
            std::int32_t type = paramType(setName.c_str(), name.c_str());
            // Unknown names are passed over without an error, so a dictionary may carry keys this
            // interpreter does not have.
            if (type == 0)
                continue;
            ParamValue pv{};
            int vt = objectType(v);
            // A password may also be given as an integer: 1234 is taken as the text "1234", the
            // same conversion passwordMatches() makes for a candidate.
            bool password = setName == "system" && (name == kParamSystemParamsPassword || name == kParamStartJobPassword);
            if (password && vt == kTypeInteger) {
                pv.text = texts.emplace_back(std::to_string(objectInt(v))).c_str();
            } else if (type == kParamInteger && vt == kTypeInteger) {
                pv.integer = objectInt(v);
            } else if (type == kParamReal && (vt == kTypeInteger || vt == kTypeReal)) {
                // A real parameter accepts an integer, but an integer parameter does not accept a
                // real.
                pv.real = vt == kTypeInteger ? float(objectInt(v)) : objectReal(v);
            } else if (type == kParamBoolean && vt == kTypeBoolean) {
                pv.integer = objectBool(v) ? 1 : 0;
            } else if (type == kParamString && vt == kTypeString) {
                if (!objectReadable(v))
                    raiseInvalidAccessAlways();
                pv.text = texts.emplace_back(stringBytes(v)).c_str();
            } else if (type == kParamName && (vt == kTypeString || vt == kTypeName)) {
                pv.text = texts.emplace_back(vt == kTypeName ? nameString(v) : stringBytes(v)).c_str();
            } else {
                raiseTypeCheck();
            }
            names.push_back(name);
            items.push_back(ParamItem{names.back().c_str(), pv});
        }
        // The conversion is over. An error from the handlers below is passed on as it is, without
        // blaming the last entry converted.
        known = false;
        // Nothing is written until every entry has passed its type check. The items then go in one
        // transaction, so a handler that refuses one of them also undoes the others.
        if (!items.empty()) {
            ParamRequest request{setName.c_str(), std::int32_t(items.size()), items.data()};
            paramSetMany(&request, 1, kParamByOperator);
        }
    });
    if (!failed)
        return;
    PSObject name;
    // Only an error raised during the conversion of an entry can be reported with its key and
    // value; anything else is raised again unchanged.
    if (known && codeToErrorName(frame.code(), &name) == -2)
        raiseErrorWithMessage(name, key, value);
    frame.reraise();
}

void currentParams(const std::string& setName)
{
    std::int32_t count = paramCount(setName.c_str());
    if (count < 0)
        raiseUndefined();
    // The entries are gathered first, so that the handlers' reads and the allocations come after
    // the walk, which holds the parameter lock.
    std::vector<const ParamSpec*> specs;
    paramsForAll(setName.c_str(), [](const ParamSpec* spec, std::intptr_t data) {
        reinterpret_cast<std::vector<const ParamSpec*>*>(data)->push_back(spec);
        return 0;
    }, reinterpret_cast<std::intptr_t>(&specs));
    PSObject dict;
    dictCreate(std::uint32_t(count), &dict);
    for (const ParamSpec* spec : specs) {
        // The passwords are left out, so a job does not get to see their stored forms either.
        if (setName == "system" && (std::strcmp(spec->name, kParamSystemParamsPassword) == 0 ||
                                    std::strcmp(spec->name, kParamStartJobPassword) == 0))
            continue;
        ParamValue v{};
        // A handler's text may be overwritten by its next read, so it becomes an object of its own
        // below, before the next handler runs.
        spec->handler(spec, setName.c_str(), kParamRead, &v, 0);
        PSObject o = NullObject;
        switch (spec->type) {
        case kParamInteger:
            o = makeInteger(v.integer);
            break;
        case kParamReal:
            o = makeReal(v.real);
            break;
        case kParamBoolean:
            o = makeBoolean(v.integer != 0);
            break;
        case kParamString:
            stringFromCString(0, v.text ? v.text : "", &o);
            break;
        case kParamName:
            o = literalName(v.text ? v.text : "");
            break;
        default:
            break;
        }
        dictPut(dict, literalName(spec->name), o);
    }
    opStackPush(dict);
}

// ---- Computed values --------------------------------------------------------------------

enum ComputedKey : std::uint32_t {
    // These values travel as the data word of a computed dictionary entry: computedValuesDefine()
    // hands them in, and computedGet() and computedPut() get them back.
    kValueRevision,
    kValueBuildTime,
    kValueProduct,
    kValueJobName,
    kValueWaitTimeout,
    kValueLanguageLevel,
    kValueVersion,
    kValueSerialNumber,
    kValueAppleTalkType,
};

// The AppleTalk type of the LocalTalk set, else of the EtherTalk set.
const char* appleTalkType()
{
    ParamValue v{};
    if (paramType("LocalTalk", "LocalTalkType") == kParamString && paramGet("LocalTalk", "LocalTalkType", &v))
        return v.text ? v.text : "";
    if (paramType("EtherTalk", "EtherTalkType") == kParamString && paramGet("EtherTalk", "EtherTalkType", &v))
        return v.text ? v.text : "";
    // Reached when neither set yields a string. The entry is defined only when at least one of the
    // sets exists, so this counts as an impossible state.
    CantHappenForExport(kFatalParamAppleTalk);
}

constexpr const char* kVersionText = "3010.106";

void readOnlyString(const char* text, bool global, PSObject* out)
{
    // The string is made in global or local memory as asked, and the previous space is put back
    // before an error goes on; otherwise the caller would keep allocating in the wrong one. Access
    // is reduced last, once the string is complete.
    VMSpace* previous = vm.currentSpace;
    vmSelectSpace(global);
    ErrorFrame frame;
    bool failed = frame.protect([&] { stringFromCString(0, text, out); });
    vm.currentSpace = previous;
    if (failed)
        frame.reraise();
    objectSetAccess(*out, int(kAttrAccessRead >> kAttrAccessShift));
}

// A parameter that is missing or of another type answers 0.
std::int32_t systemInteger(const char* name)
{
    ParamValue v{};
    if (paramType("system", name) != kParamInteger || !paramGet("system", name, &v))
        return 0;
    return v.integer;
}

void computedGet(const PSObject&, const PSObject&, PSObject* result, std::uint32_t data)
{
    ParamValue v{};
    // Runs at each lookup, so the dictionaries show the present value. The job's name and wait
    // timeout come straight from the job state, with 40 or an empty text when there is none.
    switch (ComputedKey(data & 0xff)) {
    case kValueRevision:
        *result = makeInteger(systemInteger("Revision"));
        return;
    case kValueBuildTime:
        *result = makeInteger(systemInteger("BuildTime"));
        return;
    case kValueProduct:
        paramGet("internal", "Product", &v);
        readOnlyString(v.text ? v.text : "", true, result);
        return;
    case kValueJobName:
        readOnlyString(jobState && jobState->jobName ? jobState->jobName : "", false, result);
        return;
    case kValueWaitTimeout:
        *result = makeInteger(jobState ? jobState->waitTimeout : 40);
        return;
    case kValueLanguageLevel:
        *result = makeInteger(std::int32_t(vm.languageLevel));
        return;
    case kValueVersion:
        readOnlyString(kVersionText, true, result);
        return;
    case kValueSerialNumber:
        *result = makeInteger(os_serialnumber());
        return;
    case kValueAppleTalkType:
        readOnlyString(appleTalkType(), true, result);
        return;
    }
    *result = NullObject;
}

void computedPut(const PSObject&, const PSObject&, const PSObject& value, std::uint32_t data)
{
    ParamItem item{};
    // Only the wait timeout, the job name and the AppleTalk type can be stored. A value of the
    // wrong type, an unreadable string or any other key is ignored without an error.
    if (data == kValueWaitTimeout && objectType(value) == kTypeInteger) {
        item = ParamItem{"WaitTimeout", {}};
        item.value.integer = objectInt(value);
    } else if (data == kValueJobName && objectType(value) == kTypeString && objectReadable(value)) {
        // The item points into this local text, so the write has to happen inside the branch,
        // before the text goes away.
        std::string text = stringBytes(value);
        item = ParamItem{"JobName", {}};
        item.value.text = text.c_str();
        paramSetOne("user", &item, 1, 0);
        return;
    } else if (data == kValueAppleTalkType && objectType(value) == kTypeString && objectReadable(value)) {
        // Each set takes it under a frame of its own; a refusal is ignored.
        std::string text = stringBytes(value);
        for (const auto& entry : {std::pair{"LocalTalk", "LocalTalkType"}, std::pair{"EtherTalk", "EtherTalkType"}}) {
            const char* set = entry.first;
            ParamItem type{entry.second, {}};
            type.value.text = text.c_str();
            ErrorFrame frame;
            frame.protect([&] { paramSetOne(set, &type, 1, 0); });
        }
        return;
    } else {
        return;
    }
    // Only the wait timeout gets here. The argument is 0, not kParamByOperator, so handlers can
    // tell these writes from those of the operators.
    paramSetOne("user", &item, 1, 0);
}

void computedValuesDefine()
{
    ComputedValueProcs procs;
    procs.get = computedGet;
    procs.put = computedPut;
    // One pair of procedures serves all entries; the data word tells them apart.
    std::uint32_t index = computedProcsRegister(procs);
    PSObject systemdict = vm.sharedRoot->systemdict;
    PSObject statusdict = indexedDictObject(false, kLocalRootStatusdict);
    const std::pair<const char*, ComputedKey> system[] = {
        {"revision", kValueRevision},       {"buildtime", kValueBuildTime}, {"product", kValueProduct},
        {"languagelevel", kValueLanguageLevel}, {"version", kValueVersion}, {"serialnumber", kValueSerialNumber},
    };
    for (const auto& [text, key] : system)
        dictDefineComputed(systemdict, literalName(text), key, index);
    const std::pair<const char*, ComputedKey> status[] = {
        {"revision", kValueRevision}, {"buildtime", kValueBuildTime}, {"product", kValueProduct},
        {"jobname", kValueJobName},   {"waittimeout", kValueWaitTimeout},
    };
    for (const auto& [text, key] : status)
        dictDefineComputed(statusdict, literalName(text), key, index);
    // Matches the rule in appleTalkType(), which treats the absence of both sets as fatal.
    if (paramCount("LocalTalk") >= 0 || paramCount("EtherTalk") >= 0)
        dictDefineComputed(statusdict, literalName("appletalktype"), kValueAppleTalkType, index);
}

// The file devices' check: protected operations need permission.
void fileSystemPermission() { checkSystemPermission(false); }

// Whether the interpreter works as itself: outside any context, inside one
// on its own file work (asInterpreter), or starting an instance (its start
// reads the parameters file, before any job); never for a job.
bool interpreterAtWork() { return !jobState || jobState->permission == 1 || startupPeriod; }

// ---- Persistence ------------------------------------------------------------------------

std::string persistentFile;  // the persistent-parameter file, or empty
ParamInstanceFiles instanceFiles;
constexpr const char* kTemporarySuffix = ".new";
// persistentFileRead() takes no more than this many bytes.
constexpr std::size_t kPersistentFileMax = 65536;
// The names the plain text file carries: writeParamFiles() writes them, and persistentTextParse()
// drops any other name it finds.
const char* const PersistentNames[] = {"MaxFontCache", "MaxHWRenderingBuffer", "MaxScreenStorage", "MaxSourceList",
                                       "MaxStoredScreenCache"};

std::string baseName(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The interpreter's own files (and their temporaries) need system
// permission: a job may not read or replace them where a password guards
// the system parameters.
int ownFileHook(const char* name)
{
    // Only the last part of the path is compared, after the temporary suffix is taken off, so
    // "conf/PSparams.new" is treated like "PSparams". A file of that name in any other directory
    // is covered as well.
    std::string base = baseName(name);
    std::size_t n = std::strlen(kTemporarySuffix);
    if (base.size() > n && base.compare(base.size() - n, n, kTemporarySuffix) == 0)
        base.erase(base.size() - n);
    std::string params = instanceFiles.paramsPath ? baseName(instanceFiles.paramsPath) : "PSparams";
    return base == params || base == "PSeerom" || base == "PScrash" ? 2 : 0;
}

// Runs body with the protected operations allowed (the interpreter's own
// file work); true when it raised.
template <typename Body>
bool asInterpreter(Body&& body)
{
    // The job's permission is saved and put back whether or not the body raised, so calls can be
    // nested. The error itself ends here; callers learn only that there was one.
    std::int32_t saved = jobState ? jobState->permission : 0;
    if (jobState)
        jobState->permission = 1;
    ErrorFrame frame;
    bool failed = frame.protect(body);
    if (jobState)
        jobState->permission = saved;
    return failed;
}

void removeFile(const std::string& path)
{
    asInterpreter([&] {
        const char* rest = nullptr;
        FileSystemDevice* d = deviceResolve(path.c_str(), &rest);
        // A device without a remove procedure leaves the file where it is. Errors are ignored,
        // since callers use this for tidying up.
        if (d && d->procs->remove)
            d->procs->remove(d, rest);
    });
}

// Writes the file whole under a temporary name, then renames it over the
// old one, so that a failed write leaves the old file as it was.
bool writeWhole(const std::string& path, const std::string& text, bool encrypted)
{
    std::string temporary = path + kTemporarySuffix;
    bool written = false;
    bool failed = asInterpreter([&] {
        StreamRecord* s = encrypted ? encryptingFileOpen(temporary.c_str(), kParamsFileKey)
                                    : fileOpenByName(temporary.c_str(), "w");
        if (!s)
            return;
        // A short write, an error flag on the stream or a failing close each stop the rename. The
        // close counts because buffered bytes may reach the device only then.
        int n = streamWriteItems(text.data(), 1, int(text.size()), s);
        bool good = n == int(text.size()) && !(s->flags & kStreamHasError);
        if (s->streamClass->close(s) != 0)
            good = false;
        if (!good)
            return;
        // The two names differ only in the suffix, so the device found for the temporary file
        // serves for both; each is passed without its device part.
        const char* oldRest = nullptr;
        FileSystemDevice* d = deviceResolve(temporary.c_str(), &oldRest);
        const char* newRest = nullptr;
        deviceForName(path.c_str(), &newRest);
        if (!d || !d->procs->rename || !newRest)
            return;
        d->procs->rename(d, oldRest, newRest);
        written = true;
    });
    // Also reached when the rename raised, because written is set after it. The temporary file
    // goes and the old file stays.
    if (failed || !written)
        removeFile(temporary);
    return written && !failed;
}

// A "system" parameter's value as the parameters file writes it; one that
// the set does not have is taken from its persistent copy, else 0.
std::string valueText(const char* name)
{
    ParamValue v{};
    std::int32_t type = paramType("system", name);
    // The visible parameter comes first. When "system" lacks it, as with a name that exists only
    // as "system.MaxFontCache", the shadow entry is read.
    bool have = type != 0 && paramGet("system", name, &v);
    if (!have) {
        std::string shadow = std::string("system.") + name;
        type = paramType(kParamShadowSet, shadow.c_str());
        // A shadow handler that raises counts as having no value, so one such parameter does not
        // stop the whole file from being written.
        ErrorFrame frame;
        have = type != 0 && !frame.protect([&] { paramGet(kParamShadowSet, shadow.c_str(), &v); });
    }
    if (!have)
        return "0";
    switch (type) {
    case kParamInteger:
        // The same least value is applied again here, for a value that did not come through
        // clampValue().
        if (std::strcmp(name, "MaxScreenStorage") == 0 && v.integer < kMaxScreenStorageLeast)
            v.integer = kMaxScreenStorageLeast;
        return std::to_string(v.integer);
    case kParamBoolean:
        return v.integer ? "true" : "false";
    case kParamString:
        // Written as a PostScript string in parentheses, with its special characters escaped so
        // that the interpreter reads back the same text.
        return "(" + postScriptStringEscape(v.text ? v.text : "") + ")";
    default:
        CantHappenForExport(kFatalParamFileType);
    }
}

void filesOnRecordFreed()
{
    // Nothing is written once the factory-reset flag is set, as that would bring back the settings
    // the reset is to wipe.
    if (!haveInstance || !instanceFiles.paramsPath || !instanceFiles.factoryReset || *instanceFiles.factoryReset)
        return;
    ErrorFrame frame;
    // An error while writing is kept here, so that freeing the context can go on.
    frame.protect([&] { writeParamFiles(instanceFiles.paramsPath, instanceFiles.factoryReset); });
}

void persistentFileRead()
{
    std::string text;
    bool failed = asInterpreter([&] {
        StreamRecord* s = fileOpenByName(persistentFile.c_str(), "r");
        char chunk[256];
        for (;;) {
            int n = s->streamClass->readItems(chunk, 1, sizeof chunk, s);
            // Stops at the end of the file or at an error. A piece that would pass the limit is
            // left out whole.
            if (n <= 0 || text.size() + std::size_t(n) > kPersistentFileMax)
                break;
            text.append(chunk, std::size_t(n));
        }
        s->streamClass->close(s);
    });
    if (failed)
        return;
    for (const auto& [name, value] : persistentTextParse(text)) {
        std::string shadow = "system." + name;
        ParamItem item{shadow.c_str(), {}};
        item.value.integer = value;
        // Each value is set under its own frame, so one that is refused does not keep the rest
        // from being applied. The shadow handlers apply their clamps, and during start-up the
        // writes do not mark the record as changed.
        ErrorFrame frame;
        frame.protect([&] { paramSetOne(kParamShadowSet, &item, 1, 0); });
    }
}

bool asciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

} // namespace

// ---- Interface ----------------------------------------------------------------------------

std::vector<std::pair<std::string, std::int32_t>> persistentTextParse(const std::string& text)
{
    // Reads pairs of name and number until one is malformed and keeps those before it.
    // "MaxFontCache 300000 Foo 12 MaxSourceList x" gives just MaxFontCache with 300000: Foo is not
    // a known name, and the last pair has no number.
    std::vector<std::pair<std::string, std::int32_t>> values;
    std::size_t at = 0, n = text.size();
    auto skipSpace = [&] {
        while (at < n && asciiSpace(text[at]))
            ++at;
    };
    for (;;) {
        // A name of up to 256 characters, then a decimal integer.
        skipSpace();
        std::size_t nameStart = at;
        while (at < n && !asciiSpace(text[at]) && text[at] != '\0' && at - nameStart < 256)
            ++at;
        // An empty name means the end of the text or a NUL character.
        if (at == nameStart)
            break;
        std::string name = text.substr(nameStart, at - nameStart);
        skipSpace();
        bool negative = at < n && text[at] == '-';
        if (at < n && (text[at] == '-' || text[at] == '+'))
            ++at;
        if (at >= n || text[at] < '0' || text[at] > '9')
            break;
        std::int64_t magnitude = 0;
        // Held at 2^31 after every digit, so a number of any length cannot overflow the 64-bit
        // word. All the digits are still consumed, so the next name is found correctly.
        for (; at < n && text[at] >= '0' && text[at] <= '9'; ++at)
            magnitude = std::min<std::int64_t>(magnitude * 10 + (text[at] - '0'), std::int64_t(1) << 31);
        // The negative limit is -2147483648 and the positive one 2147483647, so the later
        // conversion to 32 bits loses nothing.
        std::int64_t value = negative ? -magnitude : std::min<std::int64_t>(magnitude, INT32_MAX);
        if (name == "MaxScreenStorage" && value < kMaxScreenStorageLeast)
            value = kMaxScreenStorageLeast;
        // A name that occurs twice is added twice; applied in order, the later value wins.
        for (const char* known : PersistentNames)
            if (name == known)
                values.emplace_back(name, std::int32_t(value));
    }
    return values;
}

PersistentParamRecord* paramRecord()
{
    // Never null: without a context the template answers. The result depends on the current
    // context, so it should be fetched again after a switch and not kept.
    return contextDataCurrent() && contextRecord ? static_cast<PersistentParamRecord*>(contextRecord)
                                                 : &templateRecord;
}

PersistentParamRecord* paramTemplate() { return &templateRecord; }

void paramInstanceSet(const ParamInstance* instance)
{
    // A null instance clears the copy, so no old procedure or name stays in use after the instance
    // is gone.
    haveInstance = instance != nullptr;
    instanceCopy = instance ? *instance : ParamInstance{};
}

void paramStartupSet(bool on) { startupPeriod = on; }
bool paramStartup() { return startupPeriod; }

void paramPasswordsClear()
{
    systemPassword[0] = 0;
    startJobPassword[0] = 0;
}

void paramRefusalWaitSet(std::int32_t ms) { refusalWaitMs = ms; }

void paramModuleInit(const char* persistentPath)
{
    // Everything static is set back first, so a second interpreter instance starts from the same
    // state as the first.
    templateRecord = PersistentParamRecord{};
    templateRecord.validNV = 1;
    screenItemTemplate = 262144;
    // Without a context record, the defaults written by the registrations below go into the
    // template.
    contextRecord = nullptr;
    contextScreenItem = nullptr;
    systemJobTimeout = 0;
    systemWaitTimeout = 40;
    systemFatalErrorAddress = 0;
    paramPasswordsClear();
    startupPeriod = true;
    paramShadowRegister(ShadowTable, 1);
    paramRegister("system", 0, SystemTable, nullptr);
    paramRegister("internal", 0, InternalTable, nullptr);
    // The registry keeps the pointer to a set's name, not a copy; string literals last long enough
    // for that.
    for (const char* set : {"RODA", "RODA_NV", "RODA_Pending"})
        paramRegister(set, 0, ChannelTable, nullptr);
    paramRegister("system", 0, SystemJobTimeoutTable, nullptr);
    paramRegister("user", 0, UserJobTimeoutTable, nullptr);
    // The parameter files are the interpreter's own: from the first
    // reading on it reaches them, and no job does.
    fileSystemInterpreterAtWork = interpreterAtWork;
    persistentFile = persistentPath ? persistentPath : "";
    // Read last, so the values in the file replace the defaults written above.
    if (!persistentFile.empty())
        persistentFileRead();
}

void paramInstanceFilesSet(const ParamInstanceFiles& files) { instanceFiles = files; }

std::string paramFileText()
{
    // Builds a PostScript dictionary followed by setsystemparams, so running the file sets the
    // parameters again. The shadow entries follow the visible ones.
    static const char* const SystemNames[] = {"CurInputDevice", "CurOutputDevice", "DoStartPage", "FactoryDefaults",
                                              "PageCount", "PrinterName", "RamSize", "Revision", "StartupMode",
                                              "ValidNV"};
    std::string text = "<<\n";
    for (const char* name : SystemNames)
        text += std::string("  /") + name + " " + valueText(name) + "\n";
    for (int i = 0; ShadowTable[i].name; ++i) {
        const char* name = ShadowTable[i].name;
        // The line carries the full shadow name, but the value is looked up without "system.", so
        // the visible parameter is preferred: "system.WaitTimeout" is written with the visible
        // WaitTimeout, and the shadow's value serves only when there is none.
        if (std::strncmp(name, "system.", 7) == 0)
            text += std::string("  /") + name + " " + valueText(name + 7) + "\n";
    }
    return text + ">> setsystemparams\n";
}

int writeParamFiles(const char* paramsPath, bool* factoryReset)
{
    if (!contextDataCurrent() || !contextRecord || !paramsPath)
        return 0;
    PersistentParamRecord& r = record();
    // An unchanged record counts as success, and no file is touched.
    if (!r.changed)
        return 1;
    // Both words are set before the text is built, because the file has to say that it is valid
    // and must not ask for a factory reset again. If the write fails, the request for factory
    // defaults is put back and the record is marked as not valid.
    std::int32_t factory = r.factoryDefaults;
    r.validNV = 1;
    r.factoryDefaults = 0;
    if (!writeWhole(paramsPath, paramFileText(), true)) {
        r.validNV = 0;
        r.factoryDefaults = factory;
        return 0;
    }
    // Tells the caller whether the record had asked for factory defaults, which has just been
    // cleared in it.
    if (factoryReset)
        *factoryReset = factory != 0;
    // The plain file is secondary: whether it could be written does not change the result.
    if (!persistentFile.empty()) {
        std::string lines;
        for (const char* name : PersistentNames)
            lines += std::string(name) + " " + valueText(name) + "\n";
        writeWhole(persistentFile, lines, false);
    }
    return 1;
}

void paramFilesFactoryReset(const char* paramsPath)
{
    // The page count is the one setting that survives. The other parameters are missing from the
    // new file and so take their defaults at the next start.
    if (paramsPath)
        writeWhole(paramsPath, "<<\n  /PageCount " + std::to_string(pageCountGet()) + "\n>> setsystemparams\n", true);
    if (!persistentFile.empty())
        removeFile(persistentFile);
}

void pageCountAdd(std::int32_t n)
{
    PersistentParamRecord& r = record();
    r.pageCount += n;
    // Marked directly, so a counted page is saved even if it came during start-up, when
    // afterWrite() would not mark the record.
    r.changed = 1;
    if (haveInstance && instanceFiles.pageNumber)
        *instanceFiles.pageNumber += n;
}

bool encryptedFileWrite(const std::string& path, const std::string& bytes) { return writeWhole(path, bytes, true); }

std::int32_t pageCountGet() { return record().pageCount; }

// Uses the same key as writeWhole() does for encrypted files.
void rodaexecOp() { eexecBegin(kParamsFileKey, true); }

void paramPackageInit(int stage)
{
    if (stage == 0) {
        // Without the interpreter's tables (a boot outside the programming
        // interface) they are registered here.
        if (paramType("system", "StartupMode") == 0)
            paramModuleInit(nullptr);
        // The record also asks for the freeing event, since the files are written then.
        // MaxScreenItem needs only the creation event, to receive its start value.
        contextDataRegister(&contextRecord, sizeof(PersistentParamRecord), recordEvent,
                            1u << kCtxEventCreated | 1u << kCtxEventFreeing);
        contextDataRegister(&contextScreenItem, sizeof(std::int32_t), screenItemEvent, 1u << kCtxEventCreated);
        startupPeriod = true;
        paramRegister("system", 0, SystemModuleTable, nullptr);
        paramRegister("user", 0, UserModuleTable, nullptr);
        fileSystemPermissionCheck = fileSystemPermission;
        fileNameHookAdd(ownFileHook);
        // A new interpreter memory: the paged buffers' page client goes
        // with the old one.
        pagedBufferReset(0);
        return;
    }
    // The operators are registered while internaldict is the current dictionary, so they are
    // defined there and not in systemdict.
    if (stage == 1) {
        dictStackBegin(indexedDictObject(true, kGlobalRootInternaldict));
        registerOperator("paramsforall", paramsforallOp);
        registerOperator("endinitialization", endinitializationOp);
        registerOperator("rodaexec", rodaexecOp);
        dictStackEnd();
        return;
    }
    // The last stage needs statusdict and systemdict to exist, because it defines an operator and
    // the computed values in them.
    if (stage != 2)
        return;
    PSObject statusdict = indexedDictObject(false, kLocalRootStatusdict);
    dictStackBegin(statusdict);
    registerOperator("checkpassword", checkpasswordOp);
    dictStackEnd();
    computedValuesDefine();
}

bool passwordMatches(const char* parameter, const PSObject& password)
{
    // The candidate is turned into text first, so a wrong type or an unreadable string raises even
    // when no password is set.
    std::string candidate;
    switch (objectType(password)) {
    case kTypeInteger:
        candidate = std::to_string(objectInt(password));
        break;
    case kTypeString:
        if (!objectReadable(password))
            raiseInvalidAccessAlways();
        candidate = stringBytes(password);
        break;
    default:
        raiseTypeCheck();
    }
    ParamValue stored{};
    // A parameter that is missing or empty means there is no password, and then any candidate
    // matches.
    if (!paramGet("system", parameter, &stored) || !stored.text || !stored.text[0])
        return true;
    // passwordHandler() accepts no text longer than this, so a longer candidate cannot be right
    // and the costly derivation is skipped.
    if (candidate.size() > kPasswordMax)
        return false;
    return passwordCheck(stored.text, reinterpret_cast<const std::uint8_t*>(candidate.data()), candidate.size());
}

void checkSystemPermission(bool strict)
{
    // Permission 1 passes and 2 is refused; so is everything else under strict. Otherwise the
    // refusal needs two things: a system password that is set and a context that belongs to the
    // job server.
    std::int32_t permission = jobState ? jobState->permission : 0;
    if (permission == 1)
        return;
    if (permission == 2 || strict)
        raiseInvalidAccessAlways();
    if (!systemPassword[0] || !vm.context || !(vm.context->flags & kVMContextJobServer))
        return;
    raiseInvalidAccessAlways();
}

void setsystemparamsOp() { setParams(SetKind::System); }
void setuserparamsOp() { setParams(SetKind::User); }
void setdevparamsOp() { setParams(SetKind::Device); }
void currentsystemparamsOp() { currentParams("system"); }
void currentuserparamsOp() { currentParams("user"); }

void currentdevparamsOp()
{
    PSObject device;
    opStackPopString(&device);
    std::string set;
    ErrorFrame frame;
    // If the name is refused, the device string goes back on the stack before the error is raised
    // again.
    if (frame.protect([&] { set = deviceSetName(device); })) {
        opStackPush(device);
        frame.reraise();
    }
    currentParams(set);
}

void setpermissionOp()
{
    std::int32_t v = opStackPopInt();
    // Without a job state the operand is popped and nothing else happens.
    if (jobState)
        jobState->permission = v;
}

void currentpermissionOp() { opStackPushInt(jobState ? jobState->permission : 0); }

void paramsforallOp()
{
    // The names are gathered first because the registry holds the parameter lock during its walk;
    // percentNamesForAll() then runs with the lock free. The interpreter's own sets are left out,
    // as they are no devices.
    std::vector<std::string> sets;
    paramSetsForAll([](const char* name, std::intptr_t, std::intptr_t data) {
        std::string s = name;
        if (s != "system" && s != "user" && s != "internal" && s != kParamShadowSet)
            reinterpret_cast<std::vector<std::string>*>(data)->push_back(s);
        return 0;
    }, reinterpret_cast<std::intptr_t>(&sets));
    percentNamesForAll(sets);
}

// From here on changes mark the record for saving, PageCount ignores writes, and own file work
// depends on the job's permission again.
void endinitializationOp() { startupPeriod = false; }

void checkpasswordOp()
{
    PSObject candidate;
    // The operand is read without being popped, so an error about its type leaves it on the stack.
    opStackTop(&candidate);
    // Either password will do. If one of them is not set, any candidate matches it and the answer
    // is true.
    bool ok = passwordMatches(kParamSystemParamsPassword, candidate) ||
              passwordMatches(kParamStartJobPassword, candidate);
    opStackDrop();
    // A wrong password waits like refuse() does, but the operator then answers false instead of
    // raising.
    if (!ok && refusalWaitMs > 0)
        clockSleep(refusalWaitMs);
    opStackPushBool(ok);
}
