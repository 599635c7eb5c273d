/*
 * Carries PostScript errors from the failing code to the innermost protecting frame, and stops the
 * task when no recovery is possible. A named error is first stored by errorRecord; raisePSError
 * then takes the head frame off the chain and throws to it, and codeToErrorName turns a frame's
 * code back into a name. Diagnostic text is filtered by a category mask and goes to the installed
 * writer, between two bracket hooks if these are set. Fatal reports use that same output path,
 * then end in kernelFatal and do not return, so code after them relies on the checked condition.
 */
#include "interp/error/error.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "interp/os/osLayer.h"
#include "platform/kernel.h"

PSObject ErrorNameTable[kErrorNameCount];

namespace {

ErrorRecordHooks recordHooks;
// Holds the recorded name while no hook supplies a slot. A name stored here is not carried over
// when a hook later starts to supply one.
PSObject recordedNameFallback = NullObject;

FatalAddressHook fatalAddressHook = nullptr;
AbortHook abortHook = nullptr;
StackWalkHook stackWalkHook = nullptr;

// Recursion counters: a report that fails inside itself does not report
// again.  Each counts for the task that began its report: one that stopped
// inside it (its host's hook suspended it there) leaves a count that
// another task's report starts afresh.
int fatalReportDepth = 0;
// The two kinds of fatal report count separately, so a CantHappenForExport raised while
// cantHappenMessage is writing still gets its own full report; only a second report of the same
// kind is cut short.
int tracedReportDepth = 0;
TaskId fatalReportTask = 0;
TaskId tracedReportTask = 0;

// Counts the calling task's report in: the depth before it.
int reportEnter(int& depth, TaskId& task)
{
    TaskId self = taskIdSelf();
    // A count left by another task says nothing about this one. If task A stopped at depth 1 and
    // task B reports, the depth is reset and B gets 0, a first report; a second entry by B gets 1.
    if (task != self)
        depth = 0;
    task = self;
    return depth++;
}

// The first word of the task data area is the head of the frame chain. The result is null when
// there is no such area, and callers must test for that before looking at the head itself.
ErrorFrame** chainHead()
{
    void** area = os_TaskDataArea();
    return reinterpret_cast<ErrorFrame**>(area);
}

PSObject* recordedSlot()
{
    if (recordHooks.recordedNameSlot) {
        if (PSObject* slot = recordHooks.recordedNameSlot())
            return slot;
    }
    return &recordedNameFallback;
}

// Both objects must be names before their values count, so a table entry still holding NullObject
// matches nothing.
bool sameName(const PSObject& a, const PSObject& b)
{
    return objectType(a) == kTypeName && objectType(b) == kTypeName && a.value == b.value;
}

} // namespace

// ---- Frames ----------------------------------------------------------------------

ErrorFrame::~ErrorFrame()
{
    if (linked_)
        unlink();
}

// Pushes the frame on the chain and clears what an earlier error left in it, so a frame can be
// linked again after use.
void ErrorFrame::link()
{
    ErrorFrame** head = chainHead();
    if (!head)
        CantHappenForExport(kFatalNoErrorFrame);
    previous_ = *head;
    *head = this;
    linked_ = true;
    code_ = 0;
    hasObject_ = false;
    object_ = NullObject;
}

// Puts previous_ back as the head without searching the chain, so frames must be unlinked
// innermost first. A second call does nothing, which lets the destructor run after an explicit
// unlink or after a raise.
void ErrorFrame::unlink()
{
    if (!linked_)
        return;
    if (ErrorFrame** head = chainHead())
        *head = previous_;
    linked_ = false;
}

// Passes the caught error outwards. The raise that filled this frame has already taken it off the
// chain, so the throw goes to the next enclosing frame.
void ErrorFrame::reraise() const
{
    raisePSError(code_, object());
}

ErrorFrame* errorFrameHead()
{
    ErrorFrame** head = chainHead();
    return head ? *head : nullptr;
}

// Raising with no frame linked is fatal, since nothing could catch the throw. The object is copied
// into the frame, so the caller's pointer need not outlive the unwinding.
void raisePSError(std::int32_t code, const PSObject* object)
{
    ErrorFrame** head = chainHead();
    ErrorFrame* frame = head ? *head : nullptr;
    if (!frame)
        CantHappenForExport(kFatalNoErrorFrame);
    frame->code_ = code;
    frame->hasObject_ = object != nullptr;
    frame->object_ = object ? *object : NullObject;
    // The frame leaves the chain before the throw, so an error raised by its handler or by a
    // destructor on the way goes to the frame outside it. Clearing linked_ keeps the frame's
    // destructor from popping the chain again.
    frame->linked_ = false;
    *head = frame->previous_;
    throw ErrorUnwind{frame};
}

// Codes in the table's range become a name and are returned as kErrCodeRecorded: 515 gives index
// 515 - 512 = 3, limitcheck. For kErrCodeRecorded itself the name comes from the recorded slot.
// Any other code is returned unchanged and *out is not written, so callers must check the result
// before using it.
std::int32_t codeToErrorName(std::int32_t code, PSObject* out)
{
    static constexpr int kByCode[] = {
        kErrNameInvalidAccess,     // 512
        kErrNameInvalidFileAccess, // 513
        kErrNameIoError,           // 514
        kErrNameLimitCheck,        // 515
        kErrNameRangeCheck,        // 516
        kErrNameUndefined,         // 517
        kErrNameUndefinedFilename, // 518
        kErrNameUndefinedResult,   // 519
        kErrNameInvalidId,         // 520
        kErrNameConfigurationError // 521
    };
    if (code >= kErrCodeInvalidAccess && code <= kErrCodeConfigurationError) {
        *out = ErrorNameTable[kByCode[code - kErrCodeInvalidAccess]];
        return kErrCodeRecorded;
    }
    if (code == kErrCodeRecorded) {
        *out = *recordedSlot();
        return kErrCodeRecorded;
    }
    return code;
}

// ---- Recording -------------------------------------------------------------------

void errorNameTableSet(const PSObject* names, int count)
{
    for (int i = 0; i < kErrorNameCount; ++i)
        ErrorNameTable[i] = (names && i < count) ? names[i] : NullObject;
}

void errorRecordHooksSet(const ErrorRecordHooks& hooks) { recordHooks = hooks; }

PSObject recordedErrorName() { return *recordedSlot(); }

// Updates $error through the hooks when they allow it, then records the name in every case. The
// name is stored last: the exemption test needs the previous name, and an error during the update
// may have recorded its own name, which this one must replace.
void errorRecord(const PSObject& name, const PSObject* key, const PSObject* value)
{
    const ErrorRecordHooks& h = recordHooks;
    // A pending code means an update of $error is already under way. An error raised inside that
    // update therefore only records its name and does not start the update again.
    bool pending = h.pendingCode && h.pendingCode() != 0;
    if (!pending && h.errorDictFound && h.errorInfoStore && h.errorDictFound()) {
        bool exempt = false;
        if (sameName(name, ErrorNameTable[kErrNameIoError]) && h.systemName) {
            const PSObject* n = h.systemName(kSysNameIoErrorExempt);
            // An ioerror leaves $error as it is when the name recorded before it is the exempt
            // system name.
            exempt = n && sameName(*recordedSlot(), *n);
        }
        if (!exempt) {
            if (h.setPendingCode)
                h.setPendingCode(kErrCodeRecorded);
            ErrorFrame frame;
            // Whatever goes wrong while $error is updated (a VMerror for the
            // information array, say) is swallowed: the name is still recorded.
            frame.protect([&] {
                PSObject k = NullObject;
                PSObject v = NullObject;
                // Without a key the job's own error information is asked for, and both objects
                // stay null if no hook provides it. With a key, a missing value is stored as null.
                if (!key) {
                    if (h.jobErrorInfo)
                        h.jobErrorInfo(&k, &v);
                } else {
                    k = *key;
                    v = value ? *value : NullObject;
                }
                h.errorInfoStore(k, v);
            });
            if (h.setPendingCode)
                h.setPendingCode(0);
        }
    }
    *recordedSlot() = name;
}

void raiseErrorName(const PSObject& name)
{
    errorRecord(name, nullptr, nullptr);
    raisePSError(kErrCodeRecorded, nullptr);
}

void raiseErrorWithMessage(const PSObject& name, const PSObject& key, const PSObject& value)
{
    errorRecord(name, &key, &value);
    raisePSError(kErrCodeRecorded, nullptr);
}

// An index outside the table is a program fault, not a PostScript error, so it ends in a fatal
// report. Id 0 makes that report show the caller's address if the stack walk finds one.
void raiseErrorIndex(int index)
{
    if (index < 0 || index >= kErrorNameCount)
        CantHappenForExport(0);
    PSObject name = ErrorNameTable[index];
    raiseErrorName(name);
}

void raiseConfigurationError() { raiseErrorIndex(kErrNameConfigurationError); }
void raiseInvalidAccessAlways() { raiseErrorIndex(kErrNameInvalidAccess); }
// Returns normally while the superexec depth is above zero, so callers must be ready to carry on
// with the access. raiseInvalidAccessAlways raises regardless of that depth.
void raiseInvalidAccess()
{
    if (recordHooks.superexecDepth && recordHooks.superexecDepth() > 0)
        return;
    raiseErrorIndex(kErrNameInvalidAccess);
}
void raiseInvalidFont() { raiseErrorIndex(kErrNameInvalidFont); }
void raiseLimitCheck() { raiseErrorIndex(kErrNameLimitCheck); }
void raiseNoCurrentPoint() { raiseErrorIndex(kErrNameNoCurrentPoint); }
void raiseRangeCheck() { raiseErrorIndex(kErrNameRangeCheck); }
void raiseTypeCheck() { raiseErrorIndex(kErrNameTypeCheck); }
void raiseUndefined() { raiseErrorIndex(kErrNameUndefined); }
void raiseUndefinedFilename() { raiseErrorIndex(kErrNameUndefinedFilename); }
void raiseUndefinedResult() { raiseErrorIndex(kErrNameUndefinedResult); }
void raiseVMError() { raiseErrorIndex(kErrNameVMError); }

// ---- Message writer -------------------------------------------------------------------

std::uint32_t messageMask = 0;

namespace {

enum class WriteMode { None, Plain, Bracketed };

bool messageTouched = false;
MessageStringWriter stringWriter = nullptr;
MessageCharWriter charWriter = nullptr;
// Derived from the writers and beforeHook; chooseWriteMode must run after either changes, or
// output keeps following the old setup.
WriteMode writeMode = WriteMode::None;
MessageBracketHook beforeHook = nullptr;
MessageAfterHook afterHook = nullptr;

// Turns on the two lowest categories at the first use of the writer. The entry points call it
// before they touch a mask, so a category disabled by the very first call is not switched on again
// by these defaults.
void messageTouch()
{
    if (!messageTouched) {
        messageTouched = true;
        messageMask |= 1u | 2u;
    }
}

void plainWrite(const char* text)
{
    if (stringWriter) {
        stringWriter(text);
    } else if (charWriter) {
        for (const char* p = text; *p; ++p)
            charWriter(static_cast<unsigned char>(*p));
    }
}

void writeText(const char* text)
{
    switch (writeMode) {
    case WriteMode::None:
        return;
    case WriteMode::Plain:
        plainWrite(text);
        return;
    case WriteMode::Bracketed:
        beforeHook(text);
        plainWrite(text);
        // Checked again here because beforeHook or the writer may have replaced the hooks since
        // the mode was chosen.
        if (!afterHook)
            CantHappenForExport(kFatalBracketAfterGone);
        afterHook(kBracketAfterCode);
        return;
    }
}

void chooseWriteMode()
{
    if (!stringWriter && !charWriter)
        writeMode = WriteMode::None;
    else
        writeMode = beforeHook ? WriteMode::Bracketed : WriteMode::Plain;
}

// The buffer must hold kMessageBufferSize bytes. vsnprintf returns the length the full text would
// have had, so for cut text the result is limited to kMessageBufferSize - 1, the characters really
// stored. A formatting failure gives an empty string and 0.
int formatInto(char* buffer, const char* format, va_list args)
{
    int n = std::vsnprintf(buffer, kMessageBufferSize, format, args);
    if (n < 0) {
        buffer[0] = '\0';
        return 0;
    }
    return n < kMessageBufferSize ? n : kMessageBufferSize - 1;
}

} // namespace

void messageCategoriesEnable(std::uint32_t* mask, std::uint32_t bits)
{
    messageTouch();
    *mask |= bits;
}

void messageCategoriesDisable(std::uint32_t* mask, std::uint32_t bits)
{
    messageTouch();
    *mask &= ~bits;
}

void messageWrite(std::uint32_t* mask, std::uint32_t bits, const char* text)
{
    messageTouch();
    if ((*mask & bits) != 0)
        writeText(text);
}

void messageWriteFormatted(std::uint32_t* mask, std::uint32_t bits, const char* format, ...)
{
    messageTouch();
    if ((*mask & bits) == 0 || writeMode == WriteMode::None)
        return;
    char buffer[kMessageBufferSize];
    va_list args;
    va_start(args, format);
    formatInto(buffer, format, args);
    va_end(args);
    writeText(buffer);
}

// Splits text that could exceed the format buffer. A text of two and a half pieces gives three
// writes, the last one shortened by std::min; an empty text writes nothing. Each piece is passed
// through "%s" so that percent signs in it are not read as conversions.
void messageWriteLong(std::uint32_t* mask, std::uint32_t bits, const char* text)
{
    messageTouch();
    std::size_t len = std::strlen(text);
    for (std::size_t at = 0; at < len; at += kMessageLongPiece) {
        std::string piece(text + at, std::min<std::size_t>(kMessageLongPiece, len - at));
        messageWriteFormatted(mask, bits, "%s", piece.c_str());
    }
}

int messageFormat(char* buffer, const char* format, ...)
{
    messageTouch();
    va_list args;
    va_start(args, format);
    int n = formatInto(buffer, format, args);
    va_end(args);
    return n;
}

void messageWriterSet(MessageStringWriter sw, MessageCharWriter cw)
{
    messageTouch();
    stringWriter = sw;
    // The string writer takes precedence, so a character writer given along with it is dropped.
    charWriter = sw ? nullptr : cw;
    chooseWriteMode();
}

void messageBracketSet(MessageBracketHook before, MessageAfterHook after)
{
    messageTouch();
    if (before && !after)
        CantHappenForExport(kFatalBracketWithoutAfter);
    beforeHook = before;
    afterHook = after;
    chooseWriteMode();
}

// ---- Fatal reports -------------------------------------------------------------------------

void fatalEntryHook() {}

void fatalAddressHookSet(FatalAddressHook hook) { fatalAddressHook = hook; }
void abortHookSet(AbortHook hook) { abortHook = hook; }
void stackWalkHookSet(StackWalkHook hook) { stackWalkHook = hook; }

namespace {

// The end of every fatal report: the host's abort hook, then the task stops
// for good through the kernel's fatal hook.  A fatal report never returns to
// the code that found the impossible state.  The task that stops never goes
// on with the report, so the recursion counter starts afresh for the next.
[[noreturn]] void fatalFinish(int& depth, const std::string& reason)
{
    if (abortHook)
        abortHook();
    depth = 0;
    // The loop keeps the promise not to return even if kernelFatal comes back.
    for (;;)
        kernelFatal(reason);
}

} // namespace

void CantHappenForExport(std::uint32_t id)
{
    fatalEntryHook();
    messageTouch();
    char line[kMessageBufferSize];
    // A fatal error met while reporting one, such as a missing after hook in writeText, skips the
    // hooks and the message output, which may be what failed, and goes straight to the end.
    if (reportEnter(fatalReportDepth, fatalReportTask) != 0) {
        std::snprintf(line, sizeof line, "Fatal System Error ID = 0x%x (during a fatal report)", id);
        fatalFinish(fatalReportDepth, line);
    }
    std::uintptr_t address = 0;
    if (stackWalkHook) {
        std::uintptr_t buffer[2] = {0, 0};
        stackWalkHook(buffer, 1, 1);
        address = buffer[0];
    }
    if (fatalAddressHook)
        fatalAddressHook(id != 0 ? id : address);
    if (id != 0)
        std::snprintf(line, sizeof line, "Fatal System Error ID = 0x%x\n", id);
    else if (address != 0)
        std::snprintf(line, sizeof line, "Fatal System Error at 0x%lx\n", static_cast<unsigned long>(address));
    else
        std::snprintf(line, sizeof line, "Fatal System Error at Unknown Address\n");
    // The text may be masked out or have no writer; the reason handed to kernelFatal below still
    // carries it, without the line end.
    messageWrite(&messageMask, kMessageCategoryFatal, line);
    std::string reason(line);
    if (!reason.empty() && reason.back() == '\n')
        reason.pop_back();
    fatalFinish(fatalReportDepth, reason);
}

void internalErrorReport(std::uint32_t id) { CantHappenForExport(id); }

void cantHappenMessage(const char* file, int line, std::uint32_t id, const char* format, ...)
{
    fatalEntryHook();
    messageTouch();
    char message[kMessageBufferSize];
    va_list args;
    va_start(args, format);
    formatInto(message, format, args);
    va_end(args);

    char head[1024];
    // The precisions cap the message at 256 characters and the file name at 200, so the head fits
    // its buffer. It is built before the recursion check because a nested report passes it on as
    // its reason.
    std::snprintf(head, sizeof head, "CantHappenMsg Abort with ErrID 0x%x\n>>%.256s\n>>in %.200s at line %d", id,
                  message, file ? file : "", line);

    if (reportEnter(tracedReportDepth, tracedReportTask) != 0)
        fatalFinish(tracedReportDepth, head);

    constexpr int kMaxAddresses = 15;
    std::uintptr_t addresses[kMaxAddresses + 1] = {};
    if (stackWalkHook)
        stackWalkHook(addresses, kMaxAddresses, 1);
    // The extra last element stays zero, so the list is terminated even when the walk fills all 15
    // places.
    addresses[kMaxAddresses] = 0;
    if (fatalAddressHook)
        fatalAddressHook(id != 0 ? id : addresses[0]);

    std::string text(head);
    text += "\n>>Called from: ";
    char hex[32];
    if (addresses[0] == 0) {
        text += "Unknown Address";
    } else {
        for (int i = 0; i < kMaxAddresses && addresses[i] != 0; ++i) {
            // Breaks the line after the first seven addresses; the remaining ones, at most eight,
            // follow on the second.
            if (i == 7)
                text += "\n>>    ";
            std::snprintf(hex, sizeof hex, "%lx ", static_cast<unsigned long>(addresses[i]));
            text += hex;
        }
    }
    text += "\n";
    messageWriteLong(&messageMask, kMessageCategoryFatal, text.c_str());
    fatalFinish(tracedReportDepth, head);
}
