// Mathematical and random-number operators; the packed-array trace.
#include "interp/arith/mathOps.h"

#include "interp/arith/arith.h"
#include "interp/arith/fixed.h"
#include "interp/error/error.h"
#include "interp/memory/arena.h"
#include "interp/objects/objectStack.h"

namespace {

constexpr double kDegreesToRadians = 0.017453292519943295;
constexpr double kRadiansToDegrees = 57.29577951308232;

// The generator's modulus 2^31 - 1 and its multiplier, with Schrage's
// decomposition of the modulus (127773 x 16807 + 2836).
constexpr std::int32_t kRandomModulus = 2147483647;
constexpr std::int32_t kRandomMultiplier = 16807;
constexpr std::int32_t kRandomQuotient = 127773;
constexpr std::int32_t kRandomRemainder = 2836;

std::int32_t ownRandomState = 1;
std::int32_t* ownRandomCell() { return &ownRandomState; }
std::int32_t* (*randomCell)() = ownRandomCell;

PackedTraceMarkers traceMarkers;

double popNumberAsDouble() { return numberToDouble(opStackPopNumberObject()); }

// A library result as a real; one that is not finite is an undefined result.
void pushResult(double x) { opStackPush(realResult(float(x))); }

// log and ln: the argument must be above 0.
void logarithmOp(double (*library)(double))
{
    double x = popNumberAsDouble();
    if (!(x > 0.0))
        raiseRangeCheck();
    pushResult(library(x));
}

} // namespace

// ---- Operators ------------------------------------------------------------------------------

void sqrtOp()
{
    double x = popNumberAsDouble();
    if (x < 0.0)
        raiseRangeCheck();
    pushResult(os_sqrt(x));
}

void logOp() { logarithmOp(os_log10); }
void lnOp() { logarithmOp(os_log); }

void expOp()
{
    double exponent = popNumberAsDouble();
    double base = popNumberAsDouble();
    float r = 0.0f;
    ErrorFrame frame;
    // Whatever the library reports (a domain error included) is an
    // undefined result here.
    if (frame.protect([&] { r = float(os_pow(base, exponent)); }))
        raiseUndefinedResult();
    opStackPush(realResult(r));
}

void sinOp() { pushResult(os_sin(popNumberAsDouble() * kDegreesToRadians)); }
void cosOp() { pushResult(os_cos(popNumberAsDouble() * kDegreesToRadians)); }

void atanOp()
{
    double den = popNumberAsDouble();
    double num = popNumberAsDouble();
    if (num == 0.0 && den == 0.0)
        raiseUndefinedResult();
    float r = float(os_atan2(num, den) * kRadiansToDegrees);
    while (r < 0.0f)
        r += 360.0f;
    opStackPushReal(r);
}

// ---- Random numbers ---------------------------------------------------------------

void randomStateCellSet(std::int32_t* (*cell)()) { randomCell = cell ? cell : ownRandomCell; }

std::int32_t randomNext(std::int32_t s)
{
    std::int32_t next =
        kRandomMultiplier * (s % kRandomQuotient) - kRandomRemainder * (s / kRandomQuotient);
    if (next <= 0)
        next += kRandomModulus;
    return next;
}

std::int32_t randomSeedFrom(std::int32_t n)
{
    if (n > 0)
        return n == kRandomModulus ? kRandomModulus - 1 : n;
    // The remainder takes the sign of n, so the state lies in 1 .. 2^31 - 2.
    return 1 - n % (kRandomModulus - 1);
}

void srandOp() { *randomCell() = randomSeedFrom(opStackPopInt()); }

void randOp()
{
    std::int32_t* cell = randomCell();
    *cell = randomNext(*cell);
    opStackPushInt(*cell);
}

void rrandOp() { opStackPushInt(*randomCell()); }

// ---- Packed-array trace ---------------------------------------------------------------

void packedTraceMarkersSet(const PackedTraceMarkers& markers) { traceMarkers = markers; }

std::uint32_t packedArrayTrace(const PSObject* packed, CollectorNode* node)
{
    std::uint32_t count = objectLength(*packed);
    if (count == 0)
        return 0;
    if (node && (!traceMarkers.markObject || !traceMarkers.markName))
        CantHappenForExport(0); // marking without the collector's steps would lose storage
    const std::uint8_t* start = arenaAt<std::uint8_t>(packed->value);
    const std::uint8_t* p = start;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t b = p[0];
        if (b == 1) {
            if (node)
                traceMarkers.markObject(node, p + 1);
            p += 9;
        } else if (b >= 2 && b <= 133) {
            if (node) {
                // Literal and executable names by id, operators by index.
                int kind = b >= 130 ? 1 : 0;
                int first = b >= 130 ? 130 : b >= 66 ? 66 : 2;
                traceMarkers.markName(node, kind, std::uint16_t(((b - first) << 8) | p[1]));
            }
            p += 2;
        } else if (b >= 134 && b <= 158) {
            p += 1; // reals, integers and booleans held in the byte itself
        } else {
            // Back references are never stored in VM; anything else is not
            // an element at all.
            CantHappenForExport(0);
        }
    }
    return std::uint32_t(p - start);
}
