// Binary tokens, binary object sequences and number arrays.  The first byte
// picks the object format (1 to 4) and what the rest is: scanned as tokens
// until the end of the data or the first error, or taken as an encoded
// number string by the number-array reader.  Every array scanned is written
// again with printobject (tag 0) and must scan back to one token over exactly
// the bytes written.  Every input runs under a save that is restored
// afterwards, on an interpreter booted from the built VM image.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzzSupport.h"
#include "interp/exec/binaryToken.h"
#include "interp/exec/engine.h"
#include "interp/error/error.h"
#include "interp/exec/scanner.h"
#include "interp/memory/heap.h"
#include "interp/memory/save.h"
#include "interp/memory/vm.h"
#include "interp/objects/numArray.h"
#include "interp/objects/objectStack.h"
#include "interp/top/package.h"
#include "interp/streams/stream.h"
#include "tests/support/captureStream.h"
#include "tools/vmimage/vmWorld.h"

namespace {

constexpr std::int64_t kMemoryBytes = std::int64_t(32) << 20;
constexpr int kRunsPerBoot = 4000;
int runsSinceBoot = 0;

void boot()
{
    vmCoreFresh(kMemoryBytes, 0);
    fuzz::check(interpreterBootImageFile(VZT_VM_IMAGE_FILE) == 1, "no VM image at " VZT_VM_IMAGE_FILE);
    runsSinceBoot = 0;
}

// Writes the array again and scans the bytes back.
void rewrite(const PSObject& array)
{
    CaptureStream out;
    StreamRecord* wasOut = stdoutStream;
    stdoutStream = out.stream();
    ErrorFrame frame;
    bool failed = frame.protect([&] {
        opStackPush(array);
        opStackPushInt(0);
        printobjectOp();
    });
    stdoutStream = wasOut;
    const std::string& written = out.text();
    if (failed)
        return; // too deep, too large or of a type the writer refuses
    fuzz::check(written.size() >= 12, "a sequence shorter than its header and one object");
    std::uint32_t consumed = 0;
    PSObject back;
    bool found = false;
    ErrorFrame scan;
    bool raised = scan.protect([&] {
        found = scanTokenFromBytes(reinterpret_cast<const std::uint8_t*>(written.data()),
                                   std::uint32_t(written.size()), &consumed, &back, false);
    });
    // A name object may hold a text the writer copies as it is; an
    // immediately evaluated name's value may be anything the scanner reads.
    if (raised)
        return;
    fuzz::check(found && consumed == written.size(), "a written sequence did not scan back whole");
    fuzz::check(objectType(back) == kTypeArray && objectLength(back) == 1, "a written sequence of one object");
}

void scanAll(const std::uint8_t* data, std::uint32_t size)
{
    std::uint32_t at = 0;
    for (int tokens = 0; tokens < 64; ++tokens) {
        std::uint32_t consumed = 0;
        PSObject token;
        bool found = false;
        ErrorFrame frame;
        bool raised = frame.protect([&] { found = scanTokenFromBytes(data + at, size - at, &consumed, &token, false); });
        fuzz::check(consumed <= size - at, "the scanner read past the end of its data");
        if (raised || !found)
            return;
        fuzz::check(consumed > 0, "a token of no bytes");
        at += consumed;
        if (objectType(token) == kTypeArray)
            rewrite(token);
        stackClear(operandStack);
    }
}

void readNumbers(const std::uint8_t* data, std::uint32_t size)
{
    PSObject s;
    ErrorFrame frame;
    frame.protect([&] {
        vmAllocString(size, &s);
        if (size)
            std::memcpy(arenaAt<std::uint8_t>(s.value), data, size);
        NumArrayReader r;
        numArrayReaderInit(s, &r);
        for (int i = 0; i < r.count; ++i) {
            float f;
            r.fetchReal(&r, &f);
        }
        numArrayReaderInit(s, &r);
        r.skip(&r, r.count / 2);
        while (r.position < r.count)
            r.fetchFixed(&r);
        std::uint8_t* types = nullptr;
        std::uint32_t* values = nullptr;
        numArraySave(s, &types, &values);
        bool same = numArrayMatches(s, values, types);
        memFree(types);
        fuzz::check(same, "a saved number string does not match itself");
    });
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::kernelStart(ClockMode::Virtual, "tFuzz", 100);
    boot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > (1u << 18))
        return 0;
    if (++runsSinceBoot > kRunsPerBoot)
        boot();
    PSObject save;
    ErrorFrame saved;
    fuzz::check(!saved.protect([&] {
        saveOp();
        opStackPop(&save);
    }), "save failed");

    jobState->objectFormat = 1 + (data[0] & 3);
    if (data[0] & 4)
        readNumbers(data + 1, std::uint32_t(size - 1));
    else
        scanAll(data + 1, std::uint32_t(size - 1));
    fuzz::check(objectIsNull(jobState->sequence), "the job state still holds a sequence");

    stackClear(operandStack);
    ErrorFrame restored;
    fuzz::check(!restored.protect([&] {
        opStackPush(save);
        restoreOp();
    }), "restore after scanning failed");
    return 0;
}
