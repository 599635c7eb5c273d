// CMap texts through compilation and decoding.  An input whose first byte is
// even is the body of a CMap (its codespace, cid, notdef and bf blocks,
// usefont and usecmap of the CMap /B defined beforehand), run through the
// CIDInit procedure set: only those words, hex strings, numbers, literal
// names and brackets are taken, so no input loops.  A map it compiles must
// pass the map check; it is loaded again by usecmap into a second CMap,
// whose map must pass too, and the input's bytes are decoded through both.
// An input whose first byte is odd is a forged compiled map (strings cut
// from the bytes): the check may refuse it, but neither the check nor the
// decoder may read outside its strings.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "fuzzInterpreter.h"
#include "interp/exec/engine.h"
#include "interp/memory/arena.h"
#include "interp/memory/save.h"
#include "interp/memory/vm.h"
#include "interp/objects/arrayOps.h"
#include "interp/objects/dict.h"
#include "interp/objects/stringOps.h"
#include "interp/fonts/cmapCodeMap.h"

namespace {

fuzz::BootedInterpreter interpreter;

const std::set<std::string>& words()
{
    static const std::set<std::string> w = {
        "begincodespacerange", "endcodespacerange", "begincidrange", "endcidrange", "begincidchar",
        "endcidchar",          "beginnotdefrange",  "endnotdefrange", "beginnotdefchar", "endnotdefchar",
        "beginbfrange",        "endbfrange",        "beginbfchar",   "endbfchar",       "usefont",
        "usecmap",             "begincmap",         "endcmap",       "[",               "]",
    };
    return w;
}

// The input's tokens that a CMap body may hold, or false for any other.
bool bodyOf(const std::uint8_t* data, std::size_t size, std::string* out)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        std::size_t start = i;
        if (c == '<') {
            std::size_t end = text.find('>', i);
            if (end == std::string::npos)
                return false;
            for (std::size_t k = i + 1; k < end; ++k)
                if (!std::isxdigit(static_cast<unsigned char>(text[k])) &&
                    !std::isspace(static_cast<unsigned char>(text[k])))
                    return false;
            i = end + 1;
        } else if (c == '[' || c == ']') {
            ++i;
        } else {
            while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])) && text[i] != '<' &&
                   text[i] != '[' && text[i] != ']')
                ++i;
            std::string token = text.substr(start, i - start);
            bool number = token.find_first_not_of("0123456789-") == std::string::npos;
            bool name = token.size() > 1 && token[0] == '/' &&
                        token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-_",
                                                1) == std::string::npos;
            if (!number && !name && !words().count(token))
                return false;
        }
        *out += text.substr(start, i - start) + " ";
    }
    return true;
}

int runText(const std::string& text)
{
    PSObject program;
    // Text longer than a string can hold is refused (limitcheck).
    ErrorFrame frame;
    if (frame.protect([&] { stringFromCString(0, text.c_str(), &program); }))
        return 1;
    program.attr |= kAttrExecutable;
    int failed = interpExecute(program);
    interpSetError(0);
    return failed;
}

std::string cmapText(const char* name, const std::string& body)
{
    return std::string("/CIDInit /ProcSet findresource begin 12 dict begin begincmap ") + body +
           " endcmap /" + name + " currentdict /CMap defineresource pop end end";
}

// The compiled map of CMap name, or null.
PSObject mapOf(const char* name)
{
    PSObject map = NullObject;
    std::string text = std::string("/") + name + " /CMap findresource /DecodeMap get";
    if (runText(text) == 0)
        opStackPop(&map);
    stackClear(operandStack);
    return map;
}

void decodeAll(const PSObject& map, const std::uint8_t* data, std::size_t size, bool mustWork)
{
    for (std::size_t i = 0; i < size && i < 512; ++i) {
        CodeMapResult r{};
        int answer = cmapCodeDecode(map, data[i], data + i + 1, std::uint32_t(size - i - 1), i & 1, &r);
        if (answer != 0) {
            fuzz::check(!mustWork, "a checked map was refused by the decoder");
            continue;
        }
        fuzz::check(r.bytes >= 1 && r.bytes <= 4, "a decoded code of no bytes or more than four");
        fuzz::check(r.kind <= 2, "a decoded kind out of range");
    }
}

void compiled(const std::uint8_t* data, std::size_t size)
{
    std::string body;
    if (!bodyOf(data + 1, size - 1, &body))
        return;
    runText(cmapText("B", "1 begincodespacerange <00> <FF> endcodespacerange "
                          "1 begincidrange <00> <FF> 1 endcidrange 1 beginnotdefrange <00> <1F> 0 endnotdefrange"));
    stackClear(operandStack);
    runText(cmapText("Fz", body));
    stackClear(operandStack);
    runText("cleardictstack");
    PSObject map = mapOf("Fz");
    if (objectIsNull(map))
        return;
    fuzz::check(codeMapCheck(map), "the compiler made a map the check refuses");
    decodeAll(map, data, size, true);
    runText(cmapText("Fz2", "/Fz usecmap"));
    stackClear(operandStack);
    runText("cleardictstack");
    PSObject again = mapOf("Fz2");
    fuzz::check(!objectIsNull(again), "a compiled map did not load again");
    fuzz::check(codeMapCheck(again), "a reloaded map fails the check");
    decodeAll(again, data, size, true);
}

// Strings cut from the bytes: each a 16-bit length, then that many bytes.
void forged(const std::uint8_t* data, std::size_t size)
{
    std::size_t at = 1;
    std::uint32_t count = 0;
    PSObject strings[16];
    while (at + 2 <= size && count < 16) {
        std::uint32_t length = (std::uint32_t(data[at]) << 8 | data[at + 1]) % 2048;
        at += 2;
        if (length > size - at)
            length = std::uint32_t(size - at);
        vmAllocString(length, &strings[count]);
        if (length)
            std::memcpy(arenaAt<std::uint8_t>(strings[count].value), data + at, length);
        at += length;
        ++count;
    }
    PSObject map;
    vmAllocArray(count, &map);
    for (std::uint32_t i = 0; i < count; ++i)
        arrayPutChecked(map.attr | kAttrAccessWrite, map.value, i, strings[i]);
    bool valid = codeMapCheck(map);
    decodeAll(map, data, size, valid);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::kernelStart(ClockMode::Virtual, "tFuzz", 100);
    interpreter.boot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > (1u << 16))
        return 0;
    interpreter.underSave([&] {
        ErrorFrame frame;
        frame.protect([&] {
            if (data[0] & 1)
                forged(data, size);
            else
                compiled(data, size);
        });
    });
    return 0;
}
