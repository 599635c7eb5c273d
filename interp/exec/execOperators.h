// The operator table and operator registration.
//
// An operator object carries its index in the table in its length field and
// its name record as its value.  Procedures take no arguments and work on
// the stacks.  Indices not registered yet hold the unregistered procedure.
//
// Operators registered one at a time take consecutive indices in blocks of
// 50; the table remembers each index's name so that an index can be turned
// back into its operator object.
#pragma once

#include <cstdint>

#include "interp/objects/object.h"

using OperatorProc = void (*)();

struct OperatorTable {
    OperatorProc* procs;    // indexed by operator index
    PSObject* names;        // the name of each index (null when none)
    std::uint32_t capacity;
    std::uint32_t count;    // indices below it are valid
};

extern OperatorTable operatorTable;

constexpr std::uint32_t kOperatorDynamicBlock = 50;

struct OperatorListEntry {
    const char* name;       // null ends the list
    OperatorProc proc;
};

// Forgets the table (its memory goes with the interpreter memory).
void operatorTableReset();
// Makes room up to base + count; new entries hold the unregistered
// procedure; the registered count rises to base + count.
void operatorTableGrow(std::uint32_t base, std::uint32_t count);
void operatorTableSet(std::uint32_t index, OperatorProc proc);
// Raises unregistered.
void unregisteredOp();

// The executable operator object of an index.
void operatorObjectFromIndex(std::uint16_t index, PSObject* out);
// A new operator of its own index under the name.
void operatorDynamicNew(const PSObject& name, OperatorProc proc, PSObject* out);
// Defines the name as an operator in the current dictionary.  A name that
// already denotes an operator keeps its index and takes the procedure,
// unless another procedure is registered there (invalidaccess); a name
// bound to anything else is left alone.
void operatorRegister(const char* name, OperatorProc proc);
void operatorRegisterList(const OperatorListEntry* list);
// The internal operator dictionary (the local table-indexed dictionary 5).
PSObject internalOperatorDict();
// Registers an internal operator in the internal operator dictionary with
// the access field given (a control kind for marks): a name found there
// only takes the procedure.
void operatorRegisterInDict(const char* name, OperatorProc proc, int access, PSObject* out);
// The same with the control kind that belongs to the name; answers the
// operator object (the shape the packages' stage 1 asks of the VM hooks).
PSObject operatorRegisterInternal(const char* name, OperatorProc proc);
