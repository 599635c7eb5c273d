/*
 * Checks how PostScript errors are raised, caught, recorded and reported, with hooks in place of
 * the interpreter around the error code. SetUp installs hook lambdas that write to variables at
 * namespace scope; the tests read these back, and TearDown removes the hooks. A raise that should
 * be caught runs inside protect of an ErrorFrame, which returns true when its body raised. A fatal
 * report runs through onTask, because it stops the task that makes it while the test must go on.
 * Error names are made-up objects whose value is 100 plus the table index, so tests compare
 * numbers.
 */
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "interp/error/error.h"
#include "support/kernelFixture.h"

namespace errorTest {
namespace {

PSObject nameObject(std::uint32_t record)
{
    // The template supplies the attributes of a literal name and only value is invented, so these
    // objects are for comparing by value.
    PSObject o = ObjectTemplates[kTemplateLiteralName];
    o.value = record;
    return o;
}

// Stand-in name records: the table index + 100.
PSObject errorName(int index) { return nameObject(100u + std::uint32_t(index)); }

// The hook lambdas capture nothing, so what they record has to live at namespace scope. SetUp
// resets these variables, which keeps one test's results out of the next.
std::vector<std::string> written;
std::vector<std::uintptr_t> fatalAddresses;
int aborts = 0;

struct StoredInfo {
    PSObject key;
    PSObject value;
};
std::vector<StoredInfo> stored;
std::int32_t pending = 0;
int superexec = 0;
// Makes the errorInfoStore hook raise, to produce an error while another one is being recorded.
bool storeRaises = false;
PSObject jobKey = NullObject;
PSObject jobValue = NullObject;
PSObject exemptName = NullObject;
// Keeps each code passed to setPendingCode in order. The final value of pending cannot show that a
// code was set and then cleared again.
std::vector<std::int32_t> pendingSeen;

class Errors : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        PSObject names[kErrorNameCount];
        for (int i = 0; i < kErrorNameCount; ++i)
            names[i] = errorName(i);
        errorNameTableSet(names, kErrorNameCount);
        written.clear();
        fatalAddresses.clear();
        aborts = 0;
        stored.clear();
        pending = 0;
        superexec = 0;
        storeRaises = false;
        jobKey = jobValue = NullObject;
        // Record 7 lies below 100, so the exempt name can never equal an errorName value.
        exemptName = nameObject(7);
        pendingSeen.clear();
        messageWriterSet([](const char* t) { written.emplace_back(t); }, nullptr);
        fatalAddressHookSet([](std::uintptr_t a) { fatalAddresses.push_back(a); });
        // Counting the abort instead of carrying it out lets the test inspect the state after a
        // fatal report.
        abortHookSet([] { ++aborts; });

        ErrorRecordHooks h;
        h.pendingCode = [] { return pending; };
        h.setPendingCode = [](std::int32_t c) {
            pending = c;
            pendingSeen.push_back(c);
        };
        h.jobErrorInfo = [](PSObject* k, PSObject* v) {
            *k = jobKey;
            *v = jobValue;
        };
        h.superexecDepth = [] { return superexec; };
        h.errorDictFound = [] { return true; };
        // The raise comes before push_back, so a failed store leaves no entry in stored.
        h.errorInfoStore = [](const PSObject& k, const PSObject& v) {
            if (storeRaises)
                raiseVMError();
            stored.push_back({k, v});
        };
        h.systemName = [](int i) -> const PSObject* { return i == kSysNameIoErrorExempt ? &exemptName : nullptr; };
        errorRecordHooksSet(h);
    }

    void TearDown() override
    {
        // The hooks are taken out before the base class tears down, so nothing that runs later
        // still writes into this file's variables.
        errorRecordHooksSet(ErrorRecordHooks{});
        messageWriterSet(nullptr, nullptr);
        messageBracketSet(nullptr, nullptr);
        fatalAddressHookSet(nullptr);
        abortHookSet(nullptr);
        stackWalkHookSet(nullptr);
        errorNameTableSet(nullptr, 0);
        KernelTest::TearDown();
    }

    // Runs body on a task of its own, more urgent than the test, which runs
    // until it ends or stops.
    void onTask(std::function<void()> body)
    {
        // In VxWorks a lower number is a more urgent priority. The new task therefore runs before
        // taskSpawn returns here, and a body may capture the test's locals by reference and have
        // its results checked right after onTask. A failed spawn ends onTask only, not the calling
        // test.
        TaskId t = taskSpawn("tRaise", 50, VX_FP_TASK, 0, TaskBody(std::move(body)));
        ASSERT_NE(t, ERROR);
    }
};

TEST_F(Errors, NestedFramesUnwindInOrderCarryingTheObject)
{
    std::vector<std::string> trail;
    PSObject offending = makeInteger(42);
    ErrorFrame outer;
    bool outerCaught = outer.protect([&] {
        ErrorFrame inner;
        ErrorFrame* outerHead = errorFrameHead();
        // protect links inner in front of the frame that was the head, and previous() leads back
        // to that one.
        bool innerCaught = inner.protect([&] {
            EXPECT_EQ(errorFrameHead(), &inner);
            EXPECT_EQ(inner.previous(), outerHead);
            // The raise must leave the body at once; if it returned, "after raise" would show up
            // in trail and fail the comparison at the end.
            raisePSError(kErrCodeRangeCheck, &offending);
            trail.push_back("after raise");
        });
        EXPECT_TRUE(innerCaught);
        EXPECT_EQ(errorFrameHead(), outerHead) << "the raise unlinked the inner frame";
        EXPECT_EQ(inner.code(), kErrCodeRangeCheck);
        // A failing ASSERT inside this lambda returns from the lambda only. The outer protect
        // would then end normally, and outerCaught would report the failure too.
        ASSERT_NE(inner.object(), nullptr);
        EXPECT_EQ(objectInt(*inner.object()), 42);
        trail.push_back("inner cleanup");
        // Since inner is already unlinked, the reraise goes to outer, taking along the same code
        // and object.
        inner.reraise();
    });
    EXPECT_TRUE(outerCaught);
    EXPECT_EQ(errorFrameHead(), nullptr);
    EXPECT_EQ(outer.code(), kErrCodeRangeCheck);
    ASSERT_NE(outer.object(), nullptr);
    EXPECT_EQ(outer.object()->attr, offending.attr);
    EXPECT_EQ(trail, (std::vector<std::string>{"inner cleanup"}));

    // A region that ends normally leaves the chain as it found it, and a frame
    // can protect again after a raise.
    EXPECT_FALSE(outer.protect([] {}));
    EXPECT_EQ(errorFrameHead(), nullptr);
    // This raise passes no object, so object() must be null afterwards; the 42 left by the earlier
    // raise must not linger.
    EXPECT_TRUE(outer.protect([] { raisePSError(-4); }));
    EXPECT_EQ(outer.code(), -4);
    EXPECT_EQ(outer.object(), nullptr);
}

TEST_F(Errors, OtherExceptionsLeaveTheChainClean)
{
    ErrorFrame frame;
    // An exception that is not a PostScript error passes through protect to the caller, but the
    // frame still has to be unlinked on the way out.
    EXPECT_THROW(frame.protect([] { throw std::runtime_error("host"); }), std::runtime_error);
    EXPECT_EQ(errorFrameHead(), nullptr);
}

TEST_F(Errors, RaiseWithoutAFrameIsFatal)
{
    bool returned = false;
    onTask([&] {
        // No frame is linked, so the raise turns into a fatal report that stops the task, and the
        // assignment below is never reached.
        raisePSError(kErrCodeLimitCheck);
        returned = true;
    });
    EXPECT_FALSE(returned);
    ASSERT_EQ(fatals().size(), 1u);
    EXPECT_EQ(fatals()[0].reason, "Fatal System Error ID = 0x23000001");
    // The same number has to arrive in three places: the reason of the kernel's fatal record, the
    // address hook, and the written line, which alone ends in a newline.
    EXPECT_EQ(fatalAddresses, (std::vector<std::uintptr_t>{0x23000001u}));
    EXPECT_EQ(written, (std::vector<std::string>{"Fatal System Error ID = 0x23000001\n"}));
    EXPECT_EQ(aborts, 1);
}

TEST_F(Errors, FatalReportLines)
{
    onTask([] { internalErrorReport(0xF1001009u); });
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0], "Fatal System Error ID = 0xf1001009\n");
    EXPECT_EQ(aborts, 1);

    // Without an id: the caller's address from the stack-walk hook, else unknown.
    written.clear();
    // Entry i is 0x80012340 + i, so the expected text shows that the report uses entry 0 of the
    // walk.
    stackWalkHookSet([](std::uintptr_t* buf, int count, int) {
        for (int i = 0; i < count; ++i)
            buf[i] = 0x80012340u + std::uintptr_t(i);
    });
    onTask([] { CantHappenForExport(0); });
    stackWalkHookSet(nullptr);
    // An id of 0 means no id was given. With no stack-walk hook either, the text says Unknown
    // Address and the address hook gets 0.
    onTask([] { CantHappenForExport(0); });
    EXPECT_EQ(written, (std::vector<std::string>{"Fatal System Error at 0x80012340\n",
                                                 "Fatal System Error at Unknown Address\n"}));
    EXPECT_EQ(fatalAddresses, (std::vector<std::uintptr_t>{0xF1001009u, 0x80012340u, 0}));
    EXPECT_EQ(fatals().size(), 3u);
}

TEST_F(Errors, FatalReportThatFailsInsideItselfDoesNotReportAgain)
{
    // The hook starts a second report from inside the first. The size test limits this to the
    // first call, so the hook itself cannot recurse without end.
    fatalAddressHookSet([](std::uintptr_t a) {
        fatalAddresses.push_back(a);
        if (fatalAddresses.size() == 1)
            CantHappenForExport(0x1234);
    });
    onTask([] { CantHappenForExport(0x99); });
    EXPECT_EQ(fatalAddresses, (std::vector<std::uintptr_t>{0x99}));
    // The address hook runs before the text is written, and the nested report stops the task
    // there. Neither report gets a line out, and only one abort is counted.
    EXPECT_TRUE(written.empty());
    EXPECT_EQ(aborts, 1);
    // The next report is a full one again.
    fatalAddressHookSet([](std::uintptr_t a) { fatalAddresses.push_back(a); });
    // Shows that the mark against nested reports does not outlive the report that set it.
    onTask([] { CantHappenForExport(0x77); });
    EXPECT_EQ(written, (std::vector<std::string>{"Fatal System Error ID = 0x77\n"}));
}

TEST_F(Errors, TracedReportListsTheCallers)
{
    // At most nine entries are filled, which is enough to make the list wrap: a0 to a6 fill the
    // first line, a7 and a8 go on the next.
    stackWalkHookSet([](std::uintptr_t* buf, int count, int) {
        for (int i = 0; i < count && i < 9; ++i)
            buf[i] = 0xa0 + std::uintptr_t(i);
    });
    onTask([] { cantHappenMessage("gc.c", 77, 0x5, "bad %s %d", "node", 3); });
    std::string all;
    // The pieces are joined first, so the test fixes the text but not how many writes it takes.
    for (const auto& w : written)
        all += w;
    EXPECT_EQ(all, "CantHappenMsg Abort with ErrID 0x5\n>>bad node 3\n>>in gc.c at line 77"
                   "\n>>Called from: a0 a1 a2 a3 a4 a5 a6 \n>>    a7 a8 \n");
    EXPECT_EQ(fatalAddresses, (std::vector<std::uintptr_t>{0x5}));
    EXPECT_EQ(aborts, 1);
}

TEST_F(Errors, CodesMapToErrorNames)
{
    // Indexed by code - 512 and holding table indices. Code 514 picks entry 2, which is 12, so the
    // name must have value 112.
    const int expect[] = {5, 8, 12, 13, 15, 20, 21, 22, 10, 0};
    for (int code = 512; code <= 521; ++code) {
        PSObject out = NullObject;
        EXPECT_EQ(codeToErrorName(code, &out), kErrCodeRecorded);
        EXPECT_EQ(out.value, errorName(expect[code - 512]).value) << code;
    }
    // Codes on either side of 512 to 521, and negative ones, come back unchanged, and the output
    // object must keep its 9.
    PSObject untouched = makeInteger(9);
    EXPECT_EQ(codeToErrorName(-1, &untouched), -1);
    EXPECT_EQ(objectInt(untouched), 9);
    EXPECT_EQ(codeToErrorName(522, &untouched), 522);
    EXPECT_EQ(codeToErrorName(-3, &untouched), -3);

    ErrorFrame frame;
    EXPECT_TRUE(frame.protect([] { raiseUndefinedFilename(); }));
    EXPECT_EQ(frame.code(), kErrCodeRecorded);
    PSObject out = NullObject;
    // For kErrCodeRecorded the name comes from the last recording, here the one made by the raiser
    // above.
    EXPECT_EQ(codeToErrorName(kErrCodeRecorded, &out), kErrCodeRecorded);
    EXPECT_EQ(out.value, errorName(kErrNameUndefinedFilename).value);
}

TEST_F(Errors, RaisersRecordTheirNames)
{
    // Pairs a raiser with its index in the error name table; raiseTypeCheck has 19, so the
    // recorded name must have value 119.
    struct Case {
        void (*raise)();
        int index;
    } cases[] = {
        {raiseConfigurationError, 0}, {raiseInvalidAccessAlways, 5}, {raiseInvalidAccess, 5},
        {raiseInvalidFont, 9},        {raiseLimitCheck, 13},         {raiseNoCurrentPoint, 14},
        {raiseRangeCheck, 15},        {raiseTypeCheck, 19},          {raiseUndefined, 20},
        {raiseUndefinedFilename, 21}, {raiseUndefinedResult, 22},    {raiseVMError, 25},
    };
    for (const auto& c : cases) {
        ErrorFrame frame;
        EXPECT_TRUE(frame.protect(c.raise)) << c.index;
        EXPECT_EQ(frame.code(), kErrCodeRecorded);
        EXPECT_EQ(recordedErrorName().value, errorName(c.index).value) << c.index;
    }
}

TEST_F(Errors, InvalidAccessIsQuietUnderSuperexec)
{
    // With a superexec depth of 1, raiseInvalidAccess returns normally and protect gives false.
    // The Always form ignores the depth.
    superexec = 1;
    ErrorFrame frame;
    EXPECT_FALSE(frame.protect([] { raiseInvalidAccess(); }));
    EXPECT_TRUE(frame.protect([] { raiseInvalidAccessAlways(); }));
    superexec = 0;
    EXPECT_TRUE(frame.protect([] { raiseInvalidAccess(); }));
}

TEST_F(Errors, RecordingSetsErrorInfo)
{
    PSObject key = nameObject(1);
    PSObject value = makeInteger(5);
    ErrorFrame frame;
    EXPECT_TRUE(frame.protect([&] { raiseErrorWithMessage(errorName(kErrNameIoError), key, value); }));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].key.value, key.value);
    EXPECT_EQ(objectInt(stored[0].value), 5);
    // The recording sets its code before the store and clears it afterwards, so pending ends at 0
    // although it was changed twice.
    EXPECT_EQ(pendingSeen, (std::vector<std::int32_t>{kErrCodeRecorded, 0}));
    EXPECT_EQ(pending, 0);

    // No key given: the job state's pair; an empty pair gives null errorinfo.
    stored.clear();
    EXPECT_TRUE(frame.protect([] { raiseRangeCheck(); }));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(objectIsNull(stored[0].key));
    jobKey = nameObject(2);
    jobValue = makeInteger(8);
    EXPECT_TRUE(frame.protect([] { raiseTypeCheck(); }));
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].key.value, 2u);
    EXPECT_EQ(objectInt(stored[1].value), 8);

    // A code already pending: $error is left alone, the name still recorded.
    stored.clear();
    // errorRecord only records and does not raise, so it can be called here without a frame.
    pending = -4;
    errorRecord(errorName(kErrNameUndefined), &key, &value);
    EXPECT_TRUE(stored.empty());
    EXPECT_EQ(recordedErrorName().value, errorName(kErrNameUndefined).value);
    pending = 0;

    // ioerror right after the exempt name leaves $error alone too.
    errorRecord(exemptName, nullptr, nullptr);
    // Drops anything stored for the exempt name itself, so the check below sees only what the
    // ioerror adds.
    stored.clear();
    errorRecord(errorName(kErrNameIoError), &key, &value);
    EXPECT_TRUE(stored.empty());
    EXPECT_EQ(recordedErrorName().value, errorName(kErrNameIoError).value);
    // The name recorded before this one is now ioerror, not the exempt name, so the exception no
    // longer applies and the pair is stored.
    errorRecord(errorName(kErrNameIoError), &key, &value);
    EXPECT_EQ(stored.size(), 1u);
}

TEST_F(Errors, ErrorWhileRecordingIsSwallowed)
{
    storeRaises = true;
    PSObject key = nameObject(1);
    ErrorFrame frame;
    // The store hook raises a VM error in the middle of recording. The caller must still see
    // limitcheck, with the pending code cleared and no frame left linked.
    EXPECT_TRUE(frame.protect([&] { raiseErrorWithMessage(errorName(kErrNameLimitCheck), key, key); }));
    EXPECT_EQ(frame.code(), kErrCodeRecorded);
    EXPECT_EQ(recordedErrorName().value, errorName(kErrNameLimitCheck).value);
    EXPECT_EQ(pending, 0);
    EXPECT_EQ(errorFrameHead(), nullptr);
}

TEST_F(Errors, MessageWriter)
{
    std::uint32_t mask = 0;
    messageCategoriesEnable(&mask, 4);
    messageWrite(&mask, 1, "no");
    // One shared bit is enough: 4 | 8 contains the enabled 4, so the text is written although 8 is
    // off.
    messageWrite(&mask, 4 | 8, "yes");
    messageCategoriesDisable(&mask, 4);
    messageWrite(&mask, 4, "no");
    EXPECT_EQ(written, (std::vector<std::string>{"yes"}));
    EXPECT_NE(messageMask & 3u, 0u) << "categories 1 and 2 are on from the first touch";

    written.clear();
    std::string longText(600, 'x');
    // The marks sit at the first character of the second piece and at the very end, so a character
    // lost or repeated where the text is split would show. 600 splits into 250, 250 and 100.
    longText[250] = 'y';
    longText[599] = 'z';
    messageWriteLong(&messageMask, 1, longText.c_str());
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[0].size(), 250u);
    EXPECT_EQ(written[1].size(), 250u);
    EXPECT_EQ(written[2].size(), 100u);
    EXPECT_EQ(written[1][0], 'y');
    EXPECT_EQ(written[2].back(), 'z');

    written.clear();
    messageWriteFormatted(&messageMask, 1, "%s", std::string(400, 'q').c_str());
    ASSERT_EQ(written.size(), 1u);
    // Text too long for the buffer is cut, with one byte kept for the terminator.
    EXPECT_EQ(written[0].size(), std::size_t(kMessageBufferSize - 1));
    char buffer[kMessageBufferSize];
    EXPECT_EQ(messageFormat(buffer, "%d-%s", 7, "a"), 3);
    EXPECT_STREQ(buffer, "7-a");

    // A character writer is fed one character at a time.
    static std::string chars;
    // The string is static so that a lambda without captures can reach it, and it would keep its
    // text if the test ran twice in one process.
    chars.clear();
    messageWriterSet(nullptr, [](int c) { chars += char(c); });
    messageWrite(&messageMask, 1, "abc");
    EXPECT_EQ(chars, "abc");

    // The bracketed writer.
    static std::vector<std::string> events;
    events.clear();
    messageWriterSet([](const char* t) { events.emplace_back(t); }, nullptr);
    messageBracketSet([](const char* t) { events.push_back(std::string("before:") + t); },
                      [](std::uint32_t c) { events.push_back("after:" + std::to_string(c)); });
    messageWrite(&messageMask, 1, "m");
    // Fixes the order: before hook, text, after hook. The after hook gets a code, compared here in
    // decimal.
    EXPECT_EQ(events, (std::vector<std::string>{"before:m", "m", "after:" + std::to_string(0x27000000)}));

    // No writer: nothing is written, and nothing breaks.
    messageBracketSet(nullptr, nullptr);
    messageWriterSet(nullptr, nullptr);
    events.clear();
    messageWrite(&messageMask, 1, "lost");
    EXPECT_TRUE(events.empty());
}

TEST_F(Errors, BeforeHookWithoutAfterHookIsFatal)
{
    // Runs on its own task because setting a before hook alone ends in a fatal report.
    onTask([] { messageBracketSet([](const char*) {}, nullptr); });
    ASSERT_EQ(fatals().size(), 1u);
    EXPECT_EQ(fatals()[0].reason, "Fatal System Error ID = 0x27000001");
}

} // namespace
} // namespace errorTest
