// The parameter registry.
//
// Every system, user and device parameter of the interpreter is declared by
// the module that owns it, in a static table of ParamSpec records ended by a
// record with a null name, and registered under a parameter-set name
// ("system", "user", the host's device sets, ...).  The registry finds a
// parameter by set and name, reads and writes it through the owner's
// handler, gives each registered parameter its initial value, sets many
// parameters as one transaction that is undone on error, and enumerates sets
// and parameters.  Values live in the owning modules.
//
// Every operation holds the parameter lock (OS-layer lock 3) for its whole
// run; an error raised inside releases the lock before it reaches the
// caller's error frame.
#pragma once

#include <cstdint>

// Parameter types.
constexpr std::int32_t kParamInteger = 1;
constexpr std::int32_t kParamReal = 2;
constexpr std::int32_t kParamBoolean = 3;
constexpr std::int32_t kParamString = 4;
constexpr std::int32_t kParamName = 5;

// Handler modes.
constexpr int kParamRead = 0;
constexpr int kParamWrite = 1;

// The set of persistent copies: an entry named "<set>.<name>" holds the
// persistent copy of that parameter.
constexpr const char* kParamShadowSet = "shadow_params";

// Fatal ids of this module.
constexpr std::uint32_t kFatalParamDuplicate = 0x25000001u;  // a name registered twice
constexpr std::uint32_t kFatalParamDefault = 0x25000002u;    // a default that cannot be applied
constexpr std::uint32_t kFatalParamRestore = 0x25000003u;    // an undo that failed
constexpr std::uint32_t kFatalParamBadSpec = 0x25000004u;    // a table or an entry without a handler

// A value as handlers see it: integers and booleans as 32-bit words, reals as
// 32-bit floats, strings and names as NUL-terminated text.  Handlers are given
// a pointer to such a value; a handler's read text belongs to the handler and
// may be overwritten by its next read.
union ParamValue {
    std::int32_t integer;
    float real;
    const char* text;
};

struct ParamSpec;

// (entry, set name, mode, value, argument).  On read the handler stores the
// current value; on write it validates the new value (raising rangecheck,
// limitcheck, typecheck, configurationerror or invalidaccess), may adjust it
// in place and stores it.  The argument comes from the caller of the write.
using ParamHandler = void (*)(const ParamSpec* spec, const char* setName, int mode, void* value,
                              std::intptr_t argument);

// An entry's default: the integer or boolean (0 or 1), or the text of a string
// or name, or for a real a decimal text converted when the default is applied.
union ParamDefault {
    std::int32_t integer;
    const char* text;
    constexpr ParamDefault(std::int32_t i) : integer(i) {}
    constexpr ParamDefault(const char* t) : text(t) {}
};

struct ParamSpec {
    const char* name;
    std::int32_t type;
    ParamDefault defaultValue;
    ParamHandler handler;
    std::intptr_t variable;  // the handler's own word
};

// Called after the initial values of a table were applied (last 0, argument
// 0) and after a transaction wrote parameters of the set (last 1 for the last
// such set of the transaction).
using ParamChangeProc = void (*)(const char* setName, std::intptr_t userData, int last, std::intptr_t argument);

// Adds a table to a set (made when it does not exist; a non-zero user data
// or change procedure replaces the set's) and applies its initial values,
// except in the set "user", whose values are applied per context.  The set
// name is kept, not copied.  A name already in the set is an impossible state.
void paramRegister(const char* setName, std::intptr_t userData, const ParamSpec* table, ParamChangeProc change);
// Adds a table to the shadow set; with writeDefaults each entry's default is
// written through its handler.
void paramShadowRegister(const ParamSpec* table, int writeDefaults);
// Applies the initial values of every table of the set "user" (when a context
// is made).
void userParamsDefaults();

// 1 when the parameter exists and was read into value, else 0.
int paramGet(const char* setName, const char* name, void* value);
// The parameter's type, 0 when it does not exist.
std::int32_t paramType(const char* setName, const char* name);
// The number of visible parameters; -1 for an unknown set.
std::int32_t paramCount(const char* setName);

struct ParamItem {
    const char* name;
    ParamValue value;
};
struct ParamRequest {
    const char* setName;
    std::int32_t itemCount;
    ParamItem* items;
};

// Writes every item of every request as one transaction: unknown and
// unsettable names are skipped; when a handler or a change procedure raises,
// every parameter already written is put back (with its persistent copy) and
// the error is raised again.
void paramSetMany(const ParamRequest* requests, std::int32_t requestCount, std::intptr_t argument);
// The argument of the writes setsystemparams, setuserparams and setdevparams
// make: a job's request, or the parameters file's at start-up.
constexpr std::intptr_t kParamByOperator = 1;
void paramSetOne(const char* setName, ParamItem* items, std::int32_t itemCount, std::intptr_t argument);

// Calls proc(entry, argument) for each visible parameter of the set, tables
// newest first, entries in table order, until proc answers 1; 1 when the whole
// set was visited.
int paramsForAll(const char* setName, int (*proc)(const ParamSpec* spec, std::intptr_t argument),
                 std::intptr_t argument);
// Calls proc(set name, user data, argument) for each set, newest first, until
// proc answers 1; 1 when every set was visited.
int paramSetsForAll(int (*proc)(const char* setName, std::intptr_t userData, std::intptr_t argument),
                    std::intptr_t argument);

// Mode 0 hides the parameter (lookups, enumeration and counting skip it),
// mode 1 makes it unsettable by paramSetMany.  1 when it exists.
constexpr int kParamHide = 0;
constexpr int kParamUnsettable = 1;
int paramSetFlag(const char* setName, const char* name, int mode);

// Forgets every set (a fresh interpreter memory follows).  For a new
// interpreter instance and for tests.
void paramRegistryReset();

// ---- Parameter sets of the host ---------------------------------------------

// Kinds of a host parameter record.
constexpr std::int16_t kHostParamBoolean = 0;
constexpr std::int16_t kHostParamInteger = 1;
constexpr std::int16_t kHostParamReal = 2;
constexpr std::int16_t kHostParamText = 3;  // a text beginning with "/" is a name
constexpr std::int16_t kHostParamSet = 7;

struct HostParamRecord;
// The host's procedure of a parameter set: (the instance's device
// description or null, the parameter, the mode, the set record).
using HostParamProc = int (*)(void* deviceDescription, HostParamRecord* param, int mode, HostParamRecord* set);

// The host's option and parameter record.  A set record has kind 7, the set's
// name, its procedure in the value, and its parameters as the list that
// starts at its next.  A boolean's value is an integer, non-zero for true.
struct HostParamRecord {
    const char* name;
    std::int16_t kind;
    std::int16_t flags;
    union {
        std::int32_t integer;
        float real;
        const char* text;
        HostParamProc proc;
        void* pointer;
    } value;
    HostParamRecord* next;
};

// Registers a host parameter set: 0; 4 for a record that is no set or names
// "system" or "user"; 3 for a parameter of another kind (or without a name);
// 11 when there is no memory for its table.
int hostParamSetRegister(HostParamRecord* set);

// Where the host adapter finds the current instance's device description;
// no source (or a null answer): there is no instance.
void hostParamDescriptionSourceSet(void* (*source)());
