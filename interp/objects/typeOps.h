// Operators on any object's type and access attributes: type, cvlit, cvx,
// xcheck, gcheck (also scheck), rcheck, wcheck, executeonly, readonly and
// noaccess.
//
// Strings, files, arrays, packed arrays and graphics states carry their
// access in the object's attribute word; a dictionary's access lives in its
// body, so every object of one dictionary sees the same access.
#pragma once

#include "interp/objects/object.h"

// The type names are entries 24 + full type of the system name table (24 to
// 46).  The language package installs the lookup of an entry when it has
// fetched the table; until then type is an impossible state.
constexpr int kSysNameFirstType = 24;
constexpr int kSysNameLastType = 46;
constexpr std::uint32_t kFatalTypeNameMissing = 0x24000901u;
using SystemNameEntryProc = const PSObject* (*)(int index);
void typeNamesSourceSet(SystemNameEntryProc entry);

void typeOp();
void cvlitOp();
void cvxOp();
void xcheckOp();
void gcheckOp();
void rcheckOp();
void wcheckOp();
void executeonlyOp();
void readonlyOp();
void noaccessOp();
