// The TrueType glyph road benchmark: hinted glyph bitmaps of DejaVu Sans a
// second through the scaler interface's bitmap request at a 100-pixel em,
// every byte read through fetchGlyphData as the font machinery serves it
// (set-up, hinted outline, bounds, scan conversion with the font's dropout
// control, metrics and the copy into the caller's bitmap), cycling through
// every glyph of the font.
//   bench_truetype_bitmaps [seconds] [font file]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "interp/scalers/ttFront.h"
#include "tests/interp/scalers/ttHarness.h"

namespace {

// Renders a TrueType font's glyphs in turn through a scaler interface and reports bitmaps a
// second. main loads the file into this global, fills the client callbacks and creates one
// instance. Each request then reads font bytes through fetch, takes work memory through grow and
// gets its target from bitmapBuffer. Work buffers and bitmap storage are reused from glyph to
// glyph, so allocation falls away once they are large enough.
std::vector<std::uint8_t> font;

// Returns a pointer into the loaded font, or null for another kind, a zero length or a range past
// the end. The sum is made in 64 bits because an offset near the 32-bit limit plus a length would
// otherwise wrap and pass the test.
void* fetch(int kind, void* r, void*)
{
    auto* request = static_cast<FontDataRequest*>(r);
    if (kind != kFetchFontBytes || request->length == 0 ||
        std::uint64_t(request->offset) + request->length > font.size())
        return nullptr;
    return font.data() + request->offset;
}

// Gives the buffer a new zeroed block without copying the old contents. Old blocks stay in kept,
// so pointers into them remain valid. Sizes round up to 8 bytes: 100 bytes on an empty buffer
// become 13 words, or 104 bytes.
int grow(ScalerBuffer* b, std::uint32_t bytes, int, void*)
{
    static std::vector<std::unique_ptr<std::vector<std::uint64_t>>> kept;
    kept.push_back(std::make_unique<std::vector<std::uint64_t>>((b->size + bytes + 7) / 8));
    b->data = kept.back()->data();
    b->size = std::uint32_t(kept.back()->size() * 8);
    return 1;
}

// All glyphs share one storage that only grows, so a bitmap's bits last until the next request.
int bitmapBuffer(std::uint32_t bytes, GlyphBitmap* bitmap, void*)
{
    static std::vector<std::uint8_t> storage;
    if (storage.size() < bytes) storage.resize(bytes);
    bitmap->buffer = storage.data();
    bitmap->size = std::uint32_t(storage.size());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const std::string path = argc > 2 ? argv[2] : "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    font = ttReadFile(path);
    ScalerClientProcs procs{};
    procs.growWorkBuffer = grow;
    procs.getBitmapBuffer = bitmapBuffer;
    procs.allocateBlock = [](std::uint32_t n, void*) { return std::calloc(1, n); };
    procs.freeBlock = [](void* p, void*) { std::free(p); };
    procs.fetchGlyphData = fetch;
    ScalerInterface scaler{};
    void* instance = nullptr;
    // 100 << 16 is 100 in 16.16 fixed point; the negative fourth entry flips the y axis.
    const Fixed m[6] = {100 << 16, 0, 0, -(100 << 16), 0, 0};
    if (trueTypeScalerInterfaceInit(&scaler, &procs, nullptr) != 0 ||
        scaler.createInstance(nullptr, m, nullptr, 300 << 16, 300 << 16, &procs, &instance, nullptr) != 0) {
        std::fprintf(stderr, "bench_truetype_bitmaps: %s does not open\n", path.c_str());
        return 1;
    }
    ScalerBuffer buffers[kScalerWorkBuffers] = {};
    ScalerBuffer* table[kScalerWorkBuffers];
    // The glyph record reaches the buffers through this table, so a buffer grown for one glyph
    // keeps its size for the next.
    for (int i = 0; i < kScalerWorkBuffers; ++i) table[i] = &buffers[i];
    ScalerMetrics metrics{};
    Fixed box[4];
    ScalerGlyphRecord glyph{table, &metrics, box};
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    long done = 0, failed = 0, pixels = 0;
    std::int32_t g = 0;
    double elapsed = 0;
    // The clock is read once per 1000 attempts, so even a time of 0 makes one full batch.
    do {
        for (int i = 0; i < 1000; ++i) {
            TrueTypeGlyphRequest request{1, g};
            GlyphBitmap bitmap{};
            const int r = scaler.renderBitmap(instance, &procs, &request, &glyph, nullptr, &bitmap, nullptr);
            // A program failure beyond glyph 6000 is taken as the end of the font: the cycle
            // restarts at 0 and the attempt is not counted. A failure at or below 6000 counts as
            // failed and the cycle goes on.
            if (r == kScalerProgramFailed && g > 6000) {
                g = 0;
                continue;
            }
            failed += r != 0;
            pixels += long(bitmap.rows) * bitmap.width;
            ++g;
            ++done;
        }
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    std::printf("truetype hinted bitmaps, 100-pixel em: %.0f glyphs/s (%ld glyphs, %ld failed, %.0f pixels each)\n",
                done / elapsed, done, failed, double(pixels) / double(done));
    scaler.destroyInstance(instance, &procs, nullptr);
    return 0;
}
