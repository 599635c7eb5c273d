// Font files through the font-file scanner: the input is a font file on the
// disk, run with @fontfilerun (the first byte chooses a Type 1, a Type 42
// or a CIDFont header to put before the rest, or none).  Whatever the file holds, the
// run ends in a font or an error with the stacks back where they were; then
// every piece that a record the scanner made names is read back (glyph
// programs, or byte ranges of TrueType or CIDFont data) and ends in its bytes or
// invalidfont or ioerror, never outside the record or the file.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzzInterpreter.h"
#include "interp/exec/engine.h"
#include "interp/memory/vm.h"
#include "interp/objects/arrayOps.h"
#include "interp/objects/dict.h"
#include "interp/objects/name.h"
#include "interp/fonts/fontData.h"
#include "interp/fonts/fontFileScanner.h"
#include "interp/streams/fileObject.h"
#include "interp/streams/hostFile.h"
#include "interp/streams/stream.h"
#include "host/service/misc.h"
#include "platform/ios.h"

namespace {

constexpr int kRunsPerBoot = 300;
constexpr std::uint32_t kPiecesRead = 64;

fuzz::BootedInterpreter interpreter(1 << 30);
std::string disk;
int runs = 0;
int files = 0;

PSObject literal(const char* text)
{
    PSObject n;
    nameFromCString(text, &n);
    n.attr &= ~kAttrExecutable;
    return n;
}

// A boot with the file package started and the scanner's operator where
// the input's program finds it.
void boot()
{
    // The previous interpreter's streams (its standard files, the files its
    // inputs opened, the kept-open font files) hold host files: close them.
    static bool booted = false;
    if (booted)
        streamsCloseAll();
    booted = true;
    interpreter.boot();
    // The new interpreter's stream list and its kept-open files table (made
    // in the new memory), which font data reads go through.
    streamListInit();
    stdoutStream = unixStreamOpen("/scsi0/stdout.log", "w");
    stderrStream = unixStreamOpen("/scsi0/stderr.log", "w");
    fuzz::check(stderrStream != nullptr, "no error stream");
    filePackageStart(1);
    PSObject op;
    fuzz::check(dictGetNoCheck(indexedDictObject(false, kLocalRootInternalOps), literal("@fontfilerun"), &op),
                "no @fontfilerun");
    dictPutNoCheck(vm.sharedRoot->systemdict, literal("@fontfilerun"), op);
    type42KindRegister();
    // A file may loop: each input has a budget of engine steps.
    fuzz::StepBudget::install();
    runs = 0;
}

// Reads what the record names; errors are fine, reads outside are not.
void piecesRead(const PSObject& record)
{
    if (!fontFileRecordValid(record))
        return;
    const auto* p = static_cast<const std::uint8_t*>(arenaPtr(record.value));
    std::uint32_t n = std::uint32_t(p[6]) << 8 | p[7];
    bool ranges = p[8] != 1;
    for (std::uint32_t i = 0; i < n && i < kPiecesRead; ++i) {
        ErrorFrame frame;
        frame.protect([&] {
            FontDataRef* ref = ranges ? fontDataGet(record, i * 37, 1 + i % 300) : fontDataGet(record, i, 0);
            std::uint32_t sum = 0;
            for (std::uint32_t k = 0; k < ref->length; ++k)
                sum += ref->data[k];
            (void)sum;
            fontDataRelease(ref);
        });
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::kernelStart(ClockMode::Virtual, "tFuzz", 100);
    fuzz::quietConsole();
    disk = fuzz::scratchFolder("fontfile");
    ios::iosInit();
    fuzz::check(ios::dosFsDevCreate("/scsi0", disk) == OK, "no disk");
    fuzz::check(set_resource_path("/scsi0/pesko/") == 0, "no resource path");
    fuzz::check(S_ForceBrainAvailUpdate() == 0, "no disk budget");
    fuzz::emptyFolder(disk, [](const std::string&) { return false; });
    std::filesystem::create_directories(disk + "/pesko");
    boot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > (1u << 16))
        return 0;
    if (++runs > kRunsPerBoot)
        boot();
    static const char* const headers[] = {"", "%!PS-AdobeFont-1.0: Fuzz 1\n", "%!PS-TrueTypeFont-1.0: Fuzz 1\n",
                                          "%!PS-Adobe-3.0 Resource-CIDFont\n"};
    std::string file = size ? headers[data[0] % 4] : "";
    if (size)
        file.append(reinterpret_cast<const char*>(data + 1), size - 1);
    // A name of its own each time: the kept-open files remember names.
    std::string name = "f" + std::to_string(++files % 1000) + ".t1";
    fuzz::writeFile(disk + "/pesko/" + name, reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
    fuzz::StepBudget::restart();
    interpreter.underSave([&] {
        std::int32_t dicts = stackDepth(dictionaryStack);
        fuzz::runText("{ (" + name + ") @fontfilerun } stopped");
        while (stackDepth(dictionaryStack) > dicts)
            dictStackEnd();
        stackClear(operandStack);
        fuzz::StepBudget::restart();
        // Every font the file defined (or left in userdict), with its record.
        fuzz::runText("[ FontDirectory { exch pop } forall GlobalFontDirectory { exch pop } forall "
                "userdict { exch pop } forall ]");
        PSObject fonts;
        if (stackDepth(operandStack) > 0) {
            opStackPop(&fonts);
            for (std::uint32_t i = 0; objectType(fonts) == kTypeArray && i < objectLength(fonts); ++i) {
                PSObject font, record;
                arrayGetNoAccessCheck(fonts, i, &font);
                if (objectType(font) == kTypeDictionary &&
                    dictGetNoCheck(font, literal("CharStoreRecord"), &record))
                    piecesRead(record);
            }
        }
    });
    std::remove((disk + "/pesko/" + name).c_str());
    return 0;
}
