// The file operators: opening, reading, writing, closing and the standard
// files.
#include "interp/streams/fileOps.h"

#include <cstring>

#include "interp/error/error.h"
#include "interp/exec/engine.h"
#include "interp/exec/opRegister.h"
#include "interp/memory/heap.h"
#include "interp/objects/objectStack.h"
#include "interp/streams/fileObject.h"
#include "interp/streams/fsDevice.h"

namespace {

// Carries out the file operators on the operand stack. An operator pops its operands from the top
// down, checks access, resolves the file object to a stream and calls the stream's class
// procedures. A stale file resolves to the invalid stream, so the operators need no null test.
// After input they call fileStreamCheck, which raises ioerror or closes a file that reached its
// end, while failed writes raise ioerror directly. Operators that work on a string's bytes do so
// inside withStringCounted, so that an error on the way cannot leave the count raised.
[[noreturn]] void raiseCode(std::int32_t code) { raisePSError(code); }

// A file operand that may be read: read access, or the current file.
StreamRecord* popReadableFile(PSObject* f)
{
    opStackPopFile(f);
    // The current file is exempt from the read check, so a program can read data that follows it
    // in its own file.
    if (!objectReadable(*f) && !fileIsCurrentFile(*f))
        raiseCode(kErrCodeInvalidAccess);
    return fileObjectStream(*f);
}

StreamRecord* popWritableFile(PSObject* f)
{
    opStackPopFile(f);
    if (!objectWritable(*f))
        raiseCode(kErrCodeInvalidAccess);
    return fileObjectStream(*f);
}

// Runs body with the string counted as a stack reference of its VM's
// recent range, dropping the count on every way out.
template <typename Body>
void withStringCounted(PSObject string, Body&& body)
{
    // The string has been popped, so the operand stack no longer accounts for it while its bytes
    // are in use. Only strings with the recent mark are counted, and the pop must match the push
    // on the error path as well.
    bool counted = (string.attr & kAttrRecent) != 0;
    if (counted)
        recentPushNoteSlow(string);
    ErrorFrame frame;
    if (frame.protect(body)) {
        if (counted)
            recentPopNoteSlow(string);
        frame.reraise();
    }
    if (counted)
        recentPopNoteSlow(string);
}

// file string: pops the two operands of the read-into-string operators.
StreamRecord* popFileAndTarget(PSObject* f, PSObject* target)
{
    // The string lies above the file, so it is popped first.
    opStackPopString(target);
    StreamRecord* s = popReadableFile(f);
    if (!objectWritable(*target))
        raiseCode(kErrCodeInvalidAccess);
    // With an empty target, 0 bytes read would equal the length and pass for a full string.
    if (objectLength(*target) == 0)
        raiseCode(kErrCodeRangeCheck);
    return s;
}

void pushFilled(const PSObject& target, std::uint32_t n, bool flag)
{
    // The result shares the target's bytes and differs only in length: 3 bytes read into a string
    // of 10 give a string of length 3 over the same start.
    PSObject part = target;
    objectSetLength(part, n);
    opStackPush(part);
    opStackPushBool(flag);
}

void readIntoString(bool hex)
{
    PSObject f, target;
    StreamRecord* s = popFileAndTarget(&f, &target);
    std::uint32_t length = objectLength(target);
    std::int32_t n = 0;
    withStringCounted(target, [&] {
        std::uint8_t* bytes = arenaAt<std::uint8_t>(target.value);
        if (hex)
            n = streamReadHex(s, bytes, std::int32_t(length), false);
        else
            n = s->streamClass->readItems(bytes, 1, std::int32_t(length), s);
        // The check can close the file, but n is already set, so the last bytes are still
        // delivered. With 5 bytes left and a target of 8, the operator pushes a string of 5 and
        // false.
        fileStreamCheck(f);
    });
    pushFilled(target, std::uint32_t(n), std::uint32_t(n) == length);
}

void writeFromString(bool hex)
{
    PSObject f, source;
    opStackPopReadableString(&source);
    StreamRecord* s = popWritableFile(&f);
    std::uint32_t length = objectLength(source);
    withStringCounted(source, [&] {
        const std::uint8_t* bytes = length ? arenaAt<std::uint8_t>(source.value) : nullptr;
        if (!hex) {
            // Writing fewer bytes than asked counts as a failure; an empty string makes no call.
            if (length && std::uint32_t(s->streamClass->writeItems(bytes, 1, std::int32_t(length), s)) < length)
                fileRaiseIoError(s);
            return;
        }
        static const char digits[] = "0123456789abcdef";
        for (std::uint32_t i = 0; i < length; ++i) {
            // High half first: byte 74 is written as "4a".
            streamPutc(digits[bytes[i] >> 4], s);
            streamPutc(digits[bytes[i] & 15], s);
        }
        // One test after the loop covers all the digits, since the flags stay set on the stream.
        if (s->flags & (kStreamHasError | kStreamAtEof))
            fileRaiseIoError(s);
    });
}

}  // namespace

void fileOp()
{
    PSObject name, access;
    opStackPopReadableString(&access);
    opStackPopReadableString(&name);
    std::uint32_t n = objectLength(access);
    // At most 25 characters pass, so the zero-filled array keeps at least one zero to end the
    // text.
    if (n >= kFileAccessTextSize)
        raiseCode(kErrCodeInvalidFileAccess);
    char text[kFileAccessTextSize] = {};
    if (n)
        std::memcpy(text, arenaAt<char>(access.value), n);
    PSObject out;
    fileOpenObject(name, text, &out);
    opStackPush(out);
}

void readOp()
{
    PSObject f;
    StreamRecord* s = popReadableFile(&f);
    int b = streamGetc(s);
    if (s->flags & (kStreamAtEof | kStreamHasError))
        fileStreamCheck(f);
    if (b < 0) {
        opStackPushBool(false);
        return;
    }
    opStackPushInt(b);
    opStackPushBool(true);
}

void writeOp()
{
    // The integer lies above the file. Only its low 8 bits are written: 321 goes out as 65.
    std::int32_t v = opStackPopInt();
    PSObject f;
    StreamRecord* s = popWritableFile(&f);
    if (streamPutc(v & 0xFF, s) < 0)
        fileRaiseIoError(s);
}

void readstringOp() { readIntoString(false); }
void readhexstringOp() { readIntoString(true); }

void readlineOp()
{
    PSObject f, target;
    StreamRecord* s = popFileAndTarget(&f, &target);
    std::uint32_t length = objectLength(target);
    std::uint32_t n = 0;
    bool ended = false;
    withStringCounted(target, [&] {
        std::uint8_t* bytes = arenaAt<std::uint8_t>(target.value);
        for (;;) {
            int b = streamGetc(s);
            if (b < 0)
                break;
            if (b == '\n') {
                ended = true;
                break;
            }
            if (b == '\r') {
                ended = true;
                // The next byte is looked at in the buffer if there is one. With an empty buffer,
                // reading on could wait for input that the line does not need, so the LF is left
                // to readlineSkipLF.
                if (s->count > 0) {
                    if (*s->ptr == '\n')
                        streamGetc(s);
                } else {
                    readlineSkipLF(s);
                }
                break;
            }
            // Tested after the line ends, so a line exactly as long as the string fits: "hello"
            // and its LF fill a string of 5. A sixth character is given back before rangecheck is
            // raised.
            if (n >= length) {
                s->streamClass->ungetc(b, s);
                raiseCode(kErrCodeRangeCheck);
            }
            bytes[n++] = std::uint8_t(b);
        }
        fileStreamCheck(f);
    });
    // At end of data, ended is false and the string holds whatever came after the last line end.
    pushFilled(target, n, ended);
}

void writestringOp() { writeFromString(false); }
void writehexstringOp() { writeFromString(true); }

void closefileOp()
{
    PSObject f;
    opStackPopFile(&f);
    fileObjectClose(f, false);
}

void statusOp()
{
    PSObject o;
    opStackPop(&o);
    if (objectType(o) == kTypeFile) {
        opStackPushBool(fileObjectValid(o));
        return;
    }
    if (objectType(o) != kTypeString)
        raiseTypeCheck();
    // Pushed back because popStringAsCString takes its operand from the stack itself.
    opStackPush(o);
    char* name = popStringAsCString();
    ErrorFrame frame;
    if (frame.protect([&] { statusStringForm(name); })) {
        memFree(name);
        frame.reraise();
    }
    memFree(name);
}

void flushfileOp()
{
    PSObject f;
    opStackPopFile(&f);
    StreamRecord* s = fileObjectStream(f);
    // A stale file causes no error here, as the invalid class answers 0 to a flush.
    if (s->streamClass->flushFile(s) < 0)
        fileRaiseIoError(s);
    fileStreamCheck(f);
}

void flushOp()
{
    StreamRecord* s = stdoutStream ? stdoutStream : invalidFileStream();
    if (s->streamClass->flushFile(s) < 0)
        fileRaiseIoError(s);
}

void printOp()
{
    PSObject text;
    opStackPopReadableString(&text);
    StreamRecord* s = stdoutStream ? stdoutStream : invalidFileStream();
    std::uint32_t n = objectLength(text);
    if (n)
        s->streamClass->writeItems(arenaAt<std::uint8_t>(text.value), 1, std::int32_t(n), s);
}

void resetfileOp()
{
    PSObject f;
    opStackPopFile(&f);
    StreamRecord* s = fileObjectStream(f);
    s->streamClass->reset(s);
}

void currentfileOp()
{
    PSObject f;
    currentFileObject(&f);
    opStackPush(f);
}

void bytesavailableOp()
{
    PSObject f;
    opStackPopFile(&f);
    if (!objectReadable(f))
        raiseCode(kErrCodeInvalidAccess);
    StreamRecord* s = fileObjectStream(f);
    // The count is taken before the check, which may close the file.
    int n = s->streamClass->bytesAvailable(s);
    fileStreamCheck(f);
    opStackPushInt(n);
}

void stdioSwitch()
{
    refuseInJob();
    PSObject out, in;
    // Both operands are popped before the job test, so the stack ends up the same with or without
    // a job.
    opStackPopFile(&out);
    opStackPopFile(&in);
    if (!jobState)
        return;
    jobState->stdoutFile = out;
    jobState->stdinFile = in;
    // The stream variables must follow the job's objects; a stale operand sets its variable to the
    // invalid stream.
    stdoutStream = fileObjectStream(out);
    stdinStream = fileObjectStream(in);
}

const OperatorListEntry FileOperatorList[] = {
    {"bytesavailable", bytesavailableOp},
    {"closefile", closefileOp},
    {"currentfile", currentfileOp},
    {"deletefile", deletefileOp},
    {"devdismount", devdismountOp},
    {"devforall", devforallOp},
    {"devformat", devformatOp},
    {"devmount", devmountOp},
    {"devstatus", devstatusOp},
    {"file", fileOp},
    {"filenameforall", filenameforallOp},
    {"fileposition", filepositionOp},
    {"flush", flushOp},
    {"flushfile", flushfileOp},
    {"print", printOp},
    {"read", readOp},
    {"readhexstring", readhexstringOp},
    {"readline", readlineOp},
    {"readstring", readstringOp},
    {"renamefile", renamefileOp},
    {"resetfile", resetfileOp},
    {"setfileposition", setfilepositionOp},
    {"status", statusOp},
    {"write", writeOp},
    {"writehexstring", writehexstringOp},
    {"writestring", writestringOp},
    {nullptr, nullptr},
};

void fileOperatorsRegister()
{
    for (const OperatorListEntry* e = FileOperatorList; e->name; ++e)
        registerOperator(e->name, e->proc);
    operatorRegisterInternal(kStdioSwitchName, stdioSwitch);
}
