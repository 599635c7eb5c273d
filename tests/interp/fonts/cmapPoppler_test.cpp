// Every CMap of Debian's poppler-data that maps codes to CIDs compiles,
// usecmap included, and the codes of its cid ranges and chars decode to the
// CIDs the file gives.  The oracle reads each file's ranges itself: a code
// takes the CID of the last range (its own file's after those of the CMap
// it uses) whose box of bytes holds it; a code a later bf range takes over
// has no CID to check.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "cmapFixture.h"

namespace cmapPopplerTest {
namespace {

namespace fs = std::filesystem;

const char kCMapRoot[] = "/usr/share/poppler/cMap";

struct Range {
    std::vector<std::uint8_t> low, high;
    std::uint32_t cid;
    bool bf = false; // a byte-code or glyph-name range: no CID
};

struct CMapFile {
    fs::path path;
    std::string text;
    std::string uses; // the CMap of usecmap, or empty
    std::vector<Range> ranges;
    std::vector<std::size_t> bfRanges;
};

std::vector<std::uint8_t> hexBytes(const std::string& hex)
{
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(std::uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The file's tokens that matter: hex strings, numbers, names and words.
CMapFile readCMap(const fs::path& path)
{
    CMapFile f{path, {}, {}, {}, {}};
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    f.text = buffer.str();
    std::vector<std::string> tokens;
    const std::string& t = f.text;
    for (std::size_t i = 0; i < t.size();) {
        char c = t[i];
        if (c == '%') {
            while (i < t.size() && t[i] != '\n' && t[i] != '\r')
                ++i;
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (c == '<' && i + 1 < t.size() && t[i + 1] != '<') {
            std::size_t end = t.find('>', i);
            std::string hex;
            for (std::size_t k = i + 1; k < end; ++k)
                if (std::isxdigit(static_cast<unsigned char>(t[k])))
                    hex += t[k];
            tokens.push_back("<" + hex);
            i = end + 1;
        } else if (c == '(') {
            int depth = 0;
            do {
                if (t[i] == '\\')
                    ++i;
                else if (t[i] == '(')
                    ++depth;
                else if (t[i] == ')')
                    --depth;
                ++i;
            } while (i < t.size() && depth > 0);
        } else {
            std::size_t start = i;
            ++i;
            while (i < t.size() && !std::isspace(static_cast<unsigned char>(t[i])) &&
                   std::string("()<>[]{}/%").find(t[i]) == std::string::npos)
                ++i;
            tokens.push_back(t.substr(start, i - start));
        }
    }
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i] == "usecmap" && i >= 1 && tokens[i - 1].size() > 1 && tokens[i - 1][0] == '/') {
            f.uses = tokens[i - 1].substr(1);
        } else if (tokens[i] == "begincidrange") {
            for (i += 1; tokens[i] != "endcidrange"; i += 3)
                f.ranges.push_back(Range{hexBytes(tokens[i].substr(1)), hexBytes(tokens[i + 1].substr(1)),
                                         std::uint32_t(std::stoul(tokens[i + 2]))});
        } else if (tokens[i] == "beginbfrange" || tokens[i] == "beginbfchar") {
            // Later bf ranges override cid ranges: kept to tell which codes
            // the file gives no CID.
            bool range = tokens[i] == "beginbfrange";
            for (i += 1; tokens[i] != (range ? "endbfrange" : "endbfchar");) {
                Range r{hexBytes(tokens[i].substr(1)), {}, 0, true};
                r.high = range ? hexBytes(tokens[i + 1].substr(1)) : r.low;
                i += range ? 2 : 1;
                if (tokens[i] == "[") {
                    while (tokens[i] != "]")
                        ++i;
                }
                ++i;
                f.bfRanges.push_back(f.ranges.size());
                f.ranges.push_back(r);
            }
        } else if (tokens[i] == "begincidchar") {
            for (i += 1; tokens[i] != "endcidchar"; i += 2) {
                std::vector<std::uint8_t> code = hexBytes(tokens[i].substr(1));
                f.ranges.push_back(Range{code, code, std::uint32_t(std::stoul(tokens[i + 1]))});
            }
        }
    }
    return f;
}

// The CID of the code in the range when its box holds it.
bool rangeHolds(const Range& r, const std::vector<std::uint8_t>& code, std::uint32_t* cid)
{
    if (r.low.size() != code.size())
        return false;
    std::uint64_t offset = 0;
    for (std::size_t k = 0; k < code.size(); ++k) {
        if (code[k] < r.low[k] || code[k] > r.high[k])
            return false;
        offset = offset * (std::uint64_t(r.high[k]) - r.low[k] + 1) + (code[k] - r.low[k]);
    }
    *cid = std::uint32_t(r.cid + offset);
    return true;
}

class PopplerCMapTest : public BootedTest {
protected:
    // Runs a CMap file's text: strings hold at most 65535 bytes, so a
    // longer text runs in pieces cut at line ends (a CMap's blocks keep
    // their entries on the operand stack from one piece to the next).
    std::string runText(const std::string& text)
    {
        stackClear(operandStack);
        errorName();
        for (std::size_t at = 0; at < text.size();) {
            std::size_t end = text.size();
            if (end - at > 60000) {
                end = text.rfind('\n', at + 60000);
                if (end == std::string::npos || end <= at)
                    return "a line too long";
                ++end;
            }
            PSObject s;
            stringFromCString(0, text.substr(at, end - at).c_str(), &s);
            s.attr |= kAttrExecutable;
            bool failed = interpExecute(s) != 0;
            if (failed) {
                interpSetError(0);
                return errorName();
            }
            at = end;
        }
        return "";
    }
};

TEST_F(PopplerCMapTest, EveryCMapWithCidRangesDecodesItsCodesToTheirCIDs)
{
    if (!fs::is_directory(kCMapRoot))
        GTEST_SKIP() << "poppler-data is not installed";
    std::map<std::string, CMapFile> byName;
    std::vector<std::string> order;
    for (const auto& dir : fs::directory_iterator(kCMapRoot))
        if (dir.is_directory())
            for (const auto& file : fs::directory_iterator(dir.path()))
                if (file.is_regular_file()) {
                    CMapFile f = readCMap(file.path());
                    std::string name = file.path().filename().string();
                    order.push_back(name);
                    byName[name] = std::move(f);
                }
    std::sort(order.begin(), order.end());
    int checked = 0;
    for (const std::string& name : order) {
        const CMapFile& f = byName[name];
        if (f.ranges.size() == f.bfRanges.size())
            continue;
        // The chain of CMaps it uses, defined first.
        std::vector<const CMapFile*> chain{&f};
        while (!chain.back()->uses.empty() && byName.count(chain.back()->uses))
            chain.push_back(&byName[chain.back()->uses]);
        ASSERT_TRUE(chain.back()->uses.empty()) << name << " uses a CMap not in the package";
        std::reverse(chain.begin(), chain.end());
        std::vector<const Range*> ranges;
        for (const CMapFile* c : chain)
            for (const Range& r : c->ranges)
                ranges.push_back(&r);

        ASSERT_EQ(run("/cmapsave save def").error, "");
        for (const CMapFile* c : chain)
            ASSERT_EQ(runText(c->text), "") << c->path;
        std::string fetch = "/" + name + " /CMap findresource /DecodeMap get";
        ASSERT_EQ(run(fetch.c_str()).error, "") << name;
        PSObject map;
        opStackPop(&map);
        ASSERT_TRUE(codeMapCheck(map)) << name;

        // Ranges by code length and leading bytes (all but the last), for
        // the oracle; a box over very many leading bytes goes in a list of
        // its own that every code consults.
        std::map<std::pair<std::size_t, std::uint32_t>, std::vector<std::size_t>> index;
        std::vector<std::size_t> wide;
        auto prefixOf = [](const std::vector<std::uint8_t>& code) {
            std::uint32_t p = 0;
            for (std::size_t k = 0; k + 1 < code.size(); ++k)
                p = p << 8 | code[k];
            return p;
        };
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            const Range& r = *ranges[i];
            std::uint64_t prefixes = 1;
            for (std::size_t k = 0; k + 1 < r.low.size(); ++k)
                prefixes *= std::uint64_t(r.high[k]) - r.low[k] + 1;
            if (prefixes > 4096) {
                wide.push_back(i);
                continue;
            }
            // Every prefix of the box, odometer-fashion.
            std::vector<std::uint8_t> at(r.low.begin(), r.low.end());
            for (;;) {
                index[{r.low.size(), prefixOf(at)}].push_back(i);
                std::ptrdiff_t k = std::ptrdiff_t(r.low.size()) - 2;
                while (k >= 0 && at[std::size_t(k)] == r.high[std::size_t(k)]) {
                    at[std::size_t(k)] = r.low[std::size_t(k)];
                    --k;
                }
                if (k < 0)
                    break;
                ++at[std::size_t(k)];
            }
        }
        // The last range that holds the code: its CID.
        auto oracle = [&](const std::vector<std::uint8_t>& code, bool* byBf) {
            std::uint32_t cid = 0, want = 0;
            *byBf = false;
            std::ptrdiff_t best = -1;
            for (const std::vector<std::size_t>* list : {&index[{code.size(), prefixOf(code)}], &wide})
                for (auto it = list->rbegin(); it != list->rend(); ++it)
                    if (rangeHolds(*ranges[*it], code, &cid)) {
                        if (std::ptrdiff_t(*it) > best) {
                            best = std::ptrdiff_t(*it);
                            want = cid;
                            *byBf = ranges[*it]->bf;
                        }
                        break;
                    }
            return want;
        };
        int mismatches = 0;
        for (const Range* r : ranges) {
            if (r->bf)
                continue;
            std::vector<std::uint8_t> middle(r->low.size());
            for (std::size_t k = 0; k < middle.size(); ++k)
                middle[k] = std::uint8_t((r->low[k] + r->high[k]) / 2);
            for (const std::vector<std::uint8_t>* code :
                 std::initializer_list<const std::vector<std::uint8_t>*>{&r->low, &r->high, &middle}) {
                bool byBf = false;
                std::uint32_t want = oracle(*code, &byBf);
                if (byBf)
                    continue;
                cmapfixture::Decoded got = cmapfixture::decode(map, *code);
                if ((got.kind != kCodeCID || got.value != want || got.bytes != code->size()) && ++mismatches <= 3)
                    ADD_FAILURE() << name << ": code of " << code->size() << " bytes from "
                                  << int((*code)[0]) << " decodes to " << got << ", the file gives CID " << want;
            }
        }
        EXPECT_EQ(mismatches, 0) << name;
        ++checked;
        // The map popped here is held on the temporaries stack, which only
        // the engine trims: it goes before the restore frees the map.
        stackClear(temporariesStack);
        ASSERT_EQ(run("cmapsave restore").error, "") << name;
    }
    // The package holds well over a hundred such CMaps.
    EXPECT_GT(checked, 100);
}

} // namespace
} // namespace cmapPopplerTest
