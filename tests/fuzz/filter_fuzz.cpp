// The decoding filters over arbitrary bytes: the first byte chooses the
// filter (ASCIIHexDecode, ASCII85Decode, RunLengthDecode, LZWDecode with
// its parameters, SubFileDecode with a count and an end-of-data string),
// the rest is the data.  Every read must end in end of file or an error
// with no more bytes than the format can make; the bytes that the matching
// encoder makes of the data must decode back to the data.  Every input runs
// under a save on an interpreter booted from the built VM image.
#include <cstdint>
#include <cstring>
#include <string>

#include "filterFuzzSupport.h"
#include "fuzzInterpreter.h"
#include "interp/objects/dict.h"
#include "interp/streams/fileObject.h"
#include "interp/streams/filterNames.h"

namespace {

using fuzz::bytesString;
using fuzz::literalName;
using fuzz::makeFilter;

fuzz::BootedInterpreter interpreter;

// The LZW parameter dictionary the selector byte asks for, or null.
PSObject lzwParams(std::uint8_t selector)
{
    PSObject d;
    dictCreate(5, &d);
    const PSObject* names = filterParamNames();
    static const int bits[4] = {1, 2, 4, 8};
    dictPutNoCheck(d, names[kFilterParamEarlyChange], makeInteger((selector >> 3) & 1));
    if (selector & 0x10) {
        dictPutNoCheck(d, names[kFilterParamPredictor], makeInteger(2));
        dictPutNoCheck(d, names[kFilterParamBitsPerComponent], makeInteger(bits[(selector >> 5) & 3]));
        dictPutNoCheck(d, names[kFilterParamColors], makeInteger(1 + ((selector >> 7) & 1) * 2));
        dictPutNoCheck(d, names[kFilterParamColumns], makeInteger(1 + selector % 5));
    }
    return d;
}

// Every byte the file gives, up to limit; whether it ended properly.
std::string readAll(const PSObject& file, std::size_t limit, bool* ended)
{
    StreamRecord* s = fileObjectStream(file);
    std::string out;
    int c = 0;
    while (out.size() < limit && (c = streamGetc(s)) != -1)
        out += char(c);
    *ended = c == -1;
    if (*ended)
        fuzz::check((s->flags & (kStreamAtEof | kStreamHasError)) != 0, "a filter ended without end of file or error");
    ErrorFrame frame;
    frame.protect([&] { fileObjectClose(file, false); });
    opStackDrop();
    return out;
}

void decodeAny(std::uint8_t selector, const std::uint8_t* data, std::size_t size)
{
    static const char* const decoders[] = {"ASCIIHexDecode", "ASCII85Decode", "RunLengthDecode", "LZWDecode",
                                           "SubFileDecode"};
    int which = selector % 5;
    PSObject source = bytesString(data, size);
    PSObject file;
    bool made = makeFilter(decoders[which], [&] {
        opStackPush(source);
        if (which == 3)
            opStackPush(lzwParams(selector));
        if (which == 4) {
            opStackPushInt((selector >> 3) % 3);
            std::size_t eod = std::min<std::size_t>(size, (selector >> 5) % 4);
            opStackPush(bytesString(data, eod));
        }
    }, &file);
    fuzz::check(made, std::string("no ") + decoders[which] + " filter over a string");
    // Most a format can make of its input.
    std::size_t most = which == 3 ? std::size_t(1) << 24 : which == 2 ? 128 * size + 128 : 4 * size + 4;
    bool ended = false;
    std::string out = readAll(file, most + 1, &ended);
    fuzz::check(out.size() <= most, std::string(decoders[which]) + " made more than its input can hold");
}

void roundTrip(std::uint8_t selector, const std::uint8_t* data, std::size_t size)
{
    static const char* const pairs[][2] = {{"ASCIIHexEncode", "ASCIIHexDecode"},
                                           {"ASCII85Encode", "ASCII85Decode"},
                                           {"RunLengthEncode", "RunLengthDecode"},
                                           {"LZWEncode", "LZWDecode"}};
    int which = (selector >> 2) % 4;
    PSObject file;
    bool made = makeFilter(pairs[which][0], [&] {
        fuzz::pushCollectTarget();
        if (which == 3)
            opStackPush(lzwParams(selector));
        if (which == 2)
            opStackPushInt(selector % 5);
    }, &file);
    fuzz::check(made, std::string("no ") + pairs[which][0] + " filter over a procedure");
    StreamRecord* s = fileObjectStream(file);
    fuzz::check(s->streamClass->writeItems(data, 1, int(size), s) == int(size), "an encoder refused its data");
    ErrorFrame closed;
    fuzz::check(!closed.protect([&] { fileObjectClose(file, false); }), "an encoder failed at its close");
    opStackDrop();
    if (fuzz::collectedBytes().size() > 65535)
        return;
    std::string encoded = fuzz::collectedBytes();
    PSObject source = bytesString(reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size());
    // The encoder's parameter dictionary is not held by anything the
    // collector sees once that filter is made: the decoder gets its own.
    made = makeFilter(pairs[which][1], [&] {
        opStackPush(source);
        if (which == 3)
            opStackPush(lzwParams(selector));
    }, &file);
    fuzz::check(made, std::string("no ") + pairs[which][1] + " filter");
    bool ended = false;
    std::string back = readAll(file, size + 1, &ended);
    fuzz::check(back == std::string(reinterpret_cast<const char*>(data), size),
                std::string(pairs[which][1]) + " did not give back what " + pairs[which][0] + " made");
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
    // Strings hold at most 65535 bytes; encoded data must fit one too.
    if (size < 1 || size > 16000)
        return 0;
    interpreter.underSave([&] {
        decodeAny(data[0], data + 1, size - 1);
        roundTrip(data[0], data + 1, size - 1);
    });
    return 0;
}
