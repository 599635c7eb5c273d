// Errors inside the interpreter: error frames, raising, the error names and
// the fatal report of impossible internal states.
//
// An error never travels as a return code.  The procedure that finds it
// raises it, and control unwinds (by C++ exception) to the nearest error
// frame of the calling interpreter thread.  The chain head is the thread's
// own data word (os_TaskDataArea), so every interpreter thread has its own
// chain.
//
// The protected-region pattern:
//
//     ErrorFrame frame;
//     if (frame.protect([&] { ...work that may raise... })) {
//         // raised: frame.code() and frame.object() tell what
//         closeWhatIOpened();
//         frame.reraise();            // same code and object, next frame
//     }
//
// The frame is on the chain exactly while protect runs its body, so the
// chain always matches the regions that are really active.  A raise unwinds
// through ordinary C++ frames, so nothing between a raise and its frame may
// be noexcept (destructors included): raise from plain code only.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "interp/error/errorNames.h"
#include "interp/objects/object.h"

// ---- Codes -----------------------------------------------------------------------

constexpr std::int32_t kErrCodeRecorded = -2;      // the recorded error name is the error
constexpr std::int32_t kErrCodeStackOverflow = -3; // the job state names the stack
constexpr std::int32_t kErrCodeInvalidAccess = 512;
constexpr std::int32_t kErrCodeInvalidFileAccess = 513;
constexpr std::int32_t kErrCodeIoError = 514;
constexpr std::int32_t kErrCodeLimitCheck = 515;
constexpr std::int32_t kErrCodeRangeCheck = 516;
constexpr std::int32_t kErrCodeUndefined = 517;
constexpr std::int32_t kErrCodeUndefinedFilename = 518;
constexpr std::int32_t kErrCodeUndefinedResult = 519;
constexpr std::int32_t kErrCodeInvalidId = 520;
constexpr std::int32_t kErrCodeConfigurationError = 521;

// Fatal ids of this module.
constexpr std::uint32_t kFatalNoErrorFrame = 0x23000001u;
constexpr std::uint32_t kFatalBracketWithoutAfter = 0x27000001u;
constexpr std::uint32_t kFatalBracketAfterGone = 0x27000002u;
constexpr std::uint32_t kBracketAfterCode = 0x27000000u;

// ---- Frames ------------------------------------------------------------------------

class ErrorFrame;

// Stores the code and the object (copied) in the innermost frame, unlinks it
// and unwinds to it.  With no frame: the fatal report 0x23000001.
[[noreturn]] void raisePSError(std::int32_t code, const PSObject* object = nullptr);

// What unwinds from a raise to its frame.  Deliberately no std::exception,
// so that nothing but an error frame catches it by accident.
struct ErrorUnwind {
    ErrorFrame* target;
};

class ErrorFrame {
public:
    ErrorFrame() = default;
    ~ErrorFrame();
    ErrorFrame(const ErrorFrame&) = delete;
    ErrorFrame& operator=(const ErrorFrame&) = delete;

    // Runs body under this frame.  Answers false when body ended normally
    // (the frame is then off the chain) and true when an error unwound to
    // this frame (code() and object() describe it).
    template <typename Body>
    bool protect(Body&& body)
    {
        link();
        try {
            body();
        } catch (const ErrorUnwind& u) {
            if (u.target != this) {
                unlink();
                throw;
            }
            return true;
        } catch (...) {
            unlink();
            throw;
        }
        unlink();
        return false;
    }

    std::int32_t code() const { return code_; }
    // The offending object given with the raise, or null.
    const PSObject* object() const { return hasObject_ ? &object_ : nullptr; }

    // Raises what reached this frame again, to the enclosing frame.
    [[noreturn]] void reraise() const;

    ErrorFrame* previous() const { return previous_; }

private:
    friend void raisePSError(std::int32_t code, const PSObject* object);
    void link();
    void unlink();

    ErrorFrame* previous_ = nullptr;
    PSObject object_ = NullObject;
    bool hasObject_ = false;
    bool linked_ = false;
    std::int32_t code_ = 0;
};

// The calling thread's innermost frame, or null.
ErrorFrame* errorFrameHead();

// 512..521 store the matching error name and answer -2; -2 copies the
// recorded error name and answers -2; any other code answers itself and
// leaves out untouched.
std::int32_t codeToErrorName(std::int32_t code, PSObject* out);

// ---- Recording and raising by name --------------------------------------------------

// What error recording needs of the execution engine and the VM.  Installed
// by them at start-up; an absent entry means that part does not exist yet.
struct ErrorRecordHooks {
    // The job state's pending code (0: none) and its setter.
    std::int32_t (*pendingCode)() = nullptr;
    void (*setPendingCode)(std::int32_t code) = nullptr;
    // The job state's error-information pair.
    void (*jobErrorInfo)(PSObject* key, PSObject* value) = nullptr;
    // The job state's superexec depth.
    int (*superexecDepth)() = nullptr;
    // Whether the error dictionary is found in systemdict under its name.
    bool (*errorDictFound)() = nullptr;
    // Sets errorinfo in the error dictionary to [key value] (reusing a local,
    // writable two-element array, else a new one in local VM, with the
    // allocation mode put back afterwards even when it raises), or to null
    // when key is null.
    void (*errorInfoStore)(const PSObject& key, const PSObject& value) = nullptr;
    // The current context's recorded-error-name slot; absent: one slot of
    // this module.
    PSObject* (*recordedNameSlot)() = nullptr;
    // An entry of the system name table; absent or out of range: null.
    const PSObject* (*systemName)(int index) = nullptr;
};
void errorRecordHooksSet(const ErrorRecordHooks& hooks);

// The recorded error name of the current context.
PSObject recordedErrorName();

// Records an error before it is raised: updates errorinfo in $error and makes
// name the recorded error name.  An error raised while $error is updated is
// swallowed.
void errorRecord(const PSObject& name, const PSObject* key, const PSObject* value);

[[noreturn]] void raiseErrorName(const PSObject& name);
[[noreturn]] void raiseErrorWithMessage(const PSObject& name, const PSObject& key, const PSObject& value);
[[noreturn]] void raiseErrorIndex(int index);

[[noreturn]] void raiseConfigurationError();
[[noreturn]] void raiseInvalidAccessAlways();
void raiseInvalidAccess(); // returns without raising while superexec runs
[[noreturn]] void raiseInvalidFont();
[[noreturn]] void raiseLimitCheck();
[[noreturn]] void raiseNoCurrentPoint();
[[noreturn]] void raiseRangeCheck();
[[noreturn]] void raiseTypeCheck();
[[noreturn]] void raiseUndefined();
[[noreturn]] void raiseUndefinedFilename();
[[noreturn]] void raiseUndefinedResult();
[[noreturn]] void raiseVMError();

// ---- Impossible states -----------------------------------------------------------------

// Reports an impossible internal state; never returns to its caller.  The
// report goes to the host's fatal-address hook, the message writer and the
// abort hook; then the calling task stops through the kernel's fatal hook.
[[noreturn]] void CantHappenForExport(std::uint32_t id);
// The same, under the name the memory and device code use (ids 0xF100xxxx).
[[noreturn]] void internalErrorReport(std::uint32_t id);
// A formatted impossible-state report with the callers' return addresses.
[[noreturn]] void cantHappenMessage(const char* file, int line, std::uint32_t id, const char* format, ...);

// Called first by every fatal report; does nothing (a place to set a
// breakpoint).
void fatalEntryHook();

using FatalAddressHook = void (*)(std::uintptr_t idOrAddress);
using AbortHook = void (*)();
// Fills buffer with up to count return addresses, skipping skip frames; the
// list ends at the first 0.
using StackWalkHook = void (*)(std::uintptr_t* buffer, int count, int skip);

void fatalAddressHookSet(FatalAddressHook hook);
void abortHookSet(AbortHook hook);
void stackWalkHookSet(StackWalkHook hook);

// ---- Message writer --------------------------------------------------------------------------

constexpr std::uint32_t kMessageCategoryFatal = 1;
constexpr int kMessageBufferSize = 264;
constexpr int kMessageLongPiece = 250;

using MessageStringWriter = void (*)(const char* text);
using MessageCharWriter = void (*)(int c);
using MessageBracketHook = void (*)(const char* text);
using MessageAfterHook = void (*)(std::uint32_t code);

// The mask the fatal reports write under.
extern std::uint32_t messageMask;

void messageCategoriesEnable(std::uint32_t* mask, std::uint32_t bits);
void messageCategoriesDisable(std::uint32_t* mask, std::uint32_t bits);
void messageWrite(std::uint32_t* mask, std::uint32_t bits, const char* text);
void messageWriteFormatted(std::uint32_t* mask, std::uint32_t bits, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void messageWriteLong(std::uint32_t* mask, std::uint32_t bits, const char* text);
int messageFormat(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
void messageWriterSet(MessageStringWriter stringWriter, MessageCharWriter charWriter);
void messageBracketSet(MessageBracketHook before, MessageAfterHook after);
