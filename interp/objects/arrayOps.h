// Arrays and packed arrays: intervals, element access with range and access
// checks, filling from the operand stack, and the array enumeration step.
#pragma once

#include <cstdint>

#include "interp/objects/object.h"

void arrayAdvance(const PSObject& a, std::uint32_t n, PSObject* result);
void arraySubInterval(const PSObject& a, std::uint32_t start, std::uint32_t count, PSObject* result);
void arrayPutInterval(const PSObject& destination, std::uint32_t index, const PSObject& source);
void arrayGet(const PSObject& a, std::uint32_t index, PSObject* result);
void arrayGetNoAccessCheck(const PSObject& a, std::uint32_t index, PSObject* result);
void arrayPutRangeChecked(const PSObject& a, std::uint32_t index, const PSObject& value);
void arrayPutForceWrite(const PSObject& a, std::uint32_t index, const PSObject& value);
void arrayFillFromStack(const PSObject& a, std::uint32_t n);

void arrayForall(const PSObject& a, const PSObject& proc);
void arrayForallStep();
void arrayInternalOperatorSet(const PSObject& op);
void arrayPackageInit(int stage);

void arrayOp();
void astoreOp();
void aloadOp();

// Routes the objects' array hooks to this module.
void arrayObjectHooksInstall();
