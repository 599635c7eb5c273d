// Comparison, logical and bit operators.
#include "interp/arith/relational.h"

#include "interp/arith/arith.h"
#include "interp/error/error.h"
#include "interp/objects/objectStack.h"
#include "interp/objects/stringOps.h"

namespace {

bool isNumber(int type) { return type == kTypeInteger || type == kTypeReal; }

// Pops b, then a (both kept reachable until the operator returns), and
// pushes the answer of test(a, b).
template <typename Test>
[[gnu::always_inline]] inline void comparisonOp(Test test)
{
    // Two numbers on top of the current chunk: the answer takes their place
    // (numbers hold no references to keep).
    ObjectStack* s = operandStack;
    // Both operands must lie in the current chunk for the direct path. With fewer there, or with
    // an operand that is no number or carries kAttrRecent, the pops below do the work.
    if (s->top - s->lowLimit >= 2) {
        PSObject* x = s->top - 2;
        auto number = [](const PSObject& o) {
            int t = objectType(o);
            return (t == kTypeInteger || t == kTypeReal) && (o.attr & kAttrRecent) == 0;
        };
        if (number(x[0]) && number(x[1])) {
            // The test runs while both operands are still on the stack, which shrinks by one only
            // once the answer is in place.
            x[0] = makeBoolean(test(x[0], x[1]));
            s->top = x + 1;
            return;
        }
    }
    PSObject a, b;
    opStackPop(&b);
    opStackPop(&a);
    opStackPushBool(test(a, b));
}

enum class Logic { And, Or, Xor };

void logicOp(Logic logic)
{
    PSObject b;
    opStackPop(&b);
    // The type of b decides what a must be.
    switch (objectType(b)) {
    // The bits are combined as unsigned words: 12 and 10 give 8, 12 or 10 give 14, 12 xor 10 give
    // 6.
    case kTypeInteger: {
        std::uint32_t x = std::uint32_t(opStackPopInt());
        std::uint32_t y = b.value;
        std::uint32_t r = logic == Logic::And ? x & y : logic == Logic::Or ? x | y : x ^ y;
        opStackPushInt(std::int32_t(r));
        return;
    }
    case kTypeBoolean: {
        bool x = opStackPopBool();
        bool y = objectBool(b);
        bool r = logic == Logic::And ? x && y : logic == Logic::Or ? x || y : x != y;
        opStackPushBool(r);
        return;
    }
    default:
        raiseTypeCheck();
    }
}

} // namespace

// Two integers are compared as integers. A mixed pair goes through double, which holds a 32-bit
// integer exactly, so 16777217 and 16777216.0 stay distinct where single precision would merge
// them.
bool objectLessThan(const PSObject& a, const PSObject& b)
{
    int ta = objectType(a);
    int tb = objectType(b);
    if (ta == kTypeInteger && tb == kTypeInteger)
        return objectInt(a) < objectInt(b);
    if (isNumber(ta) && isNumber(tb))
        return numberToDouble(a) < numberToDouble(b);
    if (ta == kTypeString && tb == kTypeString) {
        if (!objectReadable(a) || !objectReadable(b))
            raiseInvalidAccess();
        return stringCompare(a, b) < 0;
    }
    raiseTypeCheck();
}

void eqOp() { comparisonOp([](const PSObject& a, const PSObject& b) { return objectsEqual(a, b); }); }
void neOp() { comparisonOp([](const PSObject& a, const PSObject& b) { return !objectsEqual(a, b); }); }
// a < b, two integers decided here.
[[gnu::always_inline]] inline bool lessThan(const PSObject& a, const PSObject& b)
{
    if (objectType(a) == kTypeInteger && objectType(b) == kTypeInteger)
        return objectInt(a) < objectInt(b);
    return objectLessThan(a, b);
}

void ltOp() { comparisonOp([](const PSObject& a, const PSObject& b) { return lessThan(a, b); }); }
void gtOp() { comparisonOp([](const PSObject& a, const PSObject& b) { return lessThan(b, a); }); }
// le and ge are the negation of the opposite strict test: for 2 2 le, lessThan(2, 2) is false, so
// the answer is true.
void leOp() { comparisonOp([](const PSObject& a, const PSObject& b) { return !lessThan(b, a); }); }
void geOp() { comparisonOp([](const PSObject& a, const PSObject& b) { return !lessThan(a, b); }); }

void notOp()
{
    PSObject o;
    opStackPop(&o);
    // The result keeps the operand's other attributes.
    switch (objectType(o)) {
    case kTypeInteger:
        // Every bit is inverted, so 5 becomes -6.
        o.value = ~o.value;
        break;
    case kTypeBoolean:
        o.value = o.value ? 0u : 1u;
        break;
    default:
        raiseTypeCheck();
    }
    opStackPush(o);
}

void andOp() { logicOp(Logic::And); }
void orOp() { logicOp(Logic::Or); }
void xorOp() { logicOp(Logic::Xor); }

void bitshiftOp()
{
    // The shift count is on top of the stack, so it is popped before the value it applies to.
    std::int32_t shift = opStackPopInt();
    std::uint32_t a = std::uint32_t(opStackPopInt());
    std::uint32_t r;
    // C++ leaves a shift of a 32-bit word by 32 or more undefined, so these counts are answered
    // here. Working unsigned makes the right shift logical: -8 shifted by -1 gives 2147483644.
    if (shift >= 32 || shift <= -32)
        r = 0;
    else if (shift >= 0)
        r = a << shift;
    else
        r = a >> -shift; // zeros enter at the top
    opStackPushInt(std::int32_t(r));
}
