// CMap decoding: two-byte codes of a CMap shaped like a Japanese one (94
// rows of 94 codes, every other code a CID of its own, so the mapping table
// holds about 4400 entries in four strings) decoded through the compiled
// map, codes per second; and the compilation of that CMap, CMaps per
// second.
#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/benchTiming.h"
#include "bench/support/benchWorld.h"
#include "interp/objects/objectStack.h"
#include "interp/fonts/cmapCodeMap.h"

namespace {

std::string cmapText()
{
    std::string body = "/CIDInit /ProcSet findresource begin 12 dict begin begincmap "
                       "2 begincodespacerange <00> <80> <A1A1> <FEFE> endcodespacerange "
                       "1 begincidrange <20> <7E> 1 endcidrange ";
    char text[64];
    int cid = 100;
    for (int row = 0xA1; row <= 0xFE; ++row) {
        body += "47 begincidchar ";
        for (int cell = 0xA1; cell <= 0xFE; cell += 2) {
            std::snprintf(text, sizeof text, "<%02X%02X> %d ", row, cell, cid++);
            body += text;
        }
        body += "endcidchar ";
    }
    body += "endcmap /B currentdict /CMap defineresource pop end end";
    return body;
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = bench::secondsArgument(argc, argv);
    if (!bench::interpreterStart(std::int64_t(64) << 20))
        return 1;
    const std::string text = cmapText();
    bench::runPS(text);
    bench::runPS("/B /CMap findresource /DecodeMap get");
    PSObject map;
    opStackPop(&map);

    // A text of two-byte codes (every cell, mapped or not) and ASCII.
    std::vector<std::uint8_t> codes;
    for (int row = 0xA1; row <= 0xFE; ++row)
        for (int cell = 0xA1; cell <= 0xFE; ++cell) {
            codes.push_back(std::uint8_t(row));
            codes.push_back(std::uint8_t(cell));
            if (cell % 8 == 0)
                codes.push_back('a');
        }
    std::uint64_t sum = 0;
    double per = bench::secondsPer(seconds, [&] {
        for (std::size_t at = 0; at < codes.size();) {
            CodeMapResult r{};
            cmapCodeDecode(map, codes[at], codes.data() + at + 1, std::uint32_t(codes.size() - at - 1), false, &r);
            sum += r.value;
            at += r.bytes;
        }
    });
    std::size_t codesPerRun = 0;
    for (std::size_t at = 0; at < codes.size(); ++codesPerRun) {
        CodeMapResult r{};
        cmapCodeDecode(map, codes[at], codes.data() + at + 1, std::uint32_t(codes.size() - at - 1), false, &r);
        at += r.bytes;
    }
    std::printf("decoding: %.2f million codes per second (checksum %llu)\n", double(codesPerRun) / per / 1e6,
                static_cast<unsigned long long>(sum % 1000));
    double compile = bench::secondsPer(seconds, [&] { bench::runPS(text); });
    std::printf("compiling a CMap of 4419 ranges: %.1f per second\n", 1.0 / compile);
    return 0;
}
