// Running one operator on operands prepared in C++: the operands are pushed
// in order, the operator runs under an error frame, and the outcome is the
// error raised (as an error-name index) or the objects left on the stack.
#pragma once

#include <bit>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "interp/objects/objectFixture.h"

class OperatorTest : public ObjectStackTest {
public:
    static constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    static constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    static constexpr int kTypeCheck = kErrNameTypeCheck;
    static constexpr int kRangeCheck = kErrNameRangeCheck;
    static constexpr int kUndefinedResult = kErrNameUndefinedResult;
    static constexpr int kUnderflow = kErrNameStackUnderflow;

    struct Outcome {
        int error = -1;               // error-name index, or -1
        std::vector<PSObject> stack; // what the operator left, bottom first
    };

    // An error raised by code (the maths wrappers) counts as its name.
    static int errorIndexOf(int raisedValue)
    {
        switch (raisedValue) {
        case -1000 - kErrCodeRangeCheck:
            return kErrNameRangeCheck;
        case -1000 - kErrCodeUndefinedResult:
            return kErrNameUndefinedResult;
        case -1000 - kErrCodeInvalidAccess:
            return kErrNameInvalidAccess;
        default:
            return raisedValue;
        }
    }

    static Outcome run(void (*op)(), const std::vector<PSObject>& operands)
    {
        stackClear(operandStack);
        for (const PSObject& o : operands)
            opStackPush(o);
        Outcome out;
        out.error = errorIndexOf(raised([&] { op(); }));
        std::int32_t depth = stackDepth(operandStack);
        for (std::int32_t i = depth - 1; i >= 0; --i)
            out.stack.push_back(*stackIndex(operandStack, i));
        stackClear(operandStack);
        return out;
    }

    static PSObject I(std::int32_t v) { return makeInteger(v); }
    static PSObject R(float v) { return makeReal(v); }
    static PSObject B(bool v) { return makeBoolean(v); }

    // A readable description of an object, for failure messages.
    static std::string show(const PSObject& o)
    {
        switch (objectType(o)) {
        case kTypeInteger:
            return "int " + std::to_string(objectInt(o));
        case kTypeReal: {
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, "real %.9g", double(objectReal(o)));
            return buffer;
        }
        case kTypeBoolean:
            return objectBool(o) ? "true" : "false";
        default:
            return "type " + std::to_string(objectType(o));
        }
    }

    // Same type and same value bits (reals compared bit for bit).
    static bool same(const PSObject& a, const PSObject& b)
    {
        return objectType(a) == objectType(b) && a.value == b.value;
    }
};

using OperatorTestAccess = OperatorTest;

// One row of an operator table: operands in, one result or an error out.
struct OperatorCase {
    const char* what;
    void (*op)();
    std::vector<PSObject> operands;
    PSObject result; // ignored when error is not -1
    int error = -1;
};

// Runs each row and checks it: one result object of the right type and
// value, or the error named.
inline void checkCases(const std::vector<OperatorCase>& cases)
{
    for (const OperatorCase& c : cases) {
        auto out = OperatorTestAccess::run(c.op, c.operands);
        if (c.error != -1) {
            EXPECT_EQ(out.error, c.error) << c.what;
            continue;
        }
        EXPECT_EQ(out.error, -1) << c.what;
        if (out.stack.size() != 1) {
            ADD_FAILURE() << c.what << ": " << out.stack.size() << " objects left";
            continue;
        }
        EXPECT_TRUE(OperatorTestAccess::same(out.stack[0], c.result))
            << c.what << ": got " << OperatorTestAccess::show(out.stack[0]) << ", want "
            << OperatorTestAccess::show(c.result);
    }
}
