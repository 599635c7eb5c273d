// Operator sets: the built-in operators of each package, registered by
// number.
//
// The VM image holds, per set slot, a 16-bit key (package x 256 + set
// number) in the shared root's key string and the set's name array in the
// same slot of the name-array array.  A set's base index is the sum of the
// counts of the sets in the slots before it, so the operator objects of the
// image already carry their indices; at start-up each package only hands
// the procedures of its sets to the table.
//
// The built-in table below holds each operator's key and name; the
// procedures are not linked into it: each package sets its own at its start
// (operatorPackageRegister in operatorProcs.h), so this library references
// no procedure of the packages above it.
//
// The built-in sets come from operatorSets.def.  Keys from 0x700 upward are
// the dynamic sets of 50 entries that operators registered one at a time
// take their indices from.
#pragma once

#include <cstdint>

#include "interp/exec/execOperators.h"
#include "interp/memory/arena.h"
#include "interp/objects/object.h"

constexpr std::uint16_t kOperatorDynamicKeyFirst = 0x700;

constexpr std::uint32_t kFatalOperatorSetIndex = 0x24000608u;  // an index in no set
constexpr std::uint32_t kFatalOperatorSetTable = 0x24000609u;  // set records out of shape

// ---- The built-in sets ---------------------------------------------------------------

struct OperatorDef {
    std::uint16_t key;       // the set it belongs to
    const char* name;
    OperatorProc proc;       // null until its package's start sets it
    bool byName;             // the file package fills the slot by name (OPERATOR_BY_NAME)
};

struct OperatorSetDef {
    std::uint16_t key;
    std::uint8_t level;      // least language level that registers it
    const char* description;
    std::uint16_t first;     // its first entry in BuiltinOperators
    std::uint16_t count;
};

// Indices of the built-in operators in an image of language level 3 (every
// built-in set present, in the order of operatorSets.def).
enum BuiltinOperatorIndex : std::uint16_t {
#define OPERATOR_SET(key, level, text)
#define OPERATOR(key, ident, text, proc) kOp_##ident,
#define OPERATOR_BY_NAME(key, ident, text) kOp_##ident,
#include "interp/exec/operatorSets.def"
    kBuiltinOperatorCount
};

// The built-in table; every reader of a built-in operator's procedure reads
// it here, as its package's start left it.
extern const OperatorDef (&BuiltinOperators)[kBuiltinOperatorCount];

// Sets the procedure of a built-in operator (a package's start, through
// operatorPackageProcsSet).
void operatorProcSet(BuiltinOperatorIndex index, OperatorProc proc);

extern const OperatorSetDef BuiltinOperatorSets[];
extern const int kBuiltinOperatorSetCount;

// The built-in set of a key, or null.
const OperatorSetDef* builtinOperatorSet(std::uint16_t key);

// ---- Sets in VM -----------------------------------------------------------------------

// Whether the shared root carries operator sets (an image is loaded or
// being built).
bool operatorSetsPresent();
// The slot of the key and the base index of its set; -1 when the key has
// no slot and create is false.  With create a new key takes the first free
// slot (none left: limitcheck).
int operatorSetFind(std::uint16_t key, bool create, std::uint32_t* base);
// Finds or creates the set of the key; a set without a name array gets one
// of count entries in global VM; then the table grows to base + count and,
// with procedures, they go to the indices base onward (null entries stay
// unregistered).
void operatorSetRegister(const OperatorProc* procs, std::uint32_t count, std::uint16_t key);
// Registers the built-in sets of a package (key >> 8) whose level is
// within the VM's language level, with the procedures the built-in table
// holds for them (null ones stay unregistered).
void operatorSetsRegisterPackage(int package);
// The name record of an index, walking the sets; 0 when the index lies in
// no set.
ArenaOffset operatorSetNameOf(std::uint32_t index);
// The name array record of a slot (its value word), 0 when none.
ArenaOffset operatorSetNames(int slot);
// The count of a slot's name array (0 for a free slot).
std::uint32_t operatorSetCount(int slot);
std::uint16_t operatorSetKey(int slot);
int operatorSetSlots();

// The next entry of the current dynamic set: stores the name and the
// procedure and makes the operator object.
void operatorDynamicSetNew(const PSObject& name, OperatorProc proc, PSObject* out);
// Forgets the current dynamic set (a new image).
void operatorDynamicReset();

// ---- Registration by name ------------------------------------------------------------

struct RegisterEntry {
    const char* name;        // null ends a table
    OperatorProc proc;
};

// Defines the name as an operator in the dictionary on top of the
// dictionary stack (see operatorRegister).
void registerOperator(const char* name, OperatorProc proc);
void registerOperators(const RegisterEntry* table);

// Stores the name record of an entry of a set's name array (an image
// writer naming its sets); the table's name for that index follows.
void operatorSetNameStore(std::uint16_t key, std::uint32_t entry, const PSObject& name);

// ---- Names for packages' start ----------------------------------------------------------

struct NameEntry {
    const char* text;        // null ends a table
    PSObject* out;
};
// Makes each name object of the table.
void namesFromCStrings(const NameEntry* table);
// Makes the permanent name and defines it in the current dictionary with
// the value, unless a lookup through the dictionary stack already finds it.
void nameDefineUnlessBound(const char* text, const PSObject& value);
