// The native operator interface: stable type codes for objects, typed
// operand pops and pushes with NUL-terminated texts, object handles that
// keep an object reachable while native code holds it, and PostScript run
// from native code.  Host extensions and the interpreter's own ProcSet
// operators are written on it.
#pragma once

#include <cstdint>

#include "interp/core/object.h"

struct VMSpace;

// Operand type codes of this interface.
enum OperandTypeCode : int {
    kOperandNull = 0,
    kOperandInteger = 1,
    kOperandReal = 2,
    kOperandName = 3,
    kOperandBoolean = 4,
    kOperandString = 5,
    kOperandFile = 6,
    kOperandOperator = 7,
    kOperandDictionary = 8,
    kOperandArray = 9,
    kOperandPackedArray = 10,
    kOperandGState = 11,
    kOperandCondition = 12,
    kOperandLock = 13,
    kOperandOther = 18,
    kOperandAny = 19,  // in requests only
};

// A slot holding an object for native code; the handle is the address of
// its object.
struct ObjectHandle {
    PSObject object;
    VMSpace* space;  // null: a free slot
    std::int32_t uses;
    ObjectHandle* nextFree;  // the free list's link (host pointers do not fit the value word)
};
using Handle = PSObject*;

constexpr int kHandlesPerBlock = 10;

int objectTypeCode(const PSObject& object);
int operandTopType();
// A name's text length or a string's length; typecheck otherwise.
std::uint32_t operandTopLength();
// Pops a name or a readable string into the buffer with a NUL; a text that
// does not fit (its length must be below size) is a rangecheck and stays
// on the stack.
void operandPopCString(char* buffer, std::uint32_t size);
// Pops the top operand when its code is the one asked for (19: any but 18).
void operandPopTyped(int code, PSObject* out);
void operandPushString(const char* text);

// Takes the top operand into a handle (use count 1).
Handle operandPopHandle(int code);
// Drops one use; undefined for an address that is no handle in use.
void operandHandleRelease(Handle handle);
// The pool's stage procedure (stage 0 makes it and registers its roots and
// its group-end procedure).
void handlePoolInit(int stage);
// Counts for tests: blocks made, slots free.
int handleBlockCount();
int handleFreeCount();

// Runs the text as PostScript: 0, or the code of the error it left pending.
std::int32_t executeCString(const char* text);
// Raises the pending error again, if any; 0 otherwise.
int raisePendingError();
