// CCITTFaxDecode over arbitrary bytes: the first two bytes choose the
// parameters (K, Columns, EncodedByteAlign, EndOfLine, EndOfBlock,
// BlackIs1, DamagedRowsBeforeError, Rows), the rest is the data.  Every
// read must end in end of file or an error, in whole rows, and with no more
// rows than the data can hold; the rows that CCITTFaxEncode makes of the
// data's bytes must decode back to them.  Every input runs under a save on
// an interpreter booted from the built VM image.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "filterFuzzSupport.h"
#include "fuzzInterpreter.h"
#include "interp/objects/dict.h"
#include "interp/streams/fileObject.h"
#include "interp/streams/filterNames.h"

namespace {

fuzz::BootedInterpreter interpreter;

struct Choice {
    std::int32_t k;
    std::int32_t columns;
    std::int32_t rows;
    std::int32_t damagedRows;
    bool byteAlign, endOfLine, endOfBlock, blackIs1;

    Choice(std::uint8_t a, std::uint8_t b)
    {
        static const std::int32_t ks[4] = {0, 1, 4, -1};
        static const std::int32_t damaged[4] = {0, 1, 5, 40000};
        k = ks[a & 3];
        byteAlign = a & 4;
        endOfLine = a & 8;
        endOfBlock = !(a & 16);
        blackIs1 = a & 32;
        damagedRows = damaged[a >> 6];
        columns = (b & 0x80) ? 1728 : 1 + (b & 0x3F) * 3;
        rows = (b & 0x40) ? 1 + (b & 7) : 0;
    }
    std::int32_t rowBytes() const { return (columns + 7) / 8; }
};

// The parameter dictionary, pushed on the operand stack.
void pushParams(const Choice& c)
{
    PSObject d;
    dictCreate(8, &d);
    opStackPush(d);
    const PSObject* names = filterParamNames();
    dictPutNoCheck(d, names[kFilterParamK], makeInteger(c.k));
    dictPutNoCheck(d, names[kFilterParamColumns], makeInteger(c.columns));
    dictPutNoCheck(d, names[kFilterParamRows], makeInteger(c.rows));
    dictPutNoCheck(d, names[kFilterParamDamagedRowsBeforeError], makeInteger(c.damagedRows));
    dictPutNoCheck(d, names[kFilterParamEncodedByteAlign], makeBoolean(c.byteAlign));
    dictPutNoCheck(d, names[kFilterParamEndOfLine], makeBoolean(c.endOfLine));
    dictPutNoCheck(d, names[kFilterParamEndOfBlock], makeBoolean(c.endOfBlock));
    dictPutNoCheck(d, names[kFilterParamBlackIs1], makeBoolean(c.blackIs1));
}

// The filter's file object (also left on the operand stack), made over
// the object that source pushes.
template <typename Source>
PSObject faxFilter(const char* name, const Choice& c, Source&& source)
{
    PSObject file;
    bool made = fuzz::makeFilter(name, [&] {
        source();
        pushParams(c);
    }, &file);
    fuzz::check(made, std::string("no ") + name + " filter");
    return file;
}

// How many bytes the decoder gives, up to limit + 1 (kept when keep is not
// null); it must end in end of file or an error, after whole rows.
std::size_t decodeAll(const Choice& c, const std::uint8_t* data, std::size_t size, std::size_t limit, std::string* keep)
{
    PSObject file = faxFilter("CCITTFaxDecode", c, [&] { opStackPush(fuzz::bytesString(data, size)); });
    StreamRecord* s = fileObjectStream(file);
    std::size_t total = 0;
    char chunk[16384];
    for (int got = 1; got > 0 && total <= limit;) {
        got = s->streamClass->readItems(chunk, 1, int(sizeof chunk), s);
        if (got > 0 && keep)
            keep->append(chunk, std::size_t(got));
        total += std::size_t(std::max(got, 0));
    }
    if (total <= limit) {
        fuzz::check((s->flags & (kStreamAtEof | kStreamHasError)) != 0, "the decoder stopped without end of file or error");
        fuzz::check(total % std::size_t(c.rowBytes()) == 0, "the decoder gave part of a row");
    }
    ErrorFrame frame;
    frame.protect([&] { fileObjectClose(file, false); });
    opStackDrop();
    return total;
}

void decodeAny(const Choice& c, const std::uint8_t* data, std::size_t size)
{
    // A row takes at least a bit of data; a damaged row without its EOL
    // ends the data unless an EOL follows.
    std::size_t rows = 8 * size + 4;
    if (c.rows)
        rows = std::min<std::size_t>(rows, std::size_t(c.rows));
    std::size_t most = rows * std::size_t(c.rowBytes());
    fuzz::check(decodeAll(c, data, size, most, nullptr) <= most, "the decoder made more rows than its data holds");
}

void roundTrip(const Choice& c, const std::uint8_t* data, std::size_t size)
{
    std::size_t whole = size - size % std::size_t(c.rowBytes());
    PSObject file = faxFilter("CCITTFaxEncode", c, [] { fuzz::pushCollectTarget(); });
    StreamRecord* s = fileObjectStream(file);
    fuzz::check(s->streamClass->writeItems(data, 1, int(whole), s) == int(whole), "the encoder refused whole rows");
    ErrorFrame closed;
    fuzz::check(!closed.protect([&] { fileObjectClose(file, false); }), "the encoder failed at its close");
    opStackDrop();
    if (fuzz::collectedBytes().size() > 65535)
        return;
    std::string encoded = fuzz::collectedBytes();
    std::size_t expected = c.rows ? std::min<std::size_t>(whole, std::size_t(c.rows * c.rowBytes())) : whole;
    std::string back;
    decodeAll(c, reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size(), whole + 1, &back);
    // Unused bits of each row's last byte come back 0.
    std::string rows(reinterpret_cast<const char*>(data), expected);
    if (c.columns % 8)
        for (std::size_t at = std::size_t(c.rowBytes()) - 1; at < rows.size(); at += std::size_t(c.rowBytes()))
            rows[at] = char(std::uint8_t(rows[at]) & std::uint8_t(0xFF << (8 - c.columns % 8)));
    fuzz::check(back == rows, "CCITTFaxDecode did not give back the rows CCITTFaxEncode made");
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
    if (size < 2 || size > 8000)
        return 0;
    Choice c(data[0], data[1]);
    interpreter.underSave([&] {
        decodeAny(c, data + 2, size - 2);
        roundTrip(c, data + 2, size - 2);
    });
    return 0;
}
