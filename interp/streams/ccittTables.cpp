// The fax code words and the decoding tables made from them.
#include "interp/streams/ccittTables.h"


namespace {

// A code word written as its bits, most significant first.
struct Word {
    const char* text;
    // Leading zeros add nothing to `bits` and survive only in `length`, so both fields are needed
    // to tell words apart: "0111" gives bits 7 and length 4, "00110101" gives 0x35 and 8.
    constexpr CcittCode code() const
    {
        CcittCode c{0, 0};
        for (const char* p = text; *p; ++p) {
            c.bits = std::uint16_t((c.bits << 1) | (*p == '1' ? 1 : 0));
            c.length = std::uint8_t(c.length + 1);
        }
        return c;
    }
};

// Terminating codes, runs 0..63.
constexpr Word whiteTerminating[64] = {
    {"00110101"}, {"000111"}, {"0111"}, {"1000"}, {"1011"}, {"1100"}, {"1110"}, {"1111"},
    {"10011"}, {"10100"}, {"00111"}, {"01000"}, {"001000"}, {"000011"}, {"110100"}, {"110101"},
    {"101010"}, {"101011"}, {"0100111"}, {"0001100"}, {"0001000"}, {"0010111"}, {"0000011"}, {"0000100"},
    {"0101000"}, {"0101011"}, {"0010011"}, {"0100100"}, {"0011000"}, {"00000010"}, {"00000011"}, {"00011010"},
    {"00011011"}, {"00010010"}, {"00010011"}, {"00010100"}, {"00010101"}, {"00010110"}, {"00010111"}, {"00101000"},
    {"00101001"}, {"00101010"}, {"00101011"}, {"00101100"}, {"00101101"}, {"00000100"}, {"00000101"}, {"00001010"},
    {"00001011"}, {"01010010"}, {"01010011"}, {"01010100"}, {"01010101"}, {"00100100"}, {"00100101"}, {"01011000"},
    {"01011001"}, {"01011010"}, {"01011011"}, {"01001010"}, {"01001011"}, {"00110010"}, {"00110011"}, {"00110100"},
};

// The index is the run length, so the order of the words matters: "11" at index 2 is a black run
// of 2 and "10" at index 3 a run of 3.
constexpr Word blackTerminating[64] = {
    {"0000110111"}, {"010"}, {"11"}, {"10"}, {"011"}, {"0011"}, {"0010"}, {"00011"},
    {"000101"}, {"000100"}, {"0000100"}, {"0000101"}, {"0000111"}, {"00000100"}, {"00000111"}, {"000011000"},
    {"0000010111"}, {"0000011000"}, {"0000001000"}, {"00001100111"}, {"00001101000"}, {"00001101100"},
    {"00000110111"}, {"00000101000"}, {"00000010111"}, {"00000011000"}, {"000011001010"}, {"000011001011"},
    {"000011001100"}, {"000011001101"}, {"000001101000"}, {"000001101001"}, {"000001101010"}, {"000001101011"},
    {"000011010010"}, {"000011010011"}, {"000011010100"}, {"000011010101"}, {"000011010110"}, {"000011010111"},
    {"000001101100"}, {"000001101101"}, {"000011011010"}, {"000011011011"}, {"000001010100"}, {"000001010101"},
    {"000001010110"}, {"000001010111"}, {"000001100100"}, {"000001100101"}, {"000001010010"}, {"000001010011"},
    {"000000100100"}, {"000000110111"}, {"000000111000"}, {"000000100111"}, {"000000101000"}, {"000001011000"},
    {"000001011001"}, {"000000101011"}, {"000000101100"}, {"000001011010"}, {"000001100110"}, {"000001100111"},
};

// Make-up codes, runs 64..1728 (index run / 64 - 1).
constexpr Word whiteMakeUp[27] = {
    {"11011"}, {"10010"}, {"010111"}, {"0110111"}, {"00110110"}, {"00110111"}, {"01100100"},
    {"01100101"}, {"01101000"}, {"01100111"}, {"011001100"}, {"011001101"}, {"011010010"},
    {"011010011"}, {"011010100"}, {"011010101"}, {"011010110"}, {"011010111"}, {"011011000"},
    {"011011001"}, {"011011010"}, {"011011011"}, {"010011000"}, {"010011001"}, {"010011010"},
    {"011000"}, {"010011011"},
};

constexpr Word blackMakeUp[27] = {
    {"0000001111"}, {"000011001000"}, {"000011001001"}, {"000001011011"}, {"000000110011"},
    {"000000110100"}, {"000000110101"}, {"0000001101100"}, {"0000001101101"}, {"0000001001010"},
    {"0000001001011"}, {"0000001001100"}, {"0000001001101"}, {"0000001110010"}, {"0000001110011"},
    {"0000001110100"}, {"0000001110101"}, {"0000001110110"}, {"0000001110111"}, {"0000001010010"},
    {"0000001010011"}, {"0000001010100"}, {"0000001010101"}, {"0000001011010"}, {"0000001011011"},
    {"0000001100100"}, {"0000001100101"},
};

// Extended make-up codes, runs 1792..2560, the same for both colours.
constexpr Word extendedMakeUp[13] = {
    {"00000001000"}, {"00000001100"}, {"00000001101"}, {"000000010010"}, {"000000010011"},
    {"000000010100"}, {"000000010101"}, {"000000010110"}, {"000000010111"}, {"000000011100"},
    {"000000011101"}, {"000000011110"}, {"000000011111"},
};

// Index 3, the single bit 1, is the offset 0. Words at the same distance on either side of it
// differ only in their last bit.
constexpr Word vertical[7] = {{"0000010"}, {"000010"}, {"010"}, {"1"}, {"011"}, {"000011"}, {"0000011"}};

// N comes from the list itself. A list with fewer words than its declared size would leave null
// texts, and reading one stops the constant evaluation, so the build fails.
template <std::size_t N>
constexpr std::array<CcittCode, N> codesOf(const Word (&words)[N])
{
    std::array<CcittCode, N> out{};
    for (std::size_t i = 0; i < N; ++i)
        out[i] = words[i].code();
    return out;
}

constexpr auto whiteTerminatingCodes = codesOf(whiteTerminating);
constexpr auto blackTerminatingCodes = codesOf(blackTerminating);
constexpr auto whiteMakeUpCodes = codesOf(whiteMakeUp);
constexpr auto blackMakeUpCodes = codesOf(blackMakeUp);
constexpr auto extendedMakeUpCodes = codesOf(extendedMakeUp);

// ---- Decoding tables ---------------------------------------------------------------------

constexpr CcittDecodeEntry entry(int value, int length, CcittKind kind)
{
    // The casts are written out because braces refuse to narrow an int. The largest value stored
    // is a run of 2560, which fits 16 bits.
    return {std::uint16_t(value), std::uint8_t(length), std::uint8_t(kind)};
}

// Fills one colour's two-level table. The code set must be prefix-free, since a later entry simply
// overwrites an earlier one at the same index.
struct RunTableBuilder {
    CcittRunTable table{};
    // The next unused row of `second`, which has 32. Running past them would be an out-of-range
    // access during constant evaluation and so a build error.
    int blocks = 0;

    // Takes codes of up to 13 bits, the 8 of the first look-up and the 5 of the second.
    constexpr void add(const CcittCode& c, int value, CcittKind kind)
    {
        // A short code owns each 8-bit index that begins with it. "0111" has length 4 and shift 4,
        // so it fills the 16 entries 0x70 to 0x7F.
        if (c.length <= 8) {
            int shift = 8 - c.length;
            for (int i = 0; i < (1 << shift); ++i)
                table.first[(c.bits << shift) | i] = entry(value, c.length, kind);
            return;
        }
        // A long code is split after its eighth bit. "0000110111", black run 0, has prefix 0x0D
        // and rest 3; with shift 3 it fills entries 24 to 31 of its block.
        int prefix = c.bits >> (c.length - 8);
        int block = blockOf(prefix);
        int rest = c.bits & ((1 << (c.length - 8)) - 1);
        int shift = 13 - c.length;
        for (int i = 0; i < (1 << shift); ++i)
            table.second[block][(rest << shift) | i] = entry(value, c.length, kind);
    }

    // Gives the block for an 8-bit prefix, making it on first use. Codes that share a prefix find
    // the kind already set to Longer and get the same block.
    constexpr int blockOf(int prefix)
    {
        // A reference, because the entry is rewritten below and then read for the result. The
        // prefix must not belong to a short code, whose entry would be lost.
        CcittDecodeEntry& e = table.first[prefix];
        if (e.kind != kCcittKindLonger) {
            int block = blocks++;
            e = entry(block, 8, kCcittKindLonger);
            for (auto& s : table.second[block])
                s = entry(0, 0, kCcittKindInvalid);
        }
        return e.value;
    }
};

constexpr CcittRunTable runTable(int colour)
{
    RunTableBuilder b;
    // Zeroed entries would not do as a default: kind 0 is kCcittKindTerminating, so an unused
    // index would read as a run of 0 that takes no bits.
    for (auto& e : b.table.first)
        e = entry(0, 0, kCcittKindInvalid);
    // Any colour other than kCcittWhite selects the black lists here.
    const auto& terminating = colour == kCcittWhite ? whiteTerminatingCodes : blackTerminatingCodes;
    const auto& makeUp = colour == kCcittWhite ? whiteMakeUpCodes : blackMakeUpCodes;
    for (int i = 0; i < 64; ++i)
        b.add(terminating[std::size_t(i)], i, kCcittKindTerminating);
    // The run follows from the index: 0 stands for 64 and 26 for 1728.
    for (int i = 0; i < 27; ++i)
        b.add(makeUp[std::size_t(i)], 64 * (i + 1), kCcittKindMakeUp);
    // Continues where the colour's own make-up codes stop, from 1792 at index 0 to 2560 at index
    // 12.
    for (int i = 0; i < 13; ++i)
        b.add(extendedMakeUpCodes[std::size_t(i)], 1792 + 64 * i, kCcittKindMakeUp);
    // 000000001xxx: the one-dimensional extension codes; 111 enters
    // uncompressed mode.
    for (int x = 0; x < 8; ++x)
        b.add(CcittCode{std::uint16_t(0x008 | x), 12}, 0, x == 7 ? kCcittKindUncompressed : kCcittKindUnusable);
    // Eleven zeros: an EOL (nothing taken; the caller finds its end).
    int block = b.blockOf(0);
    // Eight zeros chose this block and three more leave two free bits, hence entries 0 to 3. The
    // extension codes above have a 1 in their ninth bit and fill entries 16 to 31 of the same
    // block, so the two do not meet.
    for (int i = 0; i < 4; ++i)
        b.table.second[block][i] = entry(0, 0, kCcittKindEol);
    return b.table;
}

// One level is enough here, since apart from the extension codes no mode code is longer than 7
// bits.
constexpr std::array<CcittDecodeEntry, 128> modeTable()
{
    std::array<CcittDecodeEntry, 128> t{};
    for (auto& e : t)
        e = entry(0, 0, kCcittKindInvalid);
    // Same filling as the short codes of a run table, but over 7 bits: the horizontal code 001 has
    // shift 4 and takes indexes 16 to 31.
    auto add = [&](const CcittCode& c, int value, CcittKind kind) {
        int shift = 7 - c.length;
        for (int i = 0; i < (1 << shift); ++i)
            t[std::size_t((c.bits << shift) | i)] = entry(value, c.length, kind);
    };
    // The value is the list index, which is already the CcittMode number 0 to 6 for vertical
    // modes.
    for (int i = 0; i < 7; ++i)
        add(vertical[i].code(), i, kCcittKindMode);
    add(kCcittPass, kCcittModePass, kCcittKindMode);
    add(kCcittHorizontal, kCcittModeHorizontal, kCcittKindMode);
    // The follow-up look goes to the single table ccittModeExtension, so the value 0 names no
    // block here.
    add(CcittCode{0x01, 7}, 0, kCcittKindLonger);
    // Seven zeros: an EOL when four more follow, else no code.
    add(CcittCode{0x00, 7}, 0, kCcittKindEol);
    return t;
}

} // namespace

// The run must be 0..63; it is not checked. The reference is to static data and stays valid.
const CcittCode& ccittTerminatingCode(int colour, int run)
{
    return colour == kCcittWhite ? whiteTerminatingCodes[std::size_t(run)] : blackTerminatingCodes[std::size_t(run)];
}

const CcittCode& ccittMakeUpCode(int colour, int run)
{
    // 1792 / 64 is 28, so 1792 maps to index 0 and 2560 to index 12. Below that, 64 maps to 0 and
    // 1728 to 26. A run under 64 has no make-up code and must not be passed.
    if (run >= 1792)
        return extendedMakeUpCodes[std::size_t(run / 64 - 28)];
    return colour == kCcittWhite ? whiteMakeUpCodes[std::size_t(run / 64 - 1)]
                                 : blackMakeUpCodes[std::size_t(run / 64 - 1)];
}

// Made from the same words modeTable() uses, so the codes written and the codes looked up cannot
// drift apart.
const CcittCode ccittVerticalCodes[7] = {vertical[0].code(), vertical[1].code(), vertical[2].code(),
                                         vertical[3].code(), vertical[4].code(), vertical[5].code(),
                                         vertical[6].code()};

// The order must match CcittColour, white 0 and black 1. With constinit the tables exist before
// any dynamic initialisation runs, and a table that cannot be built at compile time is an error.
constinit const CcittRunTable ccittRunTables[2] = {runTable(kCcittWhite), runTable(kCcittBlack)};

constinit const std::array<CcittDecodeEntry, 128> ccittModeTable = modeTable();

// Indexed by the three bits after 0000001. The length 10 counts the whole code, those seven bits
// included.
const CcittDecodeEntry ccittModeExtension[8] = {
    {0, 10, kCcittKindUnusable}, {0, 10, kCcittKindUnusable}, {0, 10, kCcittKindUnusable},
    {0, 10, kCcittKindUnusable}, {0, 10, kCcittKindUnusable}, {0, 10, kCcittKindUnusable},
    {0, 10, kCcittKindUnusable}, {0, 10, kCcittKindUncompressed},
};
