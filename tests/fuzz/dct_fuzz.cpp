// DCTDecode over arbitrary bytes: the first byte chooses the parameters
// (ColorTransform, the picky, relax and blend keys), the rest is the data.
// Every read must end in end of file or an error, within what the frame
// header allows; the samples that DCTEncode makes of the data, read as an
// image of a shape the selector chooses, must decode back to an image of
// that shape.  Every input runs under a save on an interpreter booted from
// the built VM image.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzzInterpreter.h"
#include "interp/exec/execOperators.h"
#include "interp/memory/vm.h"
#include "interp/objects/dict.h"
#include "interp/objects/name.h"
#include "interp/streams/fileObject.h"
#include "interp/streams/filter.h"
#include "interp/streams/filterNames.h"

namespace {

fuzz::BootedInterpreter interpreter;

std::string collected;

void collectOp()
{
    bool more = opStackPopBool();
    PSObject s;
    opStackPopString(&s);
    if (objectLength(s))
        collected.append(arenaAt<char>(s.value), objectLength(s));
    PSObject next;
    vmAllocString(more ? 1024 : 0, &next);
    opStackPush(next);
}

bool operatorIsCollect(const PSObject& op)
{
    std::uint32_t index = objectLength(op);
    return index < operatorTable.count && operatorTable.procs[index] == collectOp;
}

PSObject stringOf(const std::uint8_t* data, std::size_t size)
{
    PSObject s;
    vmAllocString(std::uint32_t(size), &s);
    if (size)
        std::memcpy(arenaAt<std::uint8_t>(s.value), data, size);
    return s;
}

void put(const PSObject& d, int index, std::int32_t value)
{
    dictPutNoCheck(d, filterParamNames()[index], makeInteger(value));
}

template <typename Push>
bool makeFilter(const char* name, Push&& push, PSObject* file)
{
    ErrorFrame frame;
    return !frame.protect([&] {
        push();
        PSObject n;
        nameFromCString(name, &n);
        n.attr &= ~kAttrExecutable;
        opStackPush(n);
        filterOperator();
        opStackTop(file);
    });
}

// Every byte the file gives, up to limit.
std::string readAll(const PSObject& file, std::size_t limit)
{
    StreamRecord* s = fileObjectStream(file);
    std::string out;
    int c = 0;
    while (out.size() < limit && (c = streamGetc(s)) != -1)
        out += char(c);
    if (c == -1)
        fuzz::check((s->flags & (kStreamAtEof | kStreamHasError)) != 0, "DCTDecode ended without end of file or error");
    ErrorFrame frame;
    frame.protect([&] { fileObjectClose(file, false); });
    opStackDrop();
    return out;
}

// The most a frame header in the data can ask for: rows × columns × 4 for
// each of its scans (one per start-of-scan marker).
std::size_t mostSamples(const std::uint8_t* data, std::size_t size)
{
    std::size_t scans = 0;
    for (std::size_t i = 0; i + 1 < size; ++i)
        if (data[i] == 0xFF && data[i + 1] == 0xDA)
            ++scans;
    return scans * std::size_t(65535) * 65535 * 4;
}

void decodeData(std::uint8_t selector, const std::uint8_t* data, std::size_t size)
{
    PSObject source = stringOf(data, size);
    PSObject file;
    bool made = makeFilter("DCTDecode", [&] {
        opStackPush(source);
        PSObject d;
        dictCreate(4, &d);
        opStackPush(d);
        if (selector & 3)
            put(d, kFilterParamColorTransform, (selector & 3) - 1);
        put(d, kFilterParamDctStrict, (selector >> 2) & 1);
        put(d, kFilterParamDctRelax, (selector >> 3) & 1);
        put(d, kFilterParamDctBlend, selector & 0x10 ? 16384 : 0);
    }, &file);
    fuzz::check(made, "no DCTDecode filter over a string");
    // Long enough to meet the data's end in any real layout, short enough
    // for an input's time budget.
    std::string out = readAll(file, std::size_t(1) << 22);
    fuzz::check(out.size() <= mostSamples(data, size), "DCTDecode gave rows no scan asked for");
}

void roundTrip(std::uint8_t selector, const std::uint8_t* data, std::size_t size)
{
    const int colors = 1 + (selector >> 5) % 4;
    const int columns = 1 + int(size % 37);
    const int rows = int(size / std::size_t(colors * columns));
    if (rows < 1 || rows > 200)
        return;
    const std::size_t bytes = std::size_t(rows * columns * colors);
    static PSObject op = NullObject;
    if (objectIsNull(op) || !operatorIsCollect(op)) {
        PSObject n;
        nameFromCString("collect", &n);
        operatorDynamicNew(n, collectOp, &op);
    }
    collected.clear();
    PSObject file;
    bool made = makeFilter("DCTEncode", [&] {
        PSObject target;
        vmAllocArray(1, &target);
        arenaAt<PSObject>(target.value)[0] = op;
        target.attr |= kAttrExecutable;
        opStackPush(target);
        PSObject d;
        dictCreate(8, &d);
        opStackPush(d);
        put(d, kFilterParamColors, colors);
        put(d, kFilterParamColumns, columns);
        put(d, kFilterParamRows, rows);
        put(d, kFilterParamDctResync, selector & 3);
        put(d, kFilterParamDctBlend, (selector >> 2) & 1);
        if (colors >= 3 && (selector & 0x10)) {
            PSObject h;
            vmAllocString(std::uint32_t(colors), &h);
            std::memset(arenaAt<std::uint8_t>(h.value), 1, std::size_t(colors));
            arenaAt<std::uint8_t>(h.value)[0] = 2;
            dictPutNoCheck(d, filterParamNames()[kFilterParamHSamples], h);
            dictPutNoCheck(d, filterParamNames()[kFilterParamVSamples], h);
        }
    }, &file);
    fuzz::check(made, "no DCTEncode filter over a procedure");
    StreamRecord* s = fileObjectStream(file);
    fuzz::check(s->streamClass->writeItems(data, 1, int(bytes), s) == int(bytes), "DCTEncode refused its samples");
    ErrorFrame closed;
    fuzz::check(!closed.protect([&] { fileObjectClose(file, false); }), "DCTEncode failed at its close");
    opStackDrop();
    if (collected.size() > 65535)
        return;
    std::string encoded = collected;
    PSObject source = stringOf(reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size());
    made = makeFilter("DCTDecode", [&] { opStackPush(source); }, &file);
    fuzz::check(made, "no DCTDecode filter");
    StreamRecord* d = fileObjectStream(file);
    std::string back = readAll(file, bytes + 1);
    fuzz::check(back.size() == bytes, "DCTDecode did not give back an image of the shape DCTEncode wrote");
    (void)d;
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
    if (size < 1 || size > 16000)
        return 0;
    interpreter.underSave([&] {
        decodeData(data[0], data + 1, size - 1);
        roundTrip(data[0], data + 1, size - 1);
    });
    return 0;
}
