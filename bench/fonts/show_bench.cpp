// A page of 10-point text shown from the glyph cache, glyphs per second:
// the long-run loop (strings of 5 bytes or more), the run loop (strings of
// 4), and stringwidth.  The glyphs come from a FontType of the benchmark's
// own whose procedure makes a small solid mask once; every show after the
// first takes them from the cache.  The target is 1 million cached glyphs
// a second on one core.
#include <cstdio>
#include <string>

#include "bench/support/benchWorld.h"
#include "interp/device/markCache.h"
#include "interp/fonts/fontTypes.h"
#include "interp/fonts/glyphCache.h"
#include "interp/fonts/show.h"

namespace {

long masks = 0;

int countMasks(Device*, regionRecord* region, regionRecord*, MarkColour*)
{
    for (regionRecord* r = region; r; r = r->next)
        masks += r->count;
    return 1;
}

// 10-point glyphs at 300 dpi: about 42 pixels high, 25 wide, advance 25.
void produce(void* record)
{
    auto* g = static_cast<ShowGlyph*>(record);
    ShowContext* c = showContextCurrent();
    constexpr std::uint16_t w = 25, h = 30;
    MarkCacheSlot* mark = markCacheEntryCreate(4 + 4 * h);
    if (!mark || !mark->data)
        return;
    auto* data = arenaAt<std::uint32_t>(mark->data);
    data[0] = 0xFFFFFFFFu;
    for (int i = 1; i <= h; ++i)
        data[i] = 0xFFFFFF80u ^ std::uint32_t(g->code);
    mark->width = w;
    mark->height = h;
    for (GlyphMetrics& m : c->metrics)
        m = GlyphMetrics{Fixed(25 << 16) + (g->code & 7) * 0x1000, 0, 0, -(30 << 16)};
    c->pendingMark = mark;
    c->pendingCacheable = true;
}

// A page: 60 lines of 80 characters of words.
std::string page(int wordLength)
{
    std::string text;
    std::uint32_t seed = 7;
    for (int line = 0; line < 60; ++line) {
        text += "50 " + std::to_string(6000 - line * 42) + " moveto ";
        int n = 0;
        while (n < 80) {
            std::string word;
            for (int i = 0; i < wordLength; ++i) {
                seed = seed * 1103515245u + 12345u;
                word += char('a' + (seed >> 16) % 26);
            }
            text += "(" + word + " ) show ";
            n += wordLength + 1;
        }
    }
    return text;
}

long glyphsOf(const std::string& text)
{
    long n = 0;
    for (std::size_t at = 0; (at = text.find('(', at)) != std::string::npos; ++at)
        n += long(text.find(')', at) - at - 1);
    return n;
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = bench::secondsArgument(argc, argv);
    if (!bench::interpreterStart(std::int64_t(64) << 20))
        return 1;
    bench::deviceInstall(countMasks);
    markCacheResize(4 << 20, 4000);
    FontTypeHandler* h = fontTypeRegister(77);
    h->definefontCheck = [](FontTypeHandler*, const PSObject&) {};
    h->glyphProcedure = produce;
    bench::runPS("[1 0 0 1 0 0] setmatrix initclip "
                 "/B << /FontType 77 /FontMatrix [1 0 0 1 0 0] /FontBBox [0 0 1 1] /Encoding StandardEncoding >> "
                 "definefont setfont");

    struct Measure {
        const char* name;
        std::string text;
    } measures[] = {
        {"show, long-run loop (words of 7)", page(6)},
        {"show, run loop (words of 3)", page(3)},
    };
    for (Measure& m : measures) {
        bench::runPS(m.text); // produces and caches every glyph
        long glyphs = glyphsOf(m.text);
        double per = bench::secondsPer(seconds, [&] { bench::runPS(m.text); });
        std::printf("%s: %.2f million glyphs per second\n", m.name, double(glyphs) / per / 1e6);
    }
    std::string widths;
    for (int i = 0; i < 200; ++i)
        widths += "(the quick brown fox jumps over the lazy dog) stringwidth pop pop ";
    bench::runPS(widths);
    double per = bench::secondsPer(seconds, [&] { bench::runPS(widths); });
    std::printf("stringwidth: %.2f million glyphs per second\n", double(200 * 43) / per / 1e6);
    std::printf("(%ld masks painted)\n", masks);
    return 0;
}
