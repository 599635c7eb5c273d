// JPEG codec set-up: sampling, Huffman code building in decoding and
// encoding form, quantiser scaling and the work block.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "interp/error/error.h"
#include "interp/error/errorNames.h"
#include "interp/memory/pageManager.h"
#include "interp/objects/dictLookup.h"
#include "interp/streams/dctCodec.h"
#include "interp/streams/filterNames.h"

namespace {

// Zero means nothing is registered yet. The number is kept across work blocks, so every codec
// stream shares one page-manager client.
int workClient = 0;

constexpr int kClientFlags = kClientMovable;
constexpr int kClientPriority = 9999;
constexpr int kClientLimit = 20000000;

// The client registered by an earlier allocation, when the page manager
// still has it (a restarted page manager forgets its clients).
bool clientStillOurs()
{
    MemClientInfo info;
    // After a restart the same number could belong to another client, so flags and priority must
    // match as well.
    return workClient > 0 && memClientInfo(workClient, &info) && info.flags == kClientFlags
        && info.priority == kClientPriority;
}

// Does not return, and callers rely on that: dctBuildCodes, for instance, writes the next entry
// right after its limit check. Text beyond 255 characters is cut, and the "%s" below keeps percent
// signs in the finished message from being read as formats.
[[noreturn]] void raiseFormatted(const PSObject& name, DctFilterState* st, const char* format, va_list args)
{
    char message[256];
    std::vsnprintf(message, sizeof message, format, args);
    filterRaiseError(name, st ? st->stream : nullptr, "%s", message);
}

std::int64_t roundUp8(std::int64_t n) { return (n + 7) & ~std::int64_t(7); }

} // namespace

const PSObject& dctErrorName() { return filterParamNames()[kFilterParamDctErrorName]; }

void dctError(DctFilterState* st, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    raiseFormatted(dctErrorName(), st, format, args);
}

// The given error name is used only when encoding; a decoding stream reports the same fault under
// the DCT error name.
void dctSetupError(DctFilterState* st, const PSObject& encodingName, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    raiseFormatted(st->encoding ? encodingName : dctErrorName(), st, format, args);
}

void dctParamsCommon(DctFilterState* st, const PSObject& dict)
{
    const PSObject* names = filterParamNames();
    // The default 16383 stands for "not given"; dctSetupSampling later replaces it with a real
    // choice.
    st->colorTransform = dictGetIntWithDefault(dict, names[kFilterParamColorTransform], 0, 16383, 16383);
    st->blend = dictGetIntWithDefault(dict, names[kFilterParamDctBlend], 0, 65535, 0);
    st->relax = dictGetIntWithDefault(dict, names[kFilterParamDctRelax], 0, 2, 0);
    st->strict = dictGetIntWithDefault(dict, names[kFilterParamDctStrict], 0, 1, 0);
}

// Must run before dctWorkAlloc, which sizes the block from the strides, Vmax, rowBufferBytes and
// the settled colorTransform computed here.
void dctSetupSampling(DctFilterState* st, bool encoding)
{
    const PSObject& range = ErrorNameTable[kErrNameRangeCheck];
    const int ns = st->scanComponents;
    DctComponent* c = st->component;
    int blocks = 0;
    st->Hmax = st->Vmax = 1;
    for (int i = 0; i < ns; ++i) {
        if (c[i].H < 1 || c[i].V < 1 || c[i].H > 4 || c[i].V > 4)
            dctSetupError(st, range, "Sampling not [1..4]");
        st->Hmax = std::max(st->Hmax, c[i].H);
        st->Vmax = std::max(st->Vmax, c[i].V);
        blocks += c[i].H * c[i].V;
    }
    // Factors 2x2, 1x1, 1x1 give 4 + 1 + 1 = 6 blocks. Above ten, a nonzero relax accepts the
    // layout but records it in blocksOverTen.
    if (blocks > 10) {
        if (!st->relax)
            dctSetupError(st, range, "Sum(HSamples * VSamples) > 10 limit");
        st->blocksOverTen = 1;
    }
    st->rowBytes = st->columns * ns;
    // The width is rounded up to a multiple of Hmax: 101 columns with Hmax 2 and three components
    // need 102 * 3 = 306 bytes, against 303 in rowBytes.
    st->rowBufferBytes = (st->columns + st->Hmax - 1) / st->Hmax * st->Hmax * ns;

    // A reference, so the choice below is stored back in the state. An absent value becomes 1 only
    // for a three-component scan of a three-component frame; a requested 1 becomes 2 for four
    // components and 0 for fewer than three. A requested 2 is accepted only with four.
    int& t = st->colorTransform;
    if (t == 16383)
        t = ns == 3 && st->frameComponents == 3 ? 1 : 0;
    else if (t == 1)
        t = ns == 4 ? 2 : ns < 3 ? 0 : 1;
    else if (t == 2 && ns == 4)
        t = 2;
    else if (t != 0)
        dctSetupError(st, range, "Unusable ColorTransform=%ld", long(t));

    // Zero is the general case. The other modes need components 1 and 2 at H 1 and depend on
    // component 0's H, the component count and whether a colour transform applies, so this must
    // follow the settling of t.
    st->hFastMode = 0;
    if (ns >= 3 && c[1].H == 1 && c[2].H == 1) {
        if (c[0].H == 1 && t)
            st->hFastMode = ns == 3 ? 2 : 4;
        else if (c[0].H == 2 && ns == 3)
            st->hFastMode = t ? 3 : 1;
        else if (c[0].H == 2 && ns == 4 && c[3].H == 2 && t)
            st->hFastMode = 5;
    }
    for (int i = 0; i < ns; ++i)
        c[i].fullResolution = c[i].H == st->Hmax && c[i].V == st->Vmax ? 1 : 0;
    st->vFast = 0;
    if (st->Vmax >= 4 && ns >= 2 && c[0].fullResolution && c[1].V == 1) {
        if (ns == 2)
            st->vFast = 1;
        else if (c[2].V == 1 && (ns == 3 || (t && ns == 4 && c[3].fullResolution)))
            st->vFast = 1;
    }
    if (ns >= 2) {
        // Partial MCUs count as whole ones: 100 columns with Hmax 2 give (100 + 15) / 16 = 7 MCUs,
        // so a component with H 2 gets a stride of 112 and one with H 1 gets 56.
        st->mcusPerRow = (st->columns + 8 * st->Hmax - 1) / (8 * st->Hmax);
        for (int i = 0; i < ns; ++i)
            c[i].stripStride = 8 * c[i].H * st->mcusPerRow;
    } else {
        // A lone component has H equal to Hmax, so this comes to the width in 8-sample blocks
        // whatever the factor: H 2 and 100 columns give 215 / 16 = 13. The product is formed in 64
        // bits so that it cannot overflow.
        st->mcusPerRow = int((std::int64_t(c[0].H) * st->columns + 8 * st->Hmax - 1) / (8 * st->Hmax));
        c[0].stripStride = 8 * st->mcusPerRow;
    }
    (void)encoding;
}

// Turns the 16 length counts into one size and one code per symbol, in the order of the table's
// values, and leaves the total in symbolCount for the two builders.
void dctBuildCodes(DctFilterState* st, const std::uint8_t* counts, std::uint8_t* sizes, std::uint16_t* codes,
                   int limit)
{
    int room = 2;
    int n = 0;
    for (int length = 1; length <= 16; ++length) {
        // room is the number of codes still free at the current length, doubling with each extra
        // bit. At least one must stay free, so the all-ones code is never assigned: two codes of
        // length 1 give (2 - 2) * 2 = 0 and are refused.
        room = (room - counts[length - 1]) * 2;
        if (room < 2)
            dctError(st, "Over-committed Huffman spec.");
        for (int i = 0; i < counts[length - 1]; ++i) {
            if (n >= limit)
                dctError(st, "Code table over %ld entries", long(limit));
            sizes[n++] = std::uint8_t(length);
        }
    }
    st->symbolCount = n;
    int code = 0;
    int k = 0;
    int size = n ? sizes[0] : 0;
    // Codes of one length count upwards, and each step to the next length appends a zero bit.
    // Lengths 2, 3, 3 give 00, 010, 011. A length without codes only shifts.
    while (k < n) {
        while (k < n && sizes[k] == size)
            codes[k++] = std::uint16_t(code++);
        code <<= 1;
        ++size;
    }
}

void dctBuildDecoder(DctFilterState* st, DctHuffDecoder* d, const DctHuffSpec& spec, bool isAc)
{
    std::uint8_t sizes[163];
    std::uint16_t codes[163];
    dctBuildCodes(st, spec.counts, sizes, codes, isAc ? 162 : 12);
    const int n = st->symbolCount;
    for (int i = 0; i < n; ++i) {
        int v = spec.values[i];
        if (isAc) {
            int s = v & 15, r = v >> 4;
            // The low four bits are the magnitude size and the high four the zero run. Size 0 is
            // valid only as end of block (run 0) or as a run of sixteen zeros (run 15).
            if (s > 10 || (s == 0 && r != 0 && r != 15))
                dctError(st, "AC HuffTable unusable value %ld", long(v));
        } else if (v >= 12) {
            dctError(st, "DC HuffTable unusable mag. category >= %ld", 12L);
        }
    }
    std::memset(d, 0, sizeof *d);
    d->spec = spec;
    int k = 0;
    int largest = -1;
    for (int length = 1; length <= 16; ++length) {
        int count = spec.counts[length - 1];
        if (!count) {
            d->maxCode[length] = -1;
            continue;
        }
        // Adding this offset to a code gives its index in values. With lengths 2, 3, 3 the first
        // 3-bit code is 2 at index 1, so the offset is -1 and code 3 finds index 2.
        d->valueOffset[length] = k - codes[k];
        k += count;
        // The last code is left-aligned in 16 bits with the rest filled with ones, so a 16-bit
        // window compares directly. Code 011 gives (4 << 13) - 1 = 32767.
        d->maxCode[length] = ((codes[k - 1] + 1) << (16 - length)) - 1;
        largest = std::max(largest, d->maxCode[length]);
    }
    d->maxCode[0] = d->maxCode[17] = -1;
    // Windows from here upwards begin no code. An empty table gives 0, which rejects every window.
    d->sentinel = largest + 1;
    if (isAc) {
        // Indexes the first seven bits of the window, with the low nine bits taken as zero. The
        // search must stop, because w below the sentinel means some maxCode is at least w.
        for (int p = 0; p < 128; ++p) {
            const int w = p << 9;
            int length = 0;
            if (w < d->sentinel)
                for (length = 1; d->maxCode[length] < w; ++length) {
                }
            if (length == 0) {
                // Length 0 marks a prefix that begins no code.
                d->lookLength[p] = 0;
            } else if (length <= 7) {
                d->lookLength[p] = std::uint8_t(length);
                // Seven bits settle a code this short. In the 2, 3, 3 example p = 48 gives w =
                // 24576, length 3, and index -1 + 3 = 2.
                d->lookValue[p] = spec.values[d->valueOffset[length] + (w >> (16 - length))];
            } else {
                // The code is longer than the prefix, so the entry holds 15 plus the shortest
                // length it can have, 23 to 31. The value 32 (run 2, size 0) cannot be a real
                // symbol, as the check above refuses it.
                d->lookLength[p] = std::uint8_t(15 + length);
                d->lookValue[p] = 32;
            }
        }
    }
    d->defined = 1;
}

void dctBuildEncoder(DctFilterState* st, const DctHuffSpec& spec, DctHuffEncoder* out, bool isAc)
{
    std::uint8_t sizes[163];
    std::uint16_t codes[163];
    dctBuildCodes(st, spec.counts, sizes, codes, isAc ? 162 : 12);
    std::memset(out, 0, sizeof *out);
    for (int i = 0; i < st->symbolCount; ++i) {
        int v = spec.values[i];
        int index, extra;
        if (isAc) {
            int s = v & 15, r = v >> 4;
            if (s > 10 || (s == 0 && r != 0 && r != 15))
                dctError(st, "Unusable AC codeword %ld in HuffTables", long(v));
            // Size and run swap places, so 0x21 (run 2, size 1) lands at 0x12. Real sizes start at
            // index 16, which leaves 0 for end of block and 1 for the sixteen-zero run.
            index = s ? (s << 4) | r : r ? 1 : 0;
            extra = s;
        } else {
            if (v >= 12)
                dctError(st, "Unusable DC codeword mag. cat. >= %ld in HuffTables", 12L);
            index = v;
            extra = v;
        }
        // The length covers the code and the magnitude bits that follow it: a 3-bit code for size
        // 1 is stored as 4. Symbols missing from the table keep length 0 from the memset.
        out->code[index] = codes[i];
        out->length[index] = std::uint8_t(sizes[i] + extra);
    }
}

int dctQScale(const DctFilterState* st, int q, int position)
{
    const float f = st->qFactor;
    float x;
    // Above a factor of 1 the DC quantiser grows only half as fast: q 16 with factor 2 gives 24 at
    // position 0 and 32 elsewhere.
    if (position == 0 && f > 1.0f)
        x = float(q) + std::trunc(float(q) * (f - 1.0f) * 0.5f + 0.5f);
    else
        x = std::trunc(float(q) * f + 0.5f);
    // NaN and factors from a damaged marker end up within the limits too.
    if (!(x >= 1.0f))
        return 1;
    if (x > float(st->maxQuantiser))
        return st->maxQuantiser;
    return int(x);
}

// Values up to the threshold pass unchanged; larger ones are scaled but not below it. With
// threshold 10 and factor 0.1, q 40 scales to 4 and returns 10.
int dctQLimit(const DctFilterState* st, int q, int threshold)
{
    if (q <= threshold)
        return q;
    float x = std::trunc(float(q) * st->secondaryFactor + 0.5f);
    if (!(x >= float(threshold)))
        return threshold;
    return x > 65535.0f ? 65535 : int(x);
}

void dctResetPredictors(DctFilterState* st)
{
    for (DctComponent& c : st->component)
        c.dcPredictor = 0;
}

// ---- Working memory --------------------------------------------------------------------

std::int32_t dctWorkSize(const DctComponent& c, int Vmax)
{
    if (c.H == 0)
        return 0;
    // The strip has 8 * V rows plus Vmax - V spare ones. Stride 56 with V 1 and Vmax 2 takes 56 *
    // 9 + 16 = 520 bytes.
    return std::int32_t(roundUp8(std::int64_t(c.stripStride) * (7 * c.V + Vmax) + 16));
}

int dctWorkClientNumber() { return clientStillOurs() ? workClient : 0; }

// Lays out one block: stream pointer, quantiser tables, component strips, colour tables, then the
// row buffer. The state stores offsets rather than pointers, so they stay valid when the block
// moves.
void dctWorkAlloc(DctFilterState* st, std::int32_t rowBytes, bool encoding)
{
    const int ns = st->scanComponents;
    std::int64_t size = 16; // the pointer back to the stream
    if (encoding) {
        for (int t = 0; t < 2; ++t) {
            st->divisorOffset[t] = std::int32_t(size);
            size += 64 * 4 * 4; // up to four tables each
            st->deadZoneOffset[t] = std::int32_t(size);
            size += 64 * 4 * 4;
        }
    } else {
        for (int t = 0; t < 4; ++t) {
            st->quantOffset[t] = std::int32_t(size);
            size += t < st->quantTableCount ? 64 * 8 : 0;
        }
    }
    // Kept locally until the allocation succeeds, so a failure leaves the components' own offsets
    // untouched. The clamp keeps an oversized total within 32 bits.
    std::int32_t stripOffsets[4] = {};
    for (int i = 0; i < ns; ++i) {
        stripOffsets[i] = std::int32_t(std::min<std::int64_t>(size, 0x7FFFFFFF));
        size += dctWorkSize(st->component[i], st->Vmax);
    }
    st->colourEntries = 0;
    if (st->colorTransform) {
        st->colourOffset = std::int32_t(std::min<std::int64_t>(size, 0x7FFFFFFF));
        st->colourEntries = encoding ? 6 * 511 : 2 * 256;
        size += 4 * st->colourEntries;
    }
    size += 16; // room in front of the row buffer for a held-back byte
    st->rowOffset = std::int32_t(std::min<std::int64_t>(size, 0x7FFFFFFF));
    size += roundUp8(std::int64_t(std::max(rowBytes, st->rowBufferBytes)) + 3 * ns + 16);

    if (!clientStillOurs())
        workClient = memClientRegister(dctWorkClient, nullptr, kClientFlags, kClientPriority, kClientLimit);
    const std::int64_t pages = (size + kPageSize - 1) / kPageSize;
    // The page count is checked in 64 bits before it is narrowed for the call.
    void* block = pages <= kMaxRangePages ? pagesAlloc(std::int32_t(pages), workClient) : nullptr;
    if (!block)
        dctSetupError(st, ErrorNameTable[kErrNameLimitCheck], "Cannot allocate %ld bytes", long(size));
    st->workBlock = static_cast<std::uint8_t*>(block);
    st->workPages = std::int32_t(pages);
    st->workBytes = std::int32_t(size);
    // Clearing must come before the stream pointer is stored in the first bytes, where
    // dctWorkClient looks for it.
    std::memset(block, 0, std::size_t(size));
    *static_cast<StreamRecord**>(block) = st->stream;
    for (int i = 0; i < ns; ++i)
        st->component[i].stripOffset = stripOffsets[i];
    StreamRecord* s = st->stream;
    s->base = s->ptr = st->workBlock + st->rowOffset;
    s->count = 0;
}

// Does nothing when no block is held, so a repeated call is harmless. A stream buffer outside the
// block is left as it is.
void dctWorkFree(DctFilterState* st)
{
    if (!st->workBlock)
        return;
    StreamRecord* s = st->stream;
    // The stream keeps no pointer into pages it no longer owns.
    if (s->base >= st->workBlock && s->base < st->workBlock + std::int64_t(st->workPages) * kPageSize) {
        s->base = s->ptr = nullptr;
        s->count = 0;
    }
    pagesFree(st->workBlock, st->workPages);
    st->workBlock = nullptr;
    for (DctComponent& c : st->component)
        c.stripOffset = 0;
}

int dctWorkClient(int request, std::int32_t pages, void* block, void* newBlock, void*)
{
    switch (request) {
    case kPageReqMayMove: {
        StreamRecord* s = *static_cast<StreamRecord**>(block);
        // A filter that is not idle refuses, and its block stays where it is.
        return dctState(s)->idle;
    }
    case kPageReqMove: {
        // The two ranges may overlap, hence memmove; the stream pointer is then read from the new
        // place because the old bytes may be overwritten.
        std::memmove(newBlock, block, std::size_t(pages) * kPageSize);
        StreamRecord* s = *static_cast<StreamRecord**>(newBlock);
        DctFilterState* st = dctState(s);
        auto* from = static_cast<std::uint8_t*>(block);
        auto* to = static_cast<std::uint8_t*>(newBlock);
        st->workBlock = to;
        if (s->base >= from && s->base < from + std::int64_t(pages) * kPageSize) {
            // ptr keeps its distance from the block's start, so the read or write position
            // survives the move.
            s->ptr = to + (s->ptr - from);
            s->base = to + (s->base - from);
        }
        return 0;
    }
    case 5:
    case kPageReqBegin:
    case kPageReqEnd:
        return 0;
    default:
        CantHappenForExport(0x24002133u);
    }
}
