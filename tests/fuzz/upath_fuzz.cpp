// Encoded user paths: the first byte is the length of the operator string
// that follows; the rest is the operand data, 16-bit big-endian integers
// made into an encoded number string.  Each input is appended with uappend,
// tested with inufill (a point, and the path as its own aperture, through
// the user-path cache when the first bit of the length byte is set) and
// turned into a stroke outline with ustrokepath.  The CTM scales user space
// down a hundredfold (its kind picked by the last byte), so that arcs of
// many turns stay cheap to flatten.  Every input runs under a
// save that is restored afterwards, on an interpreter booted from the built
// VM image.
#include <cstdint>
#include <cstring>

#include "fuzzInterpreter.h"
#include "interp/error/error.h"
#include "interp/memory/vm.h"
#include "interp/objects/objectStack.h"
#include "interp/graphics/ctm.h"
#include "interp/graphics/insideness.h"
#include "interp/graphics/pathOps.h"
#include "interp/graphics/userPathOps.h"

namespace {

constexpr int kRunsPerBoot = 4000;
fuzz::BootedInterpreter interpreter(1 << 30);
int runs = 0;

void boot()
{
    interpreter.boot();
    runs = 0;
}

PSObject stringOf(const std::uint8_t* bytes, std::uint32_t n)
{
    PSObject s;
    vmAllocString(n, &s);
    if (n)
        std::memcpy(arenaAt<std::uint8_t>(s.value), bytes, n);
    return s;
}

// [numbers ops] as an encoded user path.
PSObject encodedPath(const std::uint8_t* ops, std::uint32_t opsLength, const std::uint8_t* data, std::uint32_t size,
                     bool ucache)
{
    std::uint32_t count = size / 2;
    std::uint8_t numbers[4 + 2 * 1024];
    count = count > 1024 ? 1024 : count;
    numbers[0] = 149;
    numbers[1] = 32; // 16-bit integers, high-order byte first
    numbers[2] = std::uint8_t(count >> 8);
    numbers[3] = std::uint8_t(count);
    std::memcpy(numbers + 4, data, 2 * count);
    std::uint8_t opBytes[257];
    std::uint32_t n = 0;
    if (ucache)
        opBytes[n++] = 11;
    std::memcpy(opBytes + n, ops, opsLength);
    n += opsLength;
    PSObject array;
    vmAllocArray(2, &array);
    arenaAt<PSObject>(array.value)[0] = stringOf(numbers, 4 + 2 * count);
    arenaAt<PSObject>(array.value)[1] = stringOf(opBytes, n);
    return array;
}

void quietly(void (*op)(), const PSObject* a, const PSObject* b, const PSObject* c)
{
    ErrorFrame frame;
    frame.protect([&] {
        for (const PSObject* o : {a, b, c})
            if (o)
                opStackPush(*o);
        op();
    });
    stackClear(operandStack);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::kernelStart(ClockMode::Virtual, "tFuzz", 100);
    boot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    if (++runs > kRunsPerBoot)
        boot();
    std::uint32_t opsLength = data[0] >> 1;
    bool ucache = (data[0] & 1) != 0;
    if (opsLength > size - 1)
        opsLength = std::uint32_t(size - 1);
    const std::uint8_t* ops = data + 1;
    const std::uint8_t* rest = ops + opsLength;
    std::uint32_t restSize = std::uint32_t(size - 1 - opsLength);
    interpreter.underSave([&] {
        PSObject path = encodedPath(ops, opsLength, rest, restSize, ucache);
        PSObject x = makeReal(10.5f), y = makeReal(20.5f);
        static const Matrix kMatrices[4] = {{0.01f, 0, 0, 0.01f, 0, 0},
                                            {0.01f, 0, 0, -0.01f, 0, 300.0f},
                                            {0, 0.01f, 0.01f, 0, 0, 0},
                                            {0.007f, 0.007f, -0.007f, 0.007f, 150.0f, 0}};
        ctmSet(kMatrices[data[size - 1] % 4]);
        ErrorFrame frame;
        frame.protect([] { newpathOp(); });
        quietly(uappendOp, &path, nullptr, nullptr);
        quietly(inufillOp, &x, &y, &path);
        quietly(inufillOp, &path, &path, nullptr);
        quietly(inueofillOp, &x, &y, &path);
        frame.protect([] { newpathOp(); });
        quietly(ustrokepathOp, &path, nullptr, nullptr);
        quietly(inustrokeOp, &x, &y, &path);
    });
    return 0;
}
