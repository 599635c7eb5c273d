// The resource operators' compiled layer.  The machinery itself (categories,
// their implementation dictionaries, the instances, loading from files) is
// PostScript of the VM image held in the internal dictionary; the operators
// run its procedures under the resource bracket, a lock shared by every
// execution context.
//
// A table named "Resource" keeps the results of recent findresource and
// defineresource calls (per local VM and allocation mode, at most 100), so
// that finding a resource again runs no PostScript.  defineresource and
// undefineresource purge the records of their key (all of a category when a
// category is defined or removed), restore those made inside the save, and
// memory pressure all of them.
#pragma once

#include <cstdint>

#include "interp/objects/object.h"

// The resource bracket: enter takes the lock (a holder only counts up),
// leave counts down; set by the contexts package.  Absent: no lock.
void resourceLoadHooksSet(void (*enter)(std::intptr_t), void (*leave)(std::intptr_t), std::intptr_t data);

// Purges the records of the current local VM made above the save level
// (every local VM's for a level below -1).
void resourceInstancePurge(int level);

// Purges the records, of every local VM, of the key (a name) in the category:
// for an instance defined or removed without defineresource or
// undefineresource (definefont and undefinefont change the Font category's
// instances through the font directories).
void resourceInstanceForget(const PSObject& key, const PSObject& category);

// The number of records the table holds.
std::uint32_t resourceInstanceCount();

// Stage 0 makes the table and its pool, stage 1 registers the restore
// notification, stage 2 the parameters GenericResourceDir and
// GenericResourcePathSep and the memory notification.
void resourcePackageInit(int stage);

void findresourceOp();      // key category -> instance
void defineresourceOp();    // key instance category -> instance
void undefineresourceOp();  // key category ->
void resourcestatusOp();    // key category -> status size true | false
void resourceforallOp();    // template proc scratch category ->

// Internal operators of the machinery.
void genericResourceForAllOp();  // template proc scratch -> (category dictionary current)
void globalResourceForAllOp();   // template proc scratch -> (global instances only, no files)
void genericResourceDirOp();     // -> string | null
void genericResourcePathSepOp(); // -> string
void resourceLockEnterOp();
void resourceLockLeaveOp();
