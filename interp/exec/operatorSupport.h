// The native operator interface over the core: stable type codes for
// objects, typed operand pops and pushes with NUL-terminated texts, object
// handles that keep an object reachable while native code holds it, and
// PostScript run from native code.  The subsystems' operators and the host
// extensions are written on it; the top level's interface adds the graphics
// state and matrices for extension code.
#pragma once

#include <cstdint>

#include "interp/objects/object.h"

struct StreamRecord;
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
// The same through a separate entry point (the page-device code and the
// array checks call this one).
int objectTypeCodeOf(const PSObject& object);

// ---- Simple objects and conversions ----------------------------------------------------
void objectMakeNull(PSObject* out);
void objectMakeInt(PSObject* out, std::int32_t value);
bool objectIsGlobal(const PSObject& object);
// rcheck: invalidaccess unless the object may be read.
void objectCheckReadable(const PSObject& object);
// A non-negative integer: typecheck for another type, rangecheck below 0
// (or above the maximum).
std::int32_t objectGetCardinal(const PSObject& object);
std::int32_t objectGetCardinalMax(const PSObject& object, std::int32_t maximum);
// An integer or real as a float; typecheck otherwise.
void objectGetNumber(const PSObject& object, float* out);
// 0 or 1; typecheck for anything but a boolean.
int objectGetBool(const PSObject& object);
// A readable array or packed array of n elements (n < 0: any length):
// typecheck, invalidaccess or rangecheck otherwise.
void objectCheckArray(const PSObject& object, std::int32_t n);
// A NUL-terminated heap copy of a readable string (the caller frees it with
// memFree); limitcheck without heap.
char* stringObjectDupC(const PSObject& object);

// ---- The operand stack -----------------------------------------------------------------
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
// 1 when the operand stack's current chunk holds no object.
int operandStackChunkEmpty();
float operandPopFloat();
void operandPushFloat(float value);
// "/abc" pushes the literal name abc, "abc" the executable name abc.
void operandPushName(const char* text);
void operandPushLiteralName(const char* text);
void operandPush(const PSObject& object);
// A file's stream; a closed file's object gives the invalid stream.
StreamRecord* operandPopStream();
void operandPushStream(StreamRecord* stream, bool executable);

// ---- Arrays and dictionaries -----------------------------------------------------------
// Stores into an array (not a packed array) under put's access, VM and
// save-level rules: typecheck, rangecheck or invalidaccess otherwise.
void arrayPutObject(const PSObject& array, std::int32_t index, const PSObject& object);
void arrayPutInt(const PSObject& array, std::int32_t index, std::int32_t value);
// A whole value within 32 bits is stored as an integer, anything else as a
// real through put.
void arrayPutNumber(const PSObject& array, std::int32_t index, const float* value);
// Elements of arrays or packed arrays whose length the caller checked (an
// index outside is an impossible state).
void packedArrayGetElement(const PSObject& array, std::int32_t index, PSObject* out);
void arrayGetElement(const PSObject& array, std::int32_t index, PSObject* out);
std::int32_t arrayGetCardinal(const PSObject& array, std::int32_t index);
void arrayGetNumber(const PSObject& array, std::int32_t index, float* out);
int arrayGetBool(const PSObject& array, std::int32_t index);
// A new array or dictionary (current allocation mode) held by a handle.
Handle arrayCreateHandle(std::int32_t n);
Handle dictCreateHandle(std::int32_t n);
// get and put as the language's operators do them.
void objectGet(const PSObject& container, const PSObject& key, PSObject* out);
void objectPut(const PSObject& container, const PSObject& key, const PSObject& value);
// Calls the procedure for every entry until it answers non-zero; 1 when it
// stopped the walk.
using DictEntryProc = int (*)(const PSObject& key, const PSObject& value, void* data, PSObject* entry);
int dictForAll(const PSObject& dict, DictEntryProc proc, void* data);

constexpr std::uint32_t kFatalElementOutside = 0x24001232u;  // an element reader's index outside the array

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
// Runs the object: 0, or the code of the error it left pending.
std::int32_t executeObject(const PSObject& object);
// Runs entry n of the system name table of binary tokens, looked up in
// systemdict: an operator's procedure directly, anything else through the
// engine (its error raised again).  A bad index, an empty entry or a name
// systemdict lacks: undefined.
void runIndexedProc(std::int32_t n);
// Raises again the error left pending, if any; 0 otherwise.
int raisePendingError();
// Raises the error of the name; with both objects they become its
// error information.
[[noreturn]] void raiseErrorByText(const char* errorName, const PSObject* key, const PSObject* value);
[[noreturn]] void raiseInvalidId();
