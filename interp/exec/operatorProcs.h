// The procedures of the built-in operators, declared from operatorSets.def,
// and their hand-over at a package's start.
//
// Only a package's start includes this: operatorPackageRegister<P> names
// the procedures of package P alone (the branches of the other packages are
// discarded when the template is made), so each package's library
// references its own procedures and the core none of the packages above it.
#pragma once

#include "interp/exec/opRegister.h"

#define OPERATOR_SET(key, level, text)
#define OPERATOR(key, ident, text, proc) void proc();
#define OPERATOR_BY_NAME(key, ident, text)
#include "interp/exec/operatorSets.def"

// Sets the procedures of the package's operators (key >> 8 == Package) in
// the built-in table.
template <int Package>
void operatorPackageProcsSet()
{
#define OPERATOR_SET(key, level, text)
#define OPERATOR(key, ident, text, proc)                                                              \
    if constexpr (((key) >> 8) == Package)                                                            \
        operatorProcSet(kOp_##ident, &proc);
#define OPERATOR_BY_NAME(key, ident, text)
#include "interp/exec/operatorSets.def"
}

// A package's start: its procedures into the built-in table, then its sets
// within the VM's language level into the operator table.
template <int Package>
void operatorPackageRegister()
{
    operatorPackageProcsSet<Package>();
    operatorSetsRegisterPackage(Package);
}
