// The whole boot over the built image as the programming interface runs it:
// the error stream, the image read from a stream, the start and final
// procedures with the permission word, the failure report, and systemdict
// left read-only.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "interp/exec/engine.h"
#include "interp/error/error.h"
#include "interp/error/errorNames.h"
#include "interp/exec/execContext.h"
#include "interp/memory/pageManager.h"
#include "interp/memory/vm.h"
#include "interp/objects/dict.h"
#include "interp/objects/objectStack.h"
#include "interp/top/package.h"
#include "interp/device/polygon.h"
#include "interp/streams/fsDevice.h"
#include "interp/streams/stream.h"
#include "support/kernelFixture.h"
#include "tools/vmimage/vmWorld.h"

namespace interpreterBootTest {
namespace {

constexpr std::int64_t kMemoryBytes = std::int64_t(16) << 20;

// What the boot wrote on its error stream.
std::string errorText;

int captureFlushAndPut(int byte, StreamRecord* s)
{
    errorText.append(reinterpret_cast<const char*>(s->base), std::size_t(s->ptr - s->base));
    s->ptr = s->base;
    s->count = 64;
    --s->count;
    *s->ptr++ = std::uint8_t(byte);
    return byte & 0xFF;
}

int captureFlush(StreamRecord* s)
{
    errorText.append(reinterpret_cast<const char*>(s->base), std::size_t(s->ptr - s->base));
    s->ptr = s->base;
    s->count = 64;
    return 0;
}

const StreamClass captureClass = {
    streamEofProc, captureFlushAndPut, streamProcUnsupported, streamWriteItems, streamFailProc,
    captureFlush,  streamProcNothing,  streamFailProc,        streamProcNothing, captureFlush,
    streamFailProc, streamFailProc,    streamProcUnsupported, "Capture",
};

struct CaptureData {
    std::uint8_t buffer[64];
};

StreamRecord* captureStreamMake()
{
    StreamRecord* s = streamAlloc(&captureClass, sizeof(CaptureData));
    s->flags = kStreamWritable | kStreamShared;
    s->base = streamClassData<CaptureData>(s)->buffer;
    s->ptr = s->base;
    s->count = 64;
    return s;
}

// A read stream over bytes in memory; its close counts and frees the
// record.
int closedStreams = 0;

int memoryCloseCounted(StreamRecord* s)
{
    ++closedStreams;
    streamFree(s);
    return 0;
}

const StreamClass countedClass = {
    streamEofProc,  streamFailProc,        streamReadItems, streamProcUnsupported, streamUngetc,
    streamProcNothing, memoryCloseCounted, streamFailProc,  streamProcNothing,     streamProcNothing,
    streamFailProc, streamFailProc,        streamProcUnsupported, "Memory",
};

StreamRecord* memoryStreamOpen(std::vector<std::uint8_t>& bytes)
{
    StreamRecord* s = streamAlloc(&countedClass, 0);
    s->flags = kStreamReadable;
    s->base = bytes.data();
    s->ptr = s->base;
    s->count = std::int32_t(bytes.size());
    return s;
}

std::vector<std::uint8_t> imageBytes()
{
    std::ifstream in(VZT_VM_IMAGE_FILE, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What the start and final procedures saw.
struct Seen {
    int startPermission = -1;
    int finalPermission = -1;
    bool systemdictOnTop = false;
    int startCalls = 0;
    int finalCalls = 0;
};
Seen seen;

void startRecording()
{
    ++seen.startCalls;
    seen.startPermission = jobState->permission;
    const PSObject* top = stackIndex(dictionaryStack, 0);
    seen.systemdictOnTop = top && top->value == vm.sharedRoot->systemdict.value;
}

void finalRecording()
{
    ++seen.finalCalls;
    seen.finalPermission = jobState->permission;
}

void startFailing()
{
    raiseErrorIndex(kErrNameTypeCheck);
}

void startInterrupted()
{
    raisePSError(kStopCodeInterrupt);
}

} // namespace

class InterpreterBootTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        errorText.clear();
        seen = Seen{};
        closedStreams = 0;
        image = imageBytes();
        ASSERT_FALSE(image.empty()) << "no image at " VZT_VM_IMAGE_FILE;
        fresh();
    }

    // Fresh interpreter memory, as the programming interface gives the boot:
    // the stream list and an empty device list.
    void fresh()
    {
        vmCoreFresh(kMemoryBytes, 0);
        streamListInit();
        deviceListReset();
        errors = captureStreamMake();
    }

    void TearDown() override
    {
        vmCoreRelease();
        KernelTest::TearDown();
    }

    BootRecord record(void (*start)(), void (*final)() = nullptr)
    {
        BootRecord r{};
        r.errorStream = errors;
        r.vmFile = memoryStreamOpen(image);
        r.start = start;
        r.final = final;
        r.packages = PackageInitTable;
        return r;
    }

    // Boots; answers the code the boot raised (0 when it returned).
    std::int32_t boot(const BootRecord& r, int* result = nullptr)
    {
        int answer = -1;
        ErrorFrame frame;
        bool raised = frame.protect([&] { answer = interpreterBoot(r); });
        if (result)
            *result = answer;
        return raised ? frame.code() : 0;
    }

    std::vector<std::uint8_t> image;
    StreamRecord* errors = nullptr;
};

TEST_F(InterpreterBootTest, TheStartProcedureRunsUnderSystemdictWithPermissionThenTheBootEnds)
{
    StreamRecord* in = stdinStream;
    StreamRecord* out = stdoutStream;
    int result = 0;
    ASSERT_EQ(boot(record(startRecording, finalRecording), &result), 0) << errorText;
    EXPECT_EQ(result, 1);
    EXPECT_EQ(errorText, "");
    EXPECT_EQ(closedStreams, 1);
    EXPECT_EQ(seen.startCalls, 1);
    EXPECT_EQ(seen.startPermission, 1);
    EXPECT_TRUE(seen.systemdictOnTop);
    // The final procedure comes after the start procedure is done.
    EXPECT_EQ(seen.finalCalls, 1);
    EXPECT_EQ(seen.finalPermission, 0);
    // The record's error stream is the standard one; input and output are
    // as they were; the boot context and its group are gone.
    EXPECT_EQ(stderrStream, errors);
    EXPECT_EQ(stdinStream, in);
    EXPECT_EQ(stdoutStream, out);
    EXPECT_EQ(contextCurrent(), nullptr);
}

TEST_F(InterpreterBootTest, SystemdictIsReadOnlyUnlessAFinalProcedureWasGiven)
{
    ASSERT_EQ(boot(record(startRecording)), 0) << errorText;
    EXPECT_EQ(dictBodyOf(vm.sharedRoot->systemdict)->flagsB & 7, kDictAccessRead);

    vmCoreRelease();
    fresh();
    ASSERT_EQ(boot(record(startRecording, finalRecording)), 0) << errorText;
    EXPECT_NE(dictBodyOf(vm.sharedRoot->systemdict)->flagsB & 7, kDictAccessRead);
}

TEST_F(InterpreterBootTest, AFailingStartProcedureIsReportedOnTheErrorStreamAndQuits)
{
    struct Case {
        void (*start)();
        const char* report;
    };
    const Case cases[] = {
        {startFailing, "Unhandled PostScript error \"typecheck\" during initialization procedure\n"},
        {startInterrupted, "initialization procedure lost control\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.report);
        errorText.clear();
        StreamRecord* in = stdinStream;
        EXPECT_EQ(boot(record(c.start)), kStopCodeTerminate);
        EXPECT_EQ(errorText, c.report);
        // Nothing of the boot context is left behind.
        EXPECT_EQ(contextCurrent(), nullptr);
        EXPECT_EQ(stdinStream, in);
        vmCoreRelease();
        fresh();
    }
}

TEST_F(InterpreterBootTest, AnImageThatDoesNotLoadIsReportedAndTheFileIsClosed)
{
    // Half an image.
    image.resize(image.size() / 2);
    int result = -1;
    EXPECT_EQ(boot(record(startRecording), &result), 0);
    EXPECT_EQ(result, 0);
    // The loader's own report comes first, on the same stream.
    EXPECT_EQ(errorText.find("File error while attempting to read VM!"), 0u) << errorText;
    EXPECT_NE(errorText.find("Can't find a VM to restore!\n"), std::string::npos) << errorText;
    EXPECT_EQ(seen.startCalls, 0);
    EXPECT_EQ(closedStreams, 1);
}

namespace {

// The polygon converter's scratch block, which glyph marks borrow too, is
// made in the interpreter memory of the boot that first asks for it: a
// second boot in a new memory makes its own instead of writing into pages
// the new memory has free.
TEST_F(InterpreterBootTest, ASecondBootInNewMemoryMakesItsOwnPolygonScratch)
{
    for (int round = 0; round < 2; ++round) {
        if (round)
            fresh();
        ASSERT_EQ(boot(record(startRecording)), 0) << errorText;
        std::int32_t size = 0;
        void* scratch = polyScratchBorrow(&size);
        ASSERT_NE(scratch, nullptr) << round;
        EXPECT_GT(pagesOwnerOf(scratch), 0) << "the scratch lies in free pages, round " << round;
        std::memset(scratch, 0xEE, std::size_t(size));
        polyScratchReturn();
        const char* why = nullptr;
        EXPECT_TRUE(pagesCheck(&why)) << why << ", round " << round;
    }
}

} // namespace
} // namespace interpreterBootTest
