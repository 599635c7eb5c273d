// TrueType data through the Type 42 glue: the input is the sfnt (table
// directory and tables), put as the one sfnts string of a Type 42 font
// that is defined, measured, shown on the null device, turned into a path
// with charpath and shown again under a skewed matrix.  Every glyph must
// end in its marks or an error (invalidfont from broken data), never read
// outside the string, trip an impossible state or hang, and the
// interpreter runs the next input.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzzInterpreter.h"
#include "interp/exec/engine.h"
#include "interp/memory/arena.h"
#include "interp/memory/heap.h"
#include "interp/memory/pageManager.h"
#include "interp/objects/dict.h"

namespace {

fuzz::BootedInterpreter interpreter(200);

const char* const kProgram =
    "/FuzzData exch def /T42 12 dict begin /FontType 42 def /PaintType 0 def /FontMatrix [1 0 0 1 0 0] def "
    "/FontBBox [0 0 1 1] def /Encoding StandardEncoding def "
    "/CharStrings << /.notdef 0 /a 1 /b 2 /c 3 /d 4 /e 5 /f 6 /g 7 >> def "
    "/sfnts [ FuzzData ] def currentdict end definefont "
    "{ dup 20 scalefont setfont (abcdefg) stringwidth pop pop "
    "  gsave nulldevice 10 10 moveto (abcdefg) show grestore "
    "  newpath 0 0 moveto (abcdefg) false charpath "
    "  [30 5 -7 -25 0.3 0] makefont setfont gsave nulldevice 10 10 moveto (gfedcba) show grestore } stopped";

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::kernelStart(ClockMode::Virtual, "tFuzz", 100);
    fuzz::quietConsole();
    interpreter.boot();
    // Glyph programs may loop: each input has a budget of engine steps.
    fuzz::StepBudget::install();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 65534)
        return 0;
    fuzz::StepBudget::restart();
    interpreter.underSave([&] {
        const std::int32_t dicts = stackDepth(dictionaryStack);
        if (fuzz::runText(std::to_string(size) + " string"))
            return;
        PSObject sfnts;
        opStackPop(&sfnts);
        if (size)
            std::memcpy(arenaPtr(sfnts.value), data, size);
        opStackPush(sfnts);
        fuzz::runText(kProgram);
        while (stackDepth(dictionaryStack) > dicts)
            dictStackEnd();
        fuzz::StepBudget::restart();
        fuzz::check(!fuzz::runText("1 2 add pop"), "the interpreter no longer runs");
    });
    // The arena heap is out of the sanitizers' sight: a write past a block
    // shows as a broken header, perhaps only some inputs later.
    const char* reason = nullptr;
    if (!heapCheck(&reason))
        fuzz::check(false, std::string("heap damaged: ") + reason);
    // So are the page manager's free pages, whose links live in the pages.
    if (!pagesCheck(&reason))
        fuzz::check(false, std::string("pages damaged: ") + reason);
    return 0;
}
