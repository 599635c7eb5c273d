// The number rules and the arithmetic operators.
#include "interp/arith/arith.h"

#include <bit>
#include <limits>

#include "interp/arith/fixed.h"
#include "interp/error/error.h"
#include "interp/objects/objectStack.h"

namespace {

constexpr std::int32_t kIntMin = std::numeric_limits<std::int32_t>::min();

// The real that an integer's magnitude takes when its negation does not fit.
constexpr float kIntMinMagnitude = 2147483648.0f;

bool isInteger(const PSObject& n) { return objectType(n) == kTypeInteger; }

void needNumber(const PSObject& n)
{
    int t = objectType(n);
    if (t != kTypeInteger && t != kTypeReal)
        raiseTypeCheck();
}

enum class Step { Add, Sub, Mul };

// The step in the precision of T (float for two reals, double otherwise).
template <typename T>
T valueStep(Step step, T a, T b)
{
    switch (step) {
    case Step::Add:
        return a + b;
    case Step::Sub:
        return a - b;
    case Step::Mul:
        break;
    }
    return a * b;
}

bool intStep(Step step, std::int32_t a, std::int32_t b, std::int32_t* out)
{
    switch (step) {
    case Step::Add:
        return intAddChecked(a, b, out);
    case Step::Sub:
        return intSubChecked(a, b, out);
    case Step::Mul:
        break;
    }
    return intMulChecked(a, b, out);
}

PSObject numberStep(Step step, const PSObject& a, const PSObject& b)
{
    needNumber(a);
    needNumber(b);
    if (isInteger(a) && isInteger(b)) {
        std::int32_t r;
        if (intStep(step, objectInt(a), objectInt(b), &r))
            return makeInteger(r);
        // The exact result in double (every sum, difference and product of
        // two 32-bit integers is exact there), then the nearest real.
        return realResult(float(valueStep(step, double(objectInt(a)), double(objectInt(b)))));
    }
    if (!isInteger(a) && !isInteger(b))
        return realResult(valueStep(step, objectReal(a), objectReal(b)));
    return realResult(float(valueStep(step, numberToDouble(a), numberToDouble(b))));
}

void binaryOp(Step step)
{
    // Two integers whose result fits: in place on top of the current chunk.
    ObjectStack* s = operandStack;
    if (s->top - s->lowLimit >= 2) {
        PSObject* a = s->top - 2;
        constexpr std::uint32_t kTypeAndRecent = kAttrTypeMask | kAttrRecent;
        constexpr std::uint32_t kInteger = std::uint32_t(kTypeInteger) << kAttrTypeShift;
        std::int32_t r;
        if ((a[0].attr & kTypeAndRecent) == kInteger && (a[1].attr & kTypeAndRecent) == kInteger &&
            intStep(step, objectInt(a[0]), objectInt(a[1]), &r)) {
            a[0] = makeInteger(r);
            s->top = a + 1;
            return;
        }
    }
    PSObject b = opStackPopNumberObject();
    PSObject a = opStackPopNumberObject();
    opStackPush(numberStep(step, a, b));
}

// The real operand of a rounding operator through the library's floor or
// ceiling (errors become PostScript errors there).
float roundedReal(double (*round)(double), float x) { return float(round(double(x))); }

// ceiling, floor, round and truncate: integers stay as they are.
void roundingOp(float (*onReal)(float))
{
    PSObject n = opStackPopNumberObject();
    if (isInteger(n)) {
        opStackPush(n);
        return;
    }
    opStackPushReal(onReal(objectReal(n)));
}

} // namespace

// ---- Number rules ---------------------------------------------------------------------

PSObject realResult(float value)
{
    // All exponent bits set: infinity or not a number.
    if ((std::bit_cast<std::uint32_t>(value) & 0x7F800000u) == 0x7F800000u)
        raiseUndefinedResult();
    return makeReal(value);
}

PSObject numberAdd(const PSObject& a, const PSObject& b) { return numberStep(Step::Add, a, b); }
PSObject numberSub(const PSObject& a, const PSObject& b) { return numberStep(Step::Sub, a, b); }
PSObject numberMul(const PSObject& a, const PSObject& b) { return numberStep(Step::Mul, a, b); }

double numberToDouble(const PSObject& n)
{
    return isInteger(n) ? double(objectInt(n)) : double(objectReal(n));
}

PSObject opStackPopNumberObject()
{
    std::uint32_t raw = 0;
    int type = opStackPopNumberRaw(&raw);
    PSObject n = ObjectTemplates[type == kTypeInteger ? kTemplateInteger : kTemplateReal];
    n.value = raw;
    return n;
}

// ---- Operators ------------------------------------------------------------------------------

void addOp() { binaryOp(Step::Add); }
void subOp() { binaryOp(Step::Sub); }
void mulOp() { binaryOp(Step::Mul); }

void divOp()
{
    PSObject b = opStackPopNumberObject();
    PSObject a = opStackPopNumberObject();
    if (isInteger(b) ? objectInt(b) == 0 : objectReal(b) == 0.0f)
        raiseUndefinedResult();
    float r;
    if (isInteger(a) || isInteger(b))
        r = float(numberToDouble(a) / numberToDouble(b));
    else
        r = objectReal(a) / objectReal(b);
    opStackPush(realResult(r));
}

void idivOp()
{
    std::int32_t b = opStackPopInt();
    std::int32_t a = opStackPopInt();
    // The one quotient that does not fit is that of the most negative
    // integer by -1; the processor's divide would trap on it.
    if (b == 0 || (a == kIntMin && b == -1))
        raiseUndefinedResult();
    opStackPushInt(a / b);
}

void modOp()
{
    std::int32_t b = opStackPopInt();
    std::int32_t a = opStackPopInt();
    if (b == 0)
        raiseUndefinedResult();
    // Every remainder by -1 is 0; the divide itself is left out because the
    // most negative integer by -1 would trap.
    opStackPushInt(b == -1 ? 0 : a % b);
}

void negOp()
{
    PSObject n = opStackPopNumberObject();
    if (!isInteger(n)) {
        opStackPushReal(-objectReal(n));
        return;
    }
    std::int32_t v = objectInt(n);
    if (v == kIntMin)
        opStackPushReal(kIntMinMagnitude);
    else
        opStackPushInt(-v);
}

void absOp()
{
    PSObject n = opStackPopNumberObject();
    if (!isInteger(n)) {
        float x = objectReal(n);
        if (x < 0.0f)
            opStackPushReal(-x);
        else
            opStackPush(n);
        return;
    }
    std::int32_t v = objectInt(n);
    if (v >= 0)
        opStackPush(n);
    else if (v == kIntMin)
        opStackPushReal(kIntMinMagnitude);
    else
        opStackPushInt(-v);
}

void ceilingOp()
{
    roundingOp([](float x) { return roundedReal(os_ceil, x); });
}

void floorOp()
{
    roundingOp([](float x) { return roundedReal(os_floor, x); });
}

void roundOp()
{
    // Halves round up (-2.5 gives -2.0).  The half is added in double, where
    // the sum is exact for every real: in single precision it could round
    // up a value just below a half (0.49999997) or an odd integer above 2^23.
    roundingOp([](float x) { return float(os_floor(double(x) + 0.5)); });
}

void truncateOp()
{
    roundingOp([](float x) { return roundedReal(x < 0.0f ? os_ceil : os_floor, x); });
}
