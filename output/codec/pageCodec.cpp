/*
 * Encodes the page's lines as nibble codes without loss and counts the bytes they take against a
 * budget reaching to the page's end. When the budget is exceeded, the stream is moved to the end
 * of its own buffer, parsed, and written again in front at level 0 (merged lines) or level 1
 * (averaged cells). acs_CompInit comes first, since buffers grow through the interface it keeps; a
 * page is then opened, fed its bands from top to bottom, finished and deleted. Expanding uses the
 * same page record and reads that buffer back.
 */
#include "output/codec/pageCodec.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "output/codec/codecParse.h"

namespace {

struct LevelRow {
    std::int32_t threshold;
    std::uint16_t age;
    std::uint16_t length;
};
// Level 0 of each row; levels 1 and 2 of every row are all 0.
constexpr LevelRow kCompDescs[10] = {{32, 8, 8},  {8, 8, 8},   {32, 4, 4},  {32, 4, 4}, {32, 4, 4},
                                     {16, 8, 8},  {16, 8, 8},  {16, 4, 4},  {16, 4, 4}, {16, 4, 4}};

// Kept by pointer, not copied, so the caller's object must live as long as pages can grow.
const CodecMemIF* gMemIF = nullptr;
CodecDevice gDevice;

// A place from which the stream can be read and written again: the writer's position with its
// partly filled word, the first line coded after it, and the runs that line may refer to.
struct SafePoint {
    NibMark mark;
    std::uint32_t line = 0;
    std::vector<RunEntry> above; // the runs of the line before, as written
};

// NoTarget: even level 1 left the stream too long. Overrun: the writer caught up with the reader,
// or the stream could not be read back. NoRoom: the pass held, but left no budget for the lines to
// come.
enum class Pass { Ok, NoTarget, Overrun, NoRoom };

struct Page;

// Level 1: the swath being collected and what its codes cost.
struct Swath {
    std::uint32_t size = 6;      // cell size: lines of a swath, pixels of a cell
    std::uint32_t threshold = 250;
    std::uint32_t first = 0;     // the swath's first line
    std::uint32_t rows = 0;      // lines collected
    std::vector<std::vector<std::uint32_t>> lines;
    // Per cell, in hundredths of a run: a run that lies within one cell adds 100.
    std::vector<std::uint32_t> cost;
    std::vector<std::uint8_t> averaged, averagedBefore;
    // the run being decoded
    ExpLine* line = nullptr;
    int open = 0; // 0 none, 1 opened by CSet, 2 taken from the line above
    std::uint32_t x0 = 0;
};

struct Page {
    CodecPageParams params;
    int colourModel = kColourModelColour;
    bool mono = false;
    bool failed = false;
    std::uint32_t width = 0, height = 0, linesDone = 0;
    std::uint8_t* buf = nullptr;
    std::uint32_t capWords = 0, maxWords = 0;
    NibWriter w;
    LineEncoder enc;
    std::vector<std::uint32_t> row;

    // The fit manager.
    double budget = 0, linear = 0, front = 0, used = 0;
    std::uint32_t first = 0, last = 0;
    // start is the empty page; safe is where the next pass begins at a level already used.
    SafePoint safe, start;
    // The highest lossy level used so far; it never falls, and the lines before safe are coded at
    // it.
    int highest = -1;
    bool inPass = false;
    MergeLevel level0;
    Swath swath;

    // Expanding.
    bool expanding = false;
    NibReader dr;
    ExpLine dline;
    CodecParser dp;

    // Sets the bytes left for the lines from the given one on. With maxWords 1000000 and 1000000
    // bytes written, 4000000 - 1000000 - 72000 leaves 2928000, and front starts at 2635200.
    void setBudget(double offsetBytes, std::uint32_t from)
    {
        budget = 4.0 * (double(maxWords) - offsetBytes / 4.0) - double(kFitReserve);
        first = from;
        last = height - 1;
        used = 0;
        linear = 0;
        front = 0.9 * budget;
    }

    // A colour pixel's first byte becomes the most significant: bytes 10 20 30 40 (hex) give
    // 0x10203040.
    std::uint32_t pixel(const std::uint8_t* p, std::uint32_t i) const
    {
        return mono ? p[i] : loadWordBE(p + std::size_t(i) * 4);
    }

    int processLine(const std::uint8_t* line);
    Pass pass(std::uint32_t a, bool final);
    bool reencode(const SafePoint& from, std::uint32_t a, int level, SafePoint& cand);
    bool writeSwath(bool average);
};

// A null entry is a free slot; handle h stands for entry h - 1.
std::array<std::unique_ptr<Page>, kAcsPages> pages;

Page* pageOf(int handle)
{
    if (handle < 1 || handle > kAcsPages)
        return nullptr;
    return pages[handle - 1].get();
}

// The buffer-full callback: grows the buffer through the memory interface
// when it has no room for a word, or less than a word per pixel of a
// line left, and is below its maximum.  Never during a lossy pass, whose
// reader reads the buffer.
bool compFlush(void* ctx)
{
    Page& p = *static_cast<Page*>(ctx);
    if (p.inPass || !gMemIF || !gMemIF->Realloc)
        return false;
    std::uint32_t room = p.capWords - std::min(p.capWords, p.w.at.next);
    if (p.buf && (room >= p.width || p.capWords >= p.maxWords))
        return false;
    std::uint8_t* nb = nullptr;
    std::uint32_t words = p.maxWords;
    if (gMemIF->Realloc(gMemIF->ctx, p.buf, p.w.at.next * 4, &nb, &words) != 1 || !nb)
        return false;
    // The old buffer may be gone even when the new one is no larger.
    std::uint32_t before = p.capWords;
    p.buf = nb;
    p.capWords = std::max(words, p.w.at.next);
    // The writer holds its own base and limit, and would go on storing into the old buffer if
    // these did not follow.
    p.w.base = nb;
    p.w.limit = p.capWords;
    return p.capWords > before;
}

// ---- Level 1: the cost of each code ----------------------------------------

void chargeRun(Swath& s, std::uint32_t x1)
{
    std::uint32_t x0 = s.x0;
    x1 = std::min(x1, s.line->width);
    if (s.open == 0 || x1 <= x0)
        return;
    bool firstRow = s.rows == 0;
    // Runs taken from the line above cost something only in a swath's first row, and there only in
    // cells averaged in the swath above, where the old colours are no longer there to take.
    if (s.open == 2 && !firstRow)
        return;
    std::uint32_t c0 = x0 / s.size, c1 = (x1 - 1) / s.size;
    // The 100 of a run is split over the cells it touches: with size 6, pixels 4 to 13 touch cells
    // 0 to 2 and add 33 to each.
    std::uint32_t share = 100 / (c1 - c0 + 1);
    for (std::uint32_t c = c0; c <= c1; ++c)
        if (s.open == 1 || s.averagedBefore[c])
            s.cost[c] += share;
}

// Handles a code that begins a run. The run before it ends at the line's present x, so it is
// charged before the pixel handler can change the line. That handler gets the ExpLine, not the
// swath.
template <int Kind, CodecSlot Slot>
int costed(void* ctx, std::uint32_t code, std::uint32_t arg)
{
    Swath& s = *static_cast<Swath*>(ctx);
    chargeRun(s, s.line->x);
    s.open = Kind;
    s.x0 = s.line->x;
    return exp_PAProcs.slot[Slot](s.line, code, arg);
}

template <CodecSlot Slot>
int passOn(void* ctx, std::uint32_t code, std::uint32_t arg)
{
    return exp_PAProcs.slot[Slot](static_cast<Swath*>(ctx)->line, code, arg);
}

// No later code closes the last run of a line, so the end of the scan charges it.
int costEnd(void* ctx, std::uint32_t code, std::uint32_t arg)
{
    Swath& s = *static_cast<Swath*>(ctx);
    chargeRun(s, s.line->x);
    s.open = 0;
    return exp_PAProcs.slot[kSlotScanEnd](s.line, code, arg);
}

int mcSetX(void*, std::uint32_t, std::uint32_t)
{
    std::printf("mc: Unsupported SETX\n");
    return 1;
}
int mcReserved(void*, std::uint32_t, std::uint32_t)
{
    std::printf("mc: Unsupported RESERVED CODE\n");
    return 1;
}

// The entries must follow the order of CodecSlot, because handlers are looked up by slot index.
// The context is the Swath.
const CodecProcs mc_PAProcs = {{passOn<kSlotStart>, passOn<kSlotEnd>, passOn<kSlotScanStart>, costEnd,
                                costed<1, kSlotCSet>, costed<2, kSlotDiff>, costed<2, kSlotDiffLeft>,
                                costed<2, kSlotDiffR>, passOn<kSlotRL>, mcSetX, mcSetX, passOn<kSlotEOS>,
                                passOn<kSlotEOP>, passOn<kSlotNOP>, passOn<kSlotCOP>, mcReserved}};

// Levels -1 and 0 read lines with the pixel handlers, reporting SetX and
// reserved codes as the re-encoder's.
CodecProcs runCollProcs()
{
    CodecProcs t = exp_PAProcs;
    t.slot[kSlotSetX] = mcSetX;
    t.slot[kSlotSetXRel] = mcSetX;
    t.slot[kSlotReserved] = mcReserved;
    return t;
}
// Unlike mc_PAProcs, these handlers take the ExpLine itself as context.
const CodecProcs mc_RunCollProcs = runCollProcs();

// Expands runs to exactly width pixels. A run that is too long is cut, and pixels no run covers
// stay 0: with width 10, runs of 4 and 8 give 4 and 6 pixels.
std::vector<std::uint32_t> pixelsOf(const std::vector<RunEntry>& runs, std::uint32_t width)
{
    std::vector<std::uint32_t> px(width, 0);
    std::uint32_t x = 0;
    for (const RunEntry& e : runs) {
        if (e.length == kRunEndLength || x >= width)
            break;
        std::uint32_t n = std::min<std::uint32_t>(e.length, width - x);
        std::fill(px.begin() + x, px.begin() + x + n, e.colour);
        x += n;
    }
    return px;
}

// Writes the lines of the swath collected so far, replacing each busy cell
// by its average colour first when asked.
bool Page::writeSwath(bool average)
{
    Swath& s = swath;
    if (average) {
        std::uint32_t cells = (width + s.size - 1) / s.size;
        std::fill(s.averaged.begin(), s.averaged.end(), 0);
        for (std::uint32_t g = 0; g < cells; g += 6) {
            std::uint32_t ge = std::min(cells, g + 6);
            std::uint64_t sum = 0;
            for (std::uint32_t c = g; c < ge; ++c)
                sum += s.cost[c];
            // A full group of six stays as it is while its total is within six thresholds, even if
            // one cell is over: at 250, costs of 600 and five times 100 make 1100, below 1500. A
            // shorter group at the right edge is judged cell by cell.
            if (sum <= 6ull * s.threshold && ge - g == 6)
                continue;
            for (std::uint32_t c = g; c < ge; ++c) {
                if (s.cost[c] <= s.threshold)
                    continue;
                std::uint32_t x0 = c * s.size, x1 = std::min(width, x0 + s.size);
                // Each byte of the pixel is averaged separately and rounded to nearest: a sum of
                // 10 over 4 pixels gives (10 + 2) / 4 = 3. n is not 0, because a swath is averaged
                // only once it has a line.
                std::uint64_t sums[4] = {0, 0, 0, 0}, n = 0;
                for (std::uint32_t r = 0; r < s.rows; ++r)
                    for (std::uint32_t x = x0; x < x1; ++x, ++n)
                        for (int k = 0; k < 4; ++k)
                            sums[k] += (s.lines[r][x] >> (8 * k)) & 0xFF;
                std::uint32_t v = 0;
                for (int k = 0; k < 4; ++k)
                    v |= std::uint32_t(std::min<std::uint64_t>((sums[k] + n / 2) / n, 255)) << (8 * k);
                for (std::uint32_t r = 0; r < s.rows; ++r)
                    std::fill(s.lines[r].begin() + x0, s.lines[r].begin() + x1, v);
                s.averaged[c] = 1;
            }
        }
        s.averagedBefore = s.averaged;
    }
    std::fill(s.cost.begin(), s.cost.end(), 0);
    for (std::uint32_t r = 0; r < s.rows; ++r) {
        // The page's first line has no line above to refer to.
        enc.diffAllowed = s.first + r != 0;
        enc.encodeLine(s.lines[r].data(), width);
        if (w.overrun)
            return false;
    }
    return true;
}

// Reads back the lines from.line to a (written since from) and writes them
// again at the level, in place.
bool Page::reencode(const SafePoint& from, std::uint32_t a, int level, SafePoint& cand)
{
    // The bytes since the safe point's word go to the end of the buffer.
    nibFlushWord(w);
    if (w.overrun)
        return false;
    // Moving the words to the very end leaves capWords - E words between writer and reader. With
    // capWords 1000, S 100 and E 700, the 600 words go to 400, 300 ahead of the writer. Source and
    // destination may overlap, hence memmove.
    std::uint32_t S = from.mark.next, E = w.at.next;
    std::uint32_t len = E - S, dst = capWords - len;
    std::memmove(buf + std::size_t(dst) * 4, buf + std::size_t(S) * 4, std::size_t(len) * 4);
    NibReader r;
    nibReaderOnMemory(r, buf, capWords, dst, len);
    std::uint32_t skip;
    // The first nibbles of that word belong to earlier lines and are still held in from.mark.word,
    // so the reader skips them: 20 free bits mean 3 nibbles.
    for (int k = 0; k < (32 - from.mark.freeBits) / 4; ++k)
        if (!nibGet(r, skip))
            return false;
    w.at = from.mark;
    // Points at the reader's live index, so the limit for the writer moves on as words are read.
    w.guard = &r.next;
    enc.above = from.above;

    ExpLine line;
    line.reset(width, mono);
    // The parser needs the pixels of the line before from.line just as the encoder needs its runs;
    // the two must describe the same line.
    line.pixels = pixelsOf(from.above, width);
    CodecParser p;
    p.reader = &r;
    p.colourModel = colourModel;
    Swath& s = swath;
    if (level == 1) {
        s.line = &line;
        s.open = 0;
        s.first = from.line - from.line % s.size;
        s.rows = 0;
        std::fill(s.cost.begin(), s.cost.end(), 0);
        // With no flags set, runs taken from the line above cost nothing in the first swath of a
        // pass.
        std::fill(s.averagedBefore.begin(), s.averagedBefore.end(), 0);
        p.procs = &mc_PAProcs;
        p.ctx = &s;
    } else {
        p.procs = &mc_RunCollProcs;
        p.ctx = &line;
    }
    SafePoint swathStart{w.at, from.line, enc.above};
    for (std::uint32_t y = from.line; y <= a; ++y) {
        if (!exp_ParseScan(p))
            return false;
        enc.diffAllowed = y != 0;
        if (level < 0) {
            enc.encodeLine(line.pixels.data(), width);
        } else if (level == 0) {
            enc.encodeMergedLine(line.pixels.data(), width, level0);
        } else {
            if (s.rows == 0) {
                s.first = y;
                // Taken before any line of the swath is written, so that a later pass can read the
                // whole swath again.
                swathStart = SafePoint{w.at, y, enc.above};
            }
            s.lines[s.rows++] = line.pixels;
            bool swathEnd = (y + 1) % s.size == 0 || y + 1 == height;
            if (swathEnd || y == a) {
                // A swath the pass leaves unfinished is written as it is
                // and read again by the next pass from its first line.
                if (!writeSwath(swathEnd))
                    return false;
                s.rows = 0;
            }
            if (y == a && !swathEnd) {
                cand = swathStart;
                if (w.overrun || r.nibbles() < w.at.nibbles())
                    return false;
                w.guard = nullptr;
                return true;
            }
        }
        // This check is finer than the guard, which works in whole words: a reader at next 5 with
        // 16 bits unread stands at nibble 36, and the writer may not be past that.
        if (w.overrun || r.nibbles() < w.at.nibbles())
            return false;
    }
    cand = SafePoint{w.at, a + 1, enc.above};
    w.guard = nullptr;
    return true;
}

// Codes the stream up to line a again, at level 0 and then level 1, until it is short enough. Each
// attempt reads what the one before it wrote.
Pass Page::pass(std::uint32_t a, bool final)
{
    // In bytes, rising from 70% of the usable size at the top to nearly all of it at the end: of
    // 3928000 bytes, half way down the page allows 0.85, or 3338800.
    double target = (4.0 * double(maxWords) - double(kFitReserve)) * (0.7 + 0.3 * double(a) / double(height));
    ColourAdjust adjust = enc.adjust;
    enc.adjust = nullptr; // the stream holds adjusted colours already
    inPass = true;
    Pass result = Pass::Ok;
    SafePoint cand;
    int level = -1;
    double offset = 0;
    for (;;) {
        ++level;
        if (level > 1) {
            std::printf("fit_CompressLossy failed\n");
            result = Pass::NoTarget;
            break;
        }
        if (level > highest)
            safe = start;
        if (!reencode(safe, a, level, cand)) {
            std::printf("fit_CompressLossy: COMPRESSION OVERRUN\n");
            result = Pass::Overrun;
            break;
        }
        highest = std::max(highest, level);
        offset = double(w.at.nibbles()) / 2.0;
        // Once level 1 has been used, a level 0 result is not accepted, however short it is.
        if (level < highest || offset >= target)
            continue;
        break;
    }
    // A reencode that fails returns with the guard still pointing into its own local reader, so it
    // is cleared on every way out of the loop.
    w.guard = nullptr;
    inPass = false;
    enc.adjust = adjust;
    if (result == Pass::NoTarget)
        std::printf("fit_CompressLossy: failed to reach target\n");
    if (result != Pass::Ok)
        return result;
    safe = cand;
    if (final)
        return result;
    setBudget(offset, a + 1);
    if (budget <= 0)
        return Pass::NoRoom;
    return result;
}

// Writes the line first and judges the total afterwards, so a pass covers the line just written
// too.
int Page::processLine(const std::uint8_t* line)
{
    for (std::uint32_t i = 0; i < width; ++i)
        row[i] = pixel(line, i);
    std::uint32_t y = linesDone;
    std::uint64_t before = w.at.nibbles();
    enc.diffAllowed = y != 0;
    enc.encodeLine(row.data(), width);
    ++linesDone;
    // Done between lines, so that the next one starts with room where the buffer can still grow.
    compFlush(this);
    if (w.overrun)
        return kAcsCannotFit;
    double lineBytes = double(w.at.nibbles() - before) / 2.0;
    double L = double(last - first + 1);
    // A pass needs used to be above both curves, which meet at the full budget on the last line.
    // For 1000000 bytes and 1000 lines, linear climbs from 0 by 1000 a line, and front from 900000
    // by 100.
    linear += budget / L;
    front += (budget - 0.9 * budget) / L;
    used += lineBytes;
    if (used > linear && used > front && pass(y, false) != Pass::Ok)
        return kAcsCannotFit;
    return kAcsOk;
}

} // namespace

MergeLevel mc_CompDesc(int row)
{
    if (row < 0 || row > 9)
        row = 2;
    return MergeLevel{kCompDescs[row].threshold, kCompDescs[row].age, kCompDescs[row].length};
}

std::uint32_t fillTrailingNops(std::uint8_t* buffer, std::uint32_t length)
{
    // Adds between 4 and 19 bytes: a length of 100 becomes 112, and 109 becomes 128.
    std::uint32_t padded = (length + 19) & ~15u;
    std::memset(buffer + length, 0xFF, padded - length);
    return padded;
}

int acs_CompInit(const CodecMemIF* memIF, const CodecDevice* device)
{
    if (!memIF || !device)
        return kAcsBadParams;
    if (device->version != 0)
        return kAcsBadVersion;
    if (device->bitsPerComponent != 8)
        return kAcsBadBits;
    gMemIF = memIF;
    gDevice = *device;
    return kAcsOk;
}

int acs_CompPageInit(const CodecPageParams* params, int* handle)
{
    if (!handle)
        return kAcsNoHandle;
    *handle = 0;
    if (!params || params->pixelsPerLine == 0 || params->pixelsPerLine > kMaxPageWidth || params->lines == 0 ||
        params->lines > kMaxPageHeight)
        return kAcsBadParams;
    // Takes the lowest free slot, so the handle of a deleted page can be given out again.
    int slot = -1;
    for (int i = 0; i < kAcsPages && slot < 0; ++i)
        if (!pages[i])
            slot = i;
    if (slot < 0)
        return kAcsNoPage;
    auto page = std::make_unique<Page>();
    Page& p = *page;
    p.params = *params;
    p.colourModel = params->colourKind == kColourKindMono ? kColourModelMono : kColourModelColour;
    p.mono = p.colourModel == kColourModelMono;
    p.width = params->pixelsPerLine;
    p.height = params->lines;
    p.buf = params->buffer;
    p.capWords = params->buffer ? params->sizeWords : 0;
    // A maximum below the granted size is raised to it.
    p.maxWords = std::max(params->maxSizeWords, p.capWords);
    p.row.assign(p.width, 0);

    nibWriterStart(p.w, p.buf, p.capWords);
    p.w.full = compFlush;
    // The pointers to the page and its writer stay valid because the Page lives on the heap; only
    // its owning pointer moves into the table.
    p.w.fullCtx = &p;
    p.enc.w = &p.w;
    p.enc.mono = p.mono;
    p.enc.adjust = p.mono ? nullptr : params->adjust;
    p.enc.adjustCtx = params->adjustCtx;
    p.enc.options = params->mode & ~1;
    p.enc.startPage();

    p.level0 = mc_CompDesc(params->lossyParamSet);
    p.swath.size = std::clamp<std::uint32_t>(params->clampMode, 3, 6);
    // Without an option, cells of 3 or 4 pixels get 150, and those of 5 or 6 get 250.
    p.swath.threshold = params->option ? params->option : (p.swath.size < 5 ? 150 : 250);
    p.swath.lines.assign(p.swath.size, std::vector<std::uint32_t>(p.width, 0));
    std::uint32_t cells = (p.width + p.swath.size - 1) / p.swath.size;
    p.swath.cost.assign(cells, 0);
    p.swath.averaged.assign(cells, 0);
    p.swath.averagedBefore.assign(cells, 0);

    // Has to follow startPage, so that the saved runs are the encoder's opening state.
    p.start = SafePoint{NibMark{}, 0, p.enc.above};
    p.safe = p.start;
    p.setBudget(0, 0);
    if (!p.buf)
        compFlush(&p);
    pages[slot] = std::move(page);
    *handle = slot + 1;
    return kAcsOk;
}

// Lines past the page's height are ignored without an error. A line that cannot be fitted marks
// the page as failed, and further bands are then refused.
int acs_CompPageBand(int handle, const std::uint8_t* band, std::uint32_t lines)
{
    Page* p = pageOf(handle);
    if (!p)
        return kAcsNoHandle;
    if (p->failed)
        return kAcsFailed;
    if (!band && lines)
        return kAcsBadParams;
    std::size_t stride = p->mono ? p->width : std::size_t(p->width) * 4;
    for (std::uint32_t i = 0; i < lines && p->linesDone < p->height; ++i) {
        if (p->processLine(band + stride * i) != kAcsOk) {
            p->failed = true;
            return kAcsCannotFit;
        }
    }
    return kAcsOk;
}

// Needs all the page's lines. The result may be null and is filled only on success.
int acs_CompPageDone(int handle, CodecPageResult* result)
{
    Page* p = pageOf(handle);
    if (!p)
        return kAcsNoHandle;
    if (p->failed || p->linesDone < p->height)
        return kAcsFailed;
    // Brings the lines coded without loss since the last pass to a lossy level as well. Missing
    // the target is no failure here: the stream is complete, and all that matters now is whether
    // it fits the buffer.
    if (p->highest >= 0) {
        Pass r = p->pass(p->height - 1, true);
        if (r == Pass::Overrun) {
            // The stream is unreliable after an overrun: the page fails.
            p->failed = true;
            return kAcsCannotFit;
        }
    }
    // The closing codes come before the alignment and the fill, so that usedWords counts whole
    // stored words with the codes among them.
    nibPutBits(p->w, 0xF9, 2);
    nibAlignByte(p->w);
    nibWrtPad(p->w);
    if (p->w.overrun) {
        p->failed = true;
        return kAcsCannotFit;
    }
    if (p->enc.quantised)
        std::printf("*** QUANTIZATION: %ld csets\n", p->enc.quantised);
    if (result) {
        result->buffer = p->buf;
        result->capacityWords = p->capWords;
        result->usedWords = p->w.at.next;
        result->highestLevel = p->highest;
    }
    return kAcsOk;
}

int acs_CompPageDelete(int handle)
{
    if (!pageOf(handle))
        return kAcsNoHandle;
    // Frees the codec's record only; the page's buffer stays with the caller.
    pages[handle - 1].reset();
    return kAcsOk;
}

// Each call starts again at the first line. A word still being filled is not in the buffer yet, so
// the page is normally finished first.
int acs_DecompPageInit(int handle)
{
    Page* p = pageOf(handle);
    if (!p)
        return kAcsNoHandle;
    if (p->failed)
        return kAcsFailed;
    // Only the words written so far: the reader never leaves them.
    nibReaderOnMemory(p->dr, p->buf, p->capWords, 0, std::min(p->w.at.next, p->capWords));
    p->dline.reset(p->width, p->mono);
    p->dp = CodecParser{};
    p->dp.reader = &p->dr;
    p->dp.procs = p->mono ? &exp_PAMonoProcs : &exp_PAProcs;
    p->dp.ctx = &p->dline;
    p->dp.colourModel = p->colourModel;
    p->dp.procs->slot[kSlotStart](&p->dline, 0, 0);
    p->expanding = true;
    return kAcsOk;
}

// The parser and dline keep their place between calls, so bands come out in page order. A null
// destination reads lines and discards them. On failure, the lines before the bad one are already
// stored.
int acs_DecompPageBand(int handle, std::uint8_t* destination, std::uint32_t lines)
{
    Page* p = pageOf(handle);
    if (!p)
        return kAcsNoHandle;
    if (p->failed || !p->expanding)
        return kAcsFailed;
    std::size_t stride = p->mono ? p->width : std::size_t(p->width) * 4;
    for (std::uint32_t i = 0; i < lines; ++i) {
        if (!exp_ParseScan(p->dp))
            return kAcsFailed;
        if (destination)
            expStoreLine(p->dline, destination + stride * i);
    }
    return kAcsOk;
}

int acs_DecompPageRT(int handle)
{
    Page* p = pageOf(handle);
    if (!p)
        return kAcsNoHandle;
    return p->failed ? kAcsFailed : kAcsOk;
}

// The end handler runs only while the page is being expanded; bands need a new acs_DecompPageInit
// after this.
int acs_DecompPageDone(int handle)
{
    Page* p = pageOf(handle);
    if (!p)
        return kAcsNoHandle;
    if (p->expanding)
        p->dp.procs->slot[kSlotEnd](&p->dline, 0, 0);
    p->expanding = false;
    return kAcsOk;
}
