// The VM image that the build made: loaded by this (fresh) process, its
// operator indices and names against the code's, programs run over it, and
// the loader's refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "interp/os/osLayer.h"
#include "interp/exec/binaryToken.h"
#include "interp/exec/engine.h"
#include "interp/error/error.h"
#include "interp/exec/opRegister.h"
#include "interp/memory/gc.h"
#include "interp/memory/vm.h"
#include "interp/memory/vmImage.h"
#include "interp/objects/dict.h"
#include "interp/objects/name.h"
#include "interp/objects/objectStack.h"
#include "interp/objects/stringOps.h"
#include "interp/params/param.h"
#include "interp/top/package.h"
#include "interp/streams/resource.h"
#include "interp/streams/stream.h"
#include "support/kernelFixture.h"
#include "tools/vmimage/vmWorld.h"

namespace vmImageTest {
namespace {

constexpr std::int64_t kMemoryBytes = std::int64_t(16) << 20;

std::vector<std::uint8_t> imageBytes()
{
    std::ifstream in(VZT_VM_IMAGE_FILE, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct MemorySource {
    const std::vector<std::uint8_t>* bytes;
    std::size_t at = 0;
};

std::uint32_t memoryRead(void* data, std::uint8_t* buffer, std::uint32_t count)
{
    auto* s = static_cast<MemorySource*>(data);
    std::size_t n = std::min<std::size_t>(count, s->bytes->size() - s->at);
    std::memcpy(buffer, s->bytes->data() + s->at, n);
    s->at += n;
    return std::uint32_t(n);
}

std::string messages;

void collectMessage(const char* text) { messages += text; }

void standInStop() { interpSetError(kStopCodeStop); }
void otherProc() {}
void anotherProc() {}

std::string textOf(const PSObject& o)
{
    const std::uint8_t* b = nullptr;
    std::uint32_t n = 0;
    PSObject name = o;
    if (objectType(o) == kTypeOperator) {
        name = ObjectTemplates[kTemplateLiteralName];
        name.value = o.value;
    }
    nameText(name, &b, &n);
    return std::string(reinterpret_cast<const char*>(b), n);
}

PSObject literal(const char* text)
{
    PSObject n;
    nameFromCString(text, &n);
    n.attr &= ~kAttrExecutable;
    return n;
}

} // namespace

class VMImageTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        messages.clear();
        vmImageMessageSinkSet(collectMessage);
        boot(0);
    }

    void TearDown() override
    {
        vmImageMessageSinkSet(nullptr);
        vmCoreRelease();
        KernelTest::TearDown();
    }

    void boot(std::size_t pad)
    {
        fresh(pad);
        ASSERT_EQ(interpreterBootImageFile(VZT_VM_IMAGE_FILE), 1) << "no image at " VZT_VM_IMAGE_FILE;
        // The control operators' own stop is not in the image's table yet.
        if (operatorTable.procs[kOp_stop] == unregisteredOp)
            operatorTableSet(kOp_stop, standInStop);
    }

    // Fresh interpreter memory and a stream list of its own: the list a
    // test before left names records in the memory that went, which a
    // collection here would visit.
    static void fresh(std::size_t pad = 0)
    {
        vmCoreFresh(kMemoryBytes, pad);
        streamListInit();
    }

    static PSObject systemdict() { return vm.sharedRoot->systemdict; }

    static bool lookup(const PSObject& dict, const char* key, PSObject* out)
    {
        return dictGetNoCheck(dict, literal(key), out);
    }

    // Runs text; answers the operand stack's depth afterwards.
    static int run(const char* text)
    {
        PSObject s;
        stringFromCString(0, text, &s);
        s.attr |= kAttrExecutable;
        if (interpExecute(s) != 0)
            interpSetError(0);
        return stackDepth(operandStack);
    }

    static PSObject errorEntry(const char* key)
    {
        PSObject err, value;
        EXPECT_TRUE(lookup(systemdict(), "$error", &err));
        EXPECT_TRUE(lookup(err, key, &value)) << key;
        return value;
    }
};

TEST_F(VMImageTest, TheBuiltImageLoadsWithItsRootsAndDictionaries)
{
    ASSERT_NE(vm.sharedRoot, nullptr);
    EXPECT_EQ(vm.sharedRoot->version, 'e');
    EXPECT_EQ(vm.sharedRoot->loads, 1u);
    EXPECT_EQ(vm.languageLevel, 3);
    EXPECT_EQ(objectType(systemdict()), kTypeDictionary);
    EXPECT_GE(vm.sharedRoot->operatorCount, std::uint16_t(kBuiltinOperatorCount));
    for (const char* key : {"userdict", "errordict", "$error", "statusdict", "globaldict", "serverdict"}) {
        PSObject d;
        ASSERT_TRUE(lookup(systemdict(), key, &d)) << key;
        EXPECT_EQ(objectType(d), kTypeDictionary) << key;
    }
    // Internal arrays: the error names and the system names in their order.
    const PSObject* errors = internalArrayGet(kInternalErrorNames, kErrorNameCount);
    for (int i = 0; i < kErrorNameCount; ++i)
        EXPECT_EQ(textOf(errors[i]), ErrorNameTexts[i]);
    const PSObject* names = internalArrayGet(kInternalSystemNames, kSystemNameCount);
    EXPECT_EQ(textOf(names[kSysNameErrorDict]), "$error");
    EXPECT_EQ(textOf(names[kSysNameErrorInfo]), "errorinfo");
    EXPECT_EQ(textOf(names[24 + kTypeInteger]), "integertype");
    EXPECT_EQ(textOf(names[24 + kSubtypeMark]), "marktype");
    internalArrayGet(kInternalContexts, kInternalContextsLength);
}

TEST_F(VMImageTest, OperatorIndicesAndNamesAgreeWithTheCode)
{
    PSObject internal = indexedDictObject(false, kLocalRootInternalOps);
    for (int i = 0; i < kBuiltinOperatorCount; ++i) {
        const OperatorDef& d = BuiltinOperators[i];
        PSObject op;
        ASSERT_TRUE(lookup(d.name[0] == '@' ? internal : systemdict(), d.name, &op)) << d.name;
        ASSERT_EQ(objectType(op), kTypeOperator) << d.name;
        EXPECT_EQ(objectLength(op), std::uint32_t(i)) << d.name;
        EXPECT_EQ(textOf(op), d.name);
        PSObject fromIndex;
        operatorObjectFromIndex(std::uint16_t(i), &fromIndex);
        EXPECT_EQ(fromIndex.value, op.value) << d.name;
        if (d.proc) {
            EXPECT_EQ(operatorTable.procs[i], d.proc) << d.name;
        } else if (i != kOp_stop) {
            EXPECT_EQ(operatorTable.procs[i], unregisteredOp) << d.name;
        }
    }
    // Set slots in the order of the list, each at the sum of the counts before it.
    std::uint32_t expected = 0;
    for (int s = 0; s < kBuiltinOperatorSetCount; ++s) {
        const OperatorSetDef* set = builtinOperatorSet(BuiltinOperatorSets[s].key);
        std::uint32_t base = 0;
        EXPECT_EQ(operatorSetFind(set->key, false, &base), s);
        EXPECT_EQ(base, expected);
        EXPECT_EQ(operatorSetCount(s), set->count);
        expected += set->count;
    }
    EXPECT_EQ(kOp_abs, builtinOperatorSet(0x101)->first);
    EXPECT_EQ(builtinOperatorSet(0x101)->count, 126);
    PSObject add;
    ASSERT_TRUE(lookup(systemdict(), "add", &add));
    EXPECT_EQ(objectLength(add), std::uint32_t(kOp_add));

    // Operators the image's packages registered one at a time answer their
    // names by index as well.
    for (const char* name : {"[", "]"}) {
        PSObject op, back;
        ASSERT_TRUE(lookup(systemdict(), name, &op)) << name;
        operatorObjectFromIndex(std::uint16_t(objectLength(op)), &back);
        EXPECT_EQ(textOf(back), name);
    }
    PSObject mark, back;
    ASSERT_TRUE(lookup(internal, "@exec", &mark));
    operatorObjectFromIndex(std::uint16_t(objectLength(mark)), &back);
    EXPECT_EQ(textOf(back), "@exec");
    EXPECT_EQ(operatorTable.procs[objectLength(mark)], execMarkOp);
}

// Each package hands its own procedures to the built-in table at its start;
// one that forgot would leave its operators unregistered in every job.  Only
// the file package's slots, filled by name, have none in the list.
TEST_F(VMImageTest, EveryPackageHandsItsProceduresOverAtStart)
{
    for (int i = 0; i < kBuiltinOperatorCount; ++i) {
        const OperatorDef& d = BuiltinOperators[i];
        if (d.byName)
            continue;
        ASSERT_NE(d.proc, nullptr) << d.name << " (package " << (d.key >> 8) << ")";
        EXPECT_EQ(operatorTable.procs[i], d.proc) << d.name;
    }
}

TEST_F(VMImageTest, ProgramsRunOverTheImage)
{
    EXPECT_EQ(run("1 2 add 10 mul"), 1);
    EXPECT_EQ(objectInt(*stackIndex(operandStack, 0)), 30);
    opStackDrop();
    EXPECT_EQ(run("/x 5 def x x mul [ 1 2 ] length"), 2);
    EXPECT_EQ(objectInt(*stackIndex(operandStack, 0)), 2);
    EXPECT_EQ(objectInt(*stackIndex(operandStack, 1)), 25);
}

TEST_F(VMImageTest, ErrorsReachErrordictWithTheirNameAndOffendingCommand)
{
    struct Case {
        const char* program;
        const char* error;
        const char* command;
    };
    const Case cases[] = {
        {"1 (a) add", "typecheck", "add"},
        {"pop", "stackunderflow", "pop"},
        {"nosuchname", "undefined", "nosuchname"},
        {"1 0 idiv", "undefinedresult", "idiv"},
        {"-1 array", "rangecheck", "array"},
    };
    for (const Case& c : cases) {
        run("clear");
        run(c.program);
        EXPECT_TRUE(objectBool(errorEntry("newerror"))) << c.program;
        EXPECT_EQ(textOf(errorEntry("errorname")), c.error) << c.program;
        EXPECT_EQ(textOf(errorEntry("command")), c.command) << c.program;
    }
}

TEST_F(VMImageTest, TheImageLoadsAnywhereInMemory)
{
    vmCoreRelease();
    boot(std::size_t(3) << 20);
    EXPECT_EQ(run("3 4 add"), 1);
    EXPECT_EQ(objectInt(*stackIndex(operandStack, 0)), 7);
    run("clear 1 (a) sub");
    EXPECT_EQ(textOf(errorEntry("errorname")), "typecheck");
}

TEST_F(VMImageTest, OperatorsRegisteredOneAtATimeFillDynamicSetsOfFifty)
{
    std::uint32_t base = 0;
    ASSERT_GE(operatorSetFind(kOperatorDynamicKeyFirst, false, &base), 0) << "the image's own dynamic set";
    // Start-up may have filled some sets already; the loop fills the last
    // and opens the next.
    std::uint16_t next = kOperatorDynamicKeyFirst + 1;
    while (operatorSetFind(next, false, &base) >= 0)
        ++next;
    std::vector<std::uint32_t> indices;
    for (int i = 0; i < 51; ++i) {
        std::string name = "dyn" + std::to_string(i);
        registerOperator(name.c_str(), otherProc);
        PSObject op;
        ASSERT_TRUE(dictStackLoad(literal(name.c_str()), &op));
        indices.push_back(objectLength(op));
        EXPECT_EQ(textOf(op), name);
    }
    std::uint32_t second = 0;
    ASSERT_GE(operatorSetFind(next, false, &second), 0) << "a further dynamic set";
    // The first set's free entries are used up first, then the second set
    // opens at its base; indices run on consecutively within each set.
    EXPECT_LT(indices.front(), second);
    EXPECT_NE(std::find(indices.begin(), indices.end(), second), indices.end());
    EXPECT_LT(indices.back(), second + kOperatorDynamicBlock);
    for (std::size_t i = 1; i < indices.size(); ++i)
        if (indices[i] != second) {
            EXPECT_EQ(indices[i], indices[i - 1] + 1);
        }
    PSObject back;
    operatorObjectFromIndex(std::uint16_t(indices.back()), &back);
    EXPECT_EQ(textOf(back), "dyn50");
}

TEST_F(VMImageTest, RegisteringAnExistingNameKeepsItsIndex)
{
    registerOperator("mine", otherProc);
    PSObject first;
    ASSERT_TRUE(dictStackLoad(literal("mine"), &first));
    registerOperator("mine", otherProc); // the same procedure: nothing changes
    PSObject again;
    ASSERT_TRUE(dictStackLoad(literal("mine"), &again));
    EXPECT_EQ(objectLength(again), objectLength(first));

    ErrorFrame frame;
    EXPECT_TRUE(frame.protect([] { registerOperator("mine", anotherProc); }));
    EXPECT_EQ(operatorTable.procs[objectLength(first)], otherProc);

    // A built-in slot without a procedure takes one.
    if (operatorTable.procs[kOp_flush] == unregisteredOp) {
        registerOperator("flush", otherProc);
        EXPECT_EQ(operatorTable.procs[kOp_flush], otherProc);
    }
    // A name bound to something else is left alone.
    run("/notop 7 def");
    std::uint32_t count = operatorTable.count;
    registerOperator("notop", otherProc);
    PSObject v;
    ASSERT_TRUE(dictStackLoad(literal("notop"), &v));
    EXPECT_EQ(objectType(v), kTypeInteger);
    EXPECT_EQ(operatorTable.count, count);
}

TEST_F(VMImageTest, DamagedImagesAreRefusedWithTheirMessages)
{
    std::vector<std::uint8_t> good = imageBytes();
    ASSERT_GT(good.size(), 100u);

    std::vector<std::uint8_t> badMagic = good;
    badMagic[3] ^= 0xff;
    std::vector<std::uint8_t> shortHeader(good.begin(), good.begin() + 20);
    std::vector<std::uint8_t> truncated(good.begin(), good.end() - 5);
    std::vector<std::uint8_t> otherOrder = good;
    otherOrder[otherOrder.size() - 4] ^= 1;

    // Pointers into no segment: a relocation's location in a segment the
    // image does not have, one whose word would cross its segment's end, a
    // value past the end, and an allocation pointer outside the space.
    auto be32 = [](const std::vector<std::uint8_t>& b, std::size_t at) {
        return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) |
               b[at + 3];
    };
    auto put32 = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + std::size_t(i)] = std::uint8_t(v >> (24 - 8 * i));
    };
    std::size_t at = kVMImageHeaderBytes;
    const std::uint32_t firstLength = be32(good, at + 12) - be32(good, at + 8);
    for (;;) {
        std::uint32_t next = be32(good, at);
        at += kVMImageSegmentHeaderBytes + (be32(good, at + 16) - be32(good, at + 8));
        if (next == 0)
            break;
    }
    ASSERT_GT(be32(good, at), 0u) << "the built image has relocations";
    const std::size_t firstEntry = at + 4;
    std::vector<std::uint8_t> noSegment = good;
    put32(noSegment, firstEntry, 0xFE000000u);
    std::vector<std::uint8_t> acrossEnd = good;
    put32(acrossEnd, firstEntry, firstLength - 2);
    std::vector<std::uint8_t> valuePastEnd = good;
    put32(valuePastEnd, firstEntry + 4, firstLength + 1);
    std::vector<std::uint8_t> allocOutside = good;
    put32(allocOutside, 8, 0xFE000010u);
    // A first segment too short to hold the shared root.
    std::vector<std::uint8_t> shortRoot(good.begin(), good.begin() + kVMImageHeaderBytes);
    std::vector<std::uint8_t> segment(kVMImageSegmentHeaderBytes + 8, 0);
    put32(segment, 8, 0x1000);
    put32(segment, 12, 0x2000);
    put32(segment, 16, 0x1008);
    shortRoot.insert(shortRoot.end(), segment.begin(), segment.end());
    put32(shortRoot, 8, 4);
    shortRoot.insert(shortRoot.end(), {0, 0, 0, 0});
    shortRoot.insert(shortRoot.end(), good.end() - kVMImageConfigBytes, good.end());

    struct Case {
        const std::vector<std::uint8_t>* bytes;
        const char* message;
    };
    const char* damaged = "File error while attempting to read VM!";
    const Case cases[] = {
        {&badMagic, "Invalid password in VM file.\nFile error while attempting to read VM!"},
        {&shortHeader, "Failed to read shared VM header\nFile error while attempting to read VM!"},
        {&truncated, damaged},
        {&otherOrder, "The VM was written in another byte order.\nFile error while attempting to read VM!"},
        {&noSegment, damaged},
        {&acrossEnd, damaged},
        {&valuePastEnd, damaged},
        {&allocOutside, damaged},
        {&shortRoot, damaged},
    };
    for (const Case& c : cases) {
        messages.clear();
        MemorySource m{c.bytes};
        VMImageSource source{&m, memoryRead};
        EXPECT_EQ(VMImageLoad(&source, nullptr), 0) << "case " << &c - cases;
        EXPECT_EQ(messages, c.message) << "case " << &c - cases;
    }
    EXPECT_EQ(VMImageLoad(nullptr, nullptr), 0);

    // The intact bytes load again.
    messages.clear();
    MemorySource m{&good};
    VMImageSource source{&m, memoryRead};
    EXPECT_EQ(VMImageLoad(&source, nullptr), 1);
    EXPECT_EQ(messages, "");
    EXPECT_EQ(vm.sharedRoot->version, 'e');
}

TEST_F(VMImageTest, AnImageOfAnotherVersionEndsTheBoot)
{
    std::vector<std::uint8_t> bytes = imageBytes();
    // The version byte: 36 bytes into the shared root, which opens the first
    // segment's contents.
    const std::size_t at = kVMImageHeaderBytes + kVMImageSegmentHeaderBytes + 36;
    ASSERT_EQ(bytes[at], 'e');
    bytes[at] = 'd';
    vmCoreRelease();
    fresh();
    messages.clear();
    MemorySource m{&bytes};
    VMImageSource source{&m, memoryRead};
    ErrorFrame frame;
    ASSERT_TRUE(frame.protect([&] { interpreterBootImage(&source); }));
    EXPECT_EQ(frame.code(), kStopCodeTerminate);
    EXPECT_EQ(messages, "\a\n\a\nThe VM being restored is not compatible with this version of PS.\n");

    // No image at all.
    messages.clear();
    fresh();
    EXPECT_EQ(interpreterBootImage(nullptr), 0);
    EXPECT_EQ(messages, "Can't find a VM to restore!\n");
}

TEST_F(VMImageTest, AFailedStartProcedureIsReportedByName)
{
    struct Case {
        std::int32_t code;
        const char* message;
    };
    const Case cases[] = {
        {kErrCodeRecorded, "Unhandled PostScript error \"typecheck\" during initialization procedure\n"},
        {kStopCodeInterrupt, "initialization procedure lost control\n"},
        {kStopCodeExit, "Invalid exit during initialization procedure\n"},
    };
    for (const Case& c : cases) {
        messages.clear();
        ErrorFrame raised;
        raised.protect([] { raiseErrorIndex(kErrNameTypeCheck); });
        ErrorFrame frame;
        ASSERT_TRUE(frame.protect([&] { bootFailureReport(c.code, "initialization"); }));
        EXPECT_EQ(frame.code(), kStopCodeTerminate);
        EXPECT_EQ(messages, c.message);
    }
    // Any other code goes on unchanged.
    ErrorFrame frame;
    ASSERT_TRUE(frame.protect([] { bootFailureReport(kStopCodeStop, "initialization"); }));
    EXPECT_EQ(frame.code(), kStopCodeStop);
    EXPECT_EQ(messages, "Invalid exit during initialization procedure\n");
}

TEST_F(VMImageTest, NamesAreDefinedOnlyWhereTheyAreNotBound)
{
    nameDefineUnlessBound("freshkey", makeInteger(5));
    nameDefineUnlessBound("add", makeInteger(6)); // systemdict has it
    PSObject v;
    ASSERT_TRUE(dictStackLoad(literal("freshkey"), &v));
    EXPECT_EQ(objectInt(v), 5);
    ASSERT_TRUE(dictStackLoad(literal("add"), &v));
    EXPECT_EQ(objectType(v), kTypeOperator);

    PSObject a = NullObject, b = NullObject;
    const NameEntry table[] = {{"alpha", &a}, {"beta", &b}, {nullptr, nullptr}};
    namesFromCStrings(table);
    EXPECT_EQ(textOf(a), "alpha");
    EXPECT_EQ(textOf(b), "beta");
}

TEST_F(VMImageTest, ALevelOneImageHasNoLevelTwoOperators)
{
    std::ifstream in(VZT_VM_IMAGE_SOURCE, std::ios::binary);
    ASSERT_TRUE(in.good());
    std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string path = ::testing::TempDir() + "levelOne.VM";
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::string why;
    bool built = vmImageBuild(source, 1, out, &why);
    std::fclose(out);
    ASSERT_TRUE(built) << why;

    fresh();
    ASSERT_EQ(interpreterBootImageFile(path.c_str()), 1);
    std::remove(path.c_str());
    EXPECT_EQ(vm.languageLevel, 1);
    PSObject v;
    for (const char* name : {"<<", "gcheck", "undef", "defineusername", "vmreclaim"})
        EXPECT_FALSE(lookup(systemdict(), name, &v)) << name;
    for (const char* name : {"add", "save", "vmstatus", "xor"})
        EXPECT_TRUE(lookup(systemdict(), name, &v)) << name;
    std::uint32_t base = 0;
    EXPECT_GE(operatorSetFind(0x105, false, &base), 0);
    EXPECT_LT(operatorSetFind(0x102, false, &base), 0);
    EXPECT_TRUE(lookup(indexedDictObject(false, kLocalRootInternalOps), "@jobexec", &v));
    PSObject stop;
    ASSERT_TRUE(lookup(systemdict(), "stop", &stop));
    if (operatorTable.procs[objectLength(stop)] == unregisteredOp)
        operatorTableSet(objectLength(stop), standInStop);
    EXPECT_EQ(run("2 3 mul"), 1);
    EXPECT_EQ(objectInt(*stackIndex(operandStack, 0)), 6);
    run("clear 1 (x) mul");
    EXPECT_EQ(textOf(errorEntry("errorname")), "typecheck");
    EXPECT_EQ(textOf(errorEntry("command")), "mul");
}

// The image's two builds are compared word for word to find its addresses:
// a collection while it is built would leave bytes of storage it gave back
// next to live ones (alignment padding, the unused end of a reused hole),
// which differ between the builds and pass for addresses or fail the
// comparison.  Collections asked for while the start-up program runs, and
// the attention an error sets, which would run them, leave none.
TEST_F(VMImageTest, CollectionsAskedForWhileTheImageIsBuiltDoNotRun)
{
    std::ifstream in(VZT_VM_IMAGE_SOURCE, std::ios::binary);
    ASSERT_TRUE(in.good());
    std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    source += "\n300 { 40 array pop (storage given back) 30 string copy pop } repeat\n"
              "2 vmreclaim 1 vmreclaim { nosuchname } stopped pop\n";
    std::string path = ::testing::TempDir() + "askedCollections.VM";
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::string why;
    bool built = vmImageBuild(source, kVMImageFullLevel, out, &why);
    std::fclose(out);
    std::remove(path.c_str());
    EXPECT_TRUE(built) << why;
    EXPECT_EQ(gcCollectionCount(true), 0u);
    EXPECT_EQ(gcCollectionCount(false), 0u);
}

TEST_F(VMImageTest, TheImageSurvivesCollections)
{
    run("/keep [ 1 2 3 ] def /drop 100 array def /drop null def");
    ASSERT_EQ(run("keep length"), 1) << textOf(errorEntry("errorname"));
    opStackDrop();
    gcCollectGlobal();
    gcCollectLocal(vm.localSpace);
    EXPECT_EQ(run("clear keep length 4 5 add"), 2) << textOf(errorEntry("errorname")) << " in " << textOf(errorEntry("command"));
    ASSERT_EQ(stackDepth(operandStack), 2);
    EXPECT_EQ(objectInt(*stackIndex(operandStack, 0)), 9);
    run("clear (s) 1 add");
    EXPECT_EQ(textOf(errorEntry("errorname")), "typecheck");
    EXPECT_EQ(textOf(errorEntry("command")), "add");
    PSObject op;
    ASSERT_TRUE(lookup(systemdict(), "mul", &op));
    PSObject back;
    operatorObjectFromIndex(std::uint16_t(kOp_mul), &back);
    EXPECT_EQ(textOf(back), "mul");
}

TEST_F(VMImageTest, TheImageCarriesTheBinarySystemNamesAndTheBinaryParameters)
{
    // The system name table of binary tokens: the standard encoding, the
    // rest unbound; the collector keeps it.
    for (std::uint32_t i = 0; i < kBinarySystemNameCount; ++i) {
        std::uint32_t record = binarySystemNameAt(i);
        if (!BinarySystemNameTexts[i]) {
            EXPECT_EQ(record, 0u) << i;
            continue;
        }
        ASSERT_NE(record, 0u) << i;
        PSObject n = ObjectTemplates[kTemplateLiteralName];
        n.value = record;
        EXPECT_EQ(textOf(n), BinarySystemNameTexts[i]);
    }
    EXPECT_EQ(binarySystemNameAt(kBinarySystemNameCount), 0u);
    gcCollectGlobal();
    EXPECT_EQ(textOf(PSObject{ObjectTemplates[kTemplateLiteralName].attr, binarySystemNameAt(121)}), "printobject");

    // statusdict's byte order, from one place; the parameters.
    PSObject statusdict, order;
    ASSERT_TRUE(lookup(systemdict(), "statusdict", &statusdict));
    ASSERT_TRUE(lookup(statusdict, "byteorder", &order));
    EXPECT_EQ(objectType(order), kTypeBoolean);
    std::int32_t flag = -1;
    ASSERT_EQ(paramGet("system", "ByteOrder", &flag), 1);
    EXPECT_EQ(flag, objectBool(order) ? 1 : 0);
    const char* format = nullptr;
    ASSERT_EQ(paramGet("system", "RealFormat", &format), 1);
    EXPECT_STREQ(format, "IEEE");
    std::int32_t stamp = 0;
    ASSERT_EQ(paramGet("system", "BuildTime", &stamp), 1);
    EXPECT_EQ(stamp, os_buildtime());
    // Set once: a later write is ignored.
    ParamItem item{"BuildTime", {}};
    item.value.integer = 5;
    paramSetOne("system", &item, 1, 0);
    paramGet("system", "BuildTime", &stamp);
    EXPECT_EQ(stamp, os_buildtime());
}

TEST_F(VMImageTest, FoundResourcesComeFromTheInstanceTableUntilPurged)
{
    // The machinery's findresource answers a marker from now on: an
    // instance that comes back is one the table kept.
    PSObject proc;
    vmSelectSpace(true);
    ASSERT_EQ(run("{ pop pop (machinery) }"), 1);
    opStackPop(&proc);
    vmSelectSpace(false);
    auto findsMachinery = [](const char* job) {
        if (run(job) != 1 || objectType(*stackIndex(operandStack, 0)) != kTypeString)
            return false;
        run("clear");
        return true;
    };
    ASSERT_EQ(run("/ProcSet /Category findresource pop "
                  "/R1 << /v 1 >> /ProcSet defineresource pop (R1) /ProcSet findresource /v get"), 1);
    EXPECT_EQ(objectInt(*stackIndex(operandStack, 0)), 1);
    run("clear");
    dictPutNoCheck(internalDictGet(), literal("@findresource"), proc);
    std::uint32_t kept = resourceInstanceCount();
    EXPECT_GE(kept, 1u);
    EXPECT_EQ(run("/R1 /ProcSet findresource /v get"), 1);
    run("clear");
    // Global allocation keeps records of its own.
    EXPECT_TRUE(findsMachinery("true setglobal /R1 /ProcSet findresource false setglobal"));
    // A redefinition purges the key's records.
    run("/R1 << /v 2 >> /ProcSet defineresource pop clear");
    EXPECT_FALSE(findsMachinery("/R1 /ProcSet findresource"));
    EXPECT_EQ(run("/v get"), 1);
    EXPECT_EQ(objectInt(*stackIndex(operandStack, 0)), 2);
    run("clear");
    // A record made inside a save goes with the restore.
    std::uint32_t before = resourceInstanceCount();
    run("save /R2 << >> /ProcSet defineresource pop restore clear");
    EXPECT_EQ(resourceInstanceCount(), before);
    // Defining a category purges the records of its instances.
    EXPECT_EQ(run("/R1 /ProcSet findresource type /dicttype eq"), 1);
    run("clear /ProcSet /ProcSet /Category findresource /Category defineresource pop clear");
    EXPECT_TRUE(findsMachinery("/R1 /ProcSet findresource"));
}

namespace {

// The resource bracket as the test sees it: its depth, and the depths that
// the test's operator noted.
int bracketDepth = 0;
std::string bracketNotes;

void bracketIn(std::intptr_t) { ++bracketDepth; }
void bracketOut(std::intptr_t) { --bracketDepth; }
void noteBracket() { bracketNotes += std::to_string(bracketDepth); }

} // namespace

TEST_F(VMImageTest, TheResourceBracketHoldsWhileTheMachineryRunsOnly)
{
    resourceLoadHooksSet(bracketIn, bracketOut, 0);
    bracketDepth = 0;
    bracketNotes.clear();
    registerOperator("bracketnote", noteBracket);
    // A category's procedures run inside the bracket; resourceforall's
    // procedure outside it, once for each instance.
    run("true setglobal /Probe /Generic /Category findresource dup length dict copy "
        "dup /FindResource { pop bracketnote 0 } put /Category defineresource pop false setglobal clear");
    run("/x /Probe findresource clear");
    EXPECT_EQ(bracketNotes, "1");
    run("/B1 << >> /ProcSet defineresource pop /B2 << >> /ProcSet defineresource pop clear");
    bracketNotes.clear();
    run("(B?) { pop bracketnote } 10 string /ProcSet resourceforall");
    EXPECT_EQ(bracketNotes, "00");
    // Left again however the machinery or the procedure ends.
    for (const char* job : {"/nothing /ProcSet findresource", "(B?) { pop exit } 10 string /ProcSet resourceforall",
                            "(B?) { pop nosuchname } 10 string /ProcSet resourceforall",
                            "(B?) { pop stop } 10 string /ProcSet resourceforall", "/x 5 /Filter defineresource",
                            "/B1 /Nothing resourcestatus"}) {
        run((std::string("{ ") + job + " } stopped clear").c_str());
        EXPECT_EQ(bracketDepth, 0) << job;
    }
    resourceLoadHooksSet(nullptr, nullptr, 0);
}

} // namespace vmImageTest
