/*
 * Expands packed samples of 1, 2, 4, 8 or 12 bits to one byte each by table look-up.
 * imageUnpackTablesBuild folds decode, inversion and transfer into a table, and unpackPlane picks
 * the row walk that applies it. Depths up to 4 are walked backwards and 8 and 12 forwards, so that
 * input and output may share memory in the arrangements unpackPlaneFits accepts. The 2 and 4-bit
 * builds also leave their values in file-level arrays that a later unpack may read, so the order
 * of builds and unpacks matters.
 */
#include "interp/image/sampleUnpack.h"

#include <cstddef>
#include <cstring>

#include "interp/error/error.h"

namespace {

// Output values of the 2-bit samples 0..3 and the 4-bit samples 0..15, for
// a partial byte at a row's end.
std::uint8_t small2[4];
// Each build for 4 bits overwrites this array, as one for 2 bits does small2. Without the look-up
// form, the last build of a depth must therefore belong to the table being used.
std::uint8_t small4[16];

std::uint8_t mapField(std::uint32_t x, float scale, float offset, const std::uint8_t* transfer, bool invert)
{
    float f = float(x) * scale + offset;
    // Clamped before the conversion, and a NaN fails both tests and becomes 0. The fraction is
    // dropped; rounding comes from the 0.5 that the caller puts into offset when there is a decode
    // pair.
    std::int32_t w = f >= 255.0f ? 255 : f > 0.0f ? std::int32_t(f) : 0;
    if (invert)
        w = 255 - w;
    if (transfer)
        w = transfer[w];
    return std::uint8_t(w);
}

std::uint8_t* rowOut(const UnpackPlane& p, std::uint32_t row)
{
    // Widened before multiplying, so that a large plane does not wrap in 32 bits.
    return p.output + std::size_t(row) * p.samples;
}

const std::uint8_t* rowIn(const UnpackPlane& p, std::uint32_t row)
{
    return p.input + std::size_t(row) * p.rowBytes;
}

// 2 and 4-bit rows: whole bytes through entries of `per` output bytes,
// walking backwards; a partial last byte sample by sample.
void unpackFields(const std::uint8_t* table, const UnpackPlane& p, std::uint32_t per, const std::uint8_t* small,
                  bool lookupForm)
{
    // Ten 2-bit samples have per = 4, giving two whole bytes and a rest of 2.
    std::uint32_t bits = 8 / per;
    std::uint32_t whole = p.samples / per;
    std::uint32_t rest = p.samples % per;
    for (std::uint32_t r = p.rows; r-- > 0;) {
        const std::uint8_t* in = rowIn(p, r);
        std::uint8_t* out = rowOut(p, r);
        // The partial byte ends the row, so a backward walk takes it first.
        if (rest) {
            std::uint8_t byte = in[whole];
            for (std::uint32_t i = rest; i-- > 0;) {
                std::uint32_t field = (byte >> (8 - bits * (i + 1))) & ((1u << bits) - 1);
                // A byte equal to the field itself holds it in its lowest bits, so the last output
                // of that entry is the field's value: 2-bit field 2 reads table[11], which is
                // small[2]. The look-up form thus does not depend on the shared arrays.
                out[std::size_t(whole) * per + i] =
                    lookupForm ? table[std::size_t(field) * per + per - 1] : small[field];
            }
        }
        for (std::uint32_t k = whole; k-- > 0;)
            std::memcpy(out + std::size_t(k) * per, table + std::size_t(in[k]) * per, per);
    }
}

} // namespace

// Entry j of a 2 or 4-bit table: the small table's values of j's fields,
// the first field (the byte's top bits) first.
void unpackTableSpread(std::int32_t depth, const std::uint8_t* small, std::uint8_t* table)
{
    std::uint32_t per = 8 / std::uint32_t(depth);
    std::uint32_t mask = (1u << depth) - 1;
    // At depth 2, j = 0x1B splits into the fields 0, 1, 2, 3 and so stores small[0] to small[3] in
    // order.
    for (std::uint32_t j = 0; j < 256; ++j)
        for (std::uint32_t i = 0; i < per; ++i)
            table[j * per + i] = small[(j >> (8 - depth * (i + 1))) & mask];
}

// At 2 and 4 bits an entry covers a whole input byte, 256 times 4 or 2 outputs; at other depths it
// covers one sample. A result of 0 marks an unsupported depth, and other functions test for it.
std::uint32_t unpackTableBytes(std::int32_t depth)
{
    switch (depth) {
    case 1: return 2;
    case 2: return 1024;
    case 4: return 512;
    case 8: return 256;
    case 12: return 4096;
    default: return 0;
    }
}

void imageUnpackTablesBuild(std::int32_t depth, const float* decode, const std::uint8_t* transfer, bool invert,
                            std::uint8_t* table)
{
    // Without any mapping the values come from integer arithmetic alone. Depth 8 is an internal
    // error on both paths, so the table for unpackBits8 must be filled by other means.
    bool plain = !decode && !transfer && !invert;
    if (plain) {
        switch (depth) {
        case 1:
            table[0] = 0;
            table[1] = 255;
            return;
        case 2:
        case 4: {
            std::uint8_t* small = depth == 2 ? small2 : small4;
            std::uint32_t values = 1u << depth;
            // The division is exact, 85 for 2 bits and 17 for 4, so 2-bit samples become 0, 85,
            // 170 and 255.
            for (std::uint32_t x = 0; x < values; ++x)
                small[x] = std::uint8_t(x * (255 / (values - 1)));
            unpackTableSpread(depth, small, table);
            return;
        }
        case 12:
            // Scales by 255/4096 with rounding: 2048 gives 128 and 4095 gives 255.
            for (std::uint32_t i = 0; i < 4096; ++i)
                table[i] = std::uint8_t((4080 * i + 32768) >> 16);
            return;
        default:
            CantHappenForExport(kFatalUnpackDepth);
        }
    }
    float f = 1.0f;
    float o = 0.0f;
    if (decode) {
        // A reversed pair {1, 0} gives f = -1 and o = 255.5, so a 1-bit sample 0 maps to 255 and a
        // sample 1 to 0.
        f = decode[1] - decode[0];
        o = decode[0] * 255.0f + 0.5f;
    }
    switch (depth) {
    case 1:
        for (std::uint32_t j = 0; j < 2; ++j)
            table[j] = mapField(j, f * 255.0f, o, transfer, invert);
        return;
    case 2:
    case 4: {
        std::uint8_t* small = depth == 2 ? small2 : small4;
        std::uint32_t values = 1u << depth;
        float s = f * (depth == 2 ? 85.0f : 17.0f);
        for (std::uint32_t x = 0; x < values; ++x)
            small[x] = mapField(x, s, o, transfer, invert);
        unpackTableSpread(depth, small, table);
        return;
    }
    case 12: {
        float s = f * float(255.0 / 4095.0);
        for (std::uint32_t i = 0; i < 4096; ++i)
            table[i] = mapField(i, s, o, transfer, invert);
        return;
    }
    default:
        CantHappenForExport(kFatalUnpackDepth);
    }
}

bool unpackPlaneFits(const UnpackPlane& p, std::int32_t depth)
{
    if (!unpackTableBytes(depth))
        return false;
    // Compared in bits and in 64-bit arithmetic: five 12-bit samples need 60 bits, hence at least
    // 8 bytes a row.
    if (std::uint64_t(p.rowBytes) * 8 < std::uint64_t(p.samples) * std::uint64_t(depth))
        return false;
    // An empty plane touches no memory, so its addresses are not compared.
    if (p.rows == 0 || p.samples == 0)
        return true;
    // Addresses are compared as integers because ordering pointers into different buffers is not
    // defined by the language.
    auto in0 = reinterpret_cast<std::uintptr_t>(p.input);
    auto out0 = reinterpret_cast<std::uintptr_t>(p.output);
    std::uint64_t inBytes = std::uint64_t(p.rowBytes) * p.rows;
    std::uint64_t outBytes = std::uint64_t(p.samples) * p.rows;
    bool apart = out0 >= in0 + inBytes || in0 >= out0 + outBytes;
    if (apart)
        return true;
    // Backwards walks need the output at or after the input and rows that
    // do not shrink; forwards walks the opposite.
    if (depth <= 4)
        return out0 >= in0 && p.samples >= p.rowBytes;
    return out0 <= in0 && p.samples <= p.rowBytes;
}

void unpackBits1(const std::uint8_t* table, const UnpackPlane& p)
{
    // Ten samples make one whole byte and a rest of 2, taken from the top two bits of the next
    // byte.
    std::uint32_t whole = p.samples >> 3;
    std::uint32_t rest = p.samples & 7;
    for (std::uint32_t r = p.rows; r-- > 0;) {
        const std::uint8_t* in = rowIn(p, r);
        std::uint8_t* out = rowOut(p, r);
        if (rest) {
            std::uint8_t byte = in[whole];
            for (std::uint32_t i = rest; i-- > 0;)
                out[std::size_t(whole) * 8 + i] = table[(byte >> (7 - i)) & 1];
        }
        for (std::uint32_t k = whole; k-- > 0;) {
            std::uint8_t byte = in[k];
            for (std::uint32_t i = 8; i-- > 0;)
                out[std::size_t(k) * 8 + i] = table[(byte >> (7 - i)) & 1];
        }
    }
}

void unpackBits2(const std::uint8_t* table, const UnpackPlane& p, bool lookupForm)
{
    unpackFields(table, p, 4, small2, lookupForm);
}

void unpackBits4(const std::uint8_t* table, const UnpackPlane& p, bool lookupForm)
{
    unpackFields(table, p, 2, small4, lookupForm);
}

void unpackBits8(const std::uint8_t* table, const UnpackPlane& p)
{
    for (std::uint32_t r = 0; r < p.rows; ++r) {
        const std::uint8_t* in = rowIn(p, r);
        std::uint8_t* out = rowOut(p, r);
        for (std::uint32_t x = 0; x < p.samples; ++x)
            out[x] = table[in[x]];
    }
}

void unpackBits12(const std::uint8_t* table, const UnpackPlane& p)
{
    for (std::uint32_t r = 0; r < p.rows; ++r) {
        const std::uint8_t* in = rowIn(p, r);
        std::uint8_t* out = rowOut(p, r);
        std::uint32_t x = 0;
        // Written as x + 1 < samples because samples - 1 would wrap for an empty row.
        for (; x + 1 < p.samples; x += 2, in += 3) {
            // Three bytes hold two samples: AB CD EF in hexadecimal gives ABC and DEF.
            std::uint8_t b0 = in[0], b1 = in[1], b2 = in[2];
            out[x] = table[(b0 << 4) | (b1 >> 4)];
            out[x + 1] = table[((b1 & 0x0F) << 8) | b2];
        }
        // An odd last sample takes one and a half bytes; the low half of the second byte is
        // ignored.
        if (x < p.samples)
            out[x] = table[(in[0] << 4) | (in[1] >> 4)];
    }
}

// The plane must already satisfy unpackPlaneFits, which is not called here. An unsupported depth
// is an internal error even when the plane is empty.
void unpackPlane(std::int32_t depth, const std::uint8_t* table, const UnpackPlane& plane, bool lookupForm)
{
    // Rows without samples hold nothing to unpack, however many there are.
    if ((plane.samples == 0 || plane.rows == 0) && unpackTableBytes(depth))
        return;
    switch (depth) {
    case 1: unpackBits1(table, plane); return;
    case 2: unpackBits2(table, plane, lookupForm); return;
    case 4: unpackBits4(table, plane, lookupForm); return;
    case 8: unpackBits8(table, plane); return;
    case 12: unpackBits12(table, plane); return;
    default: CantHappenForExport(kFatalUnpackDepth);
    }
}
