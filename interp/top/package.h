// Package start: the stage procedures of the interpreter's packages, the
// boot over a VM image, and the root arrays of a new local VM.
//
// Stage 0 makes module state outside VM (before the image exists); stage 1
// registers operators, names and parameters (image loaded, global VM
// current, systemdict on the dictionary stack); stage 2 is late set-up with
// globaldict and userdict on the dictionary stack as well.
#pragma once

#include <cstdint>

#include "interp/memory/rootArrays.h"
#include "interp/objects/object.h"

struct StreamRecord;
struct VMHostMemoryProcs;
struct VMImageSource;

using PackageStageProc = void (*)(int stage);

// Calls each procedure of the null-terminated table with the stage, then
// the extra stage procedure when one is installed.
void packageStagesRun(int stage, const PackageStageProc* table);
void packageStageHookSet(PackageStageProc proc);

// The packages of the interpreter core in boot order (null-terminated).
extern const PackageStageProc PackageInitTable[];

// The VM package as the boot sees it: the VM's own start, and at stage 1
// the error-name table from internal array 0 and the operator sets of
// package 0.
void vmImagePackageInit(int stage);
// The language core: stage 0 registers the job state; stage 1 registers the
// operator sets of package 1, the engine's marks and the sub-packages'
// internal operators, and gives the engine errordict and the signal names.
void languageCorePackageInit(int stage);
// The file package: stage 0 the invalid stream; stage 1 the standard files,
// the host-disk devices, the engine's and run's file services and the file
// operators.
void filePackageStart(int stage);

// Makes a local space with its VM context and root arrays, selects it, and
// makes the current context's stacks and data block.
void bootLocalVMMake();

// What the host gives the boot, in this order.
struct BootRecord {
    StreamRecord* errorStream;      // becomes the standard error stream
    StreamRecord* vmFile;           // the image, read and then closed
    VMHostMemoryProcs* hostMemory;  // handed to the image loader (may be null)
    void (*start)();                // run with systemdict on top, permission on
    void* graphicsHook;             // unused here
    void* pageDevice;               // unused here
    void (*final)();                // run last when given
    const PackageStageProc* packages;  // null: PackageInitTable
};

// The whole boot: stage 0, the image, a boot context in a group of its own
// (released at the end), stages 1 and 2, the start and final procedures;
// systemdict is left read-only (unless a final procedure was given or the
// VM is single-space) and the standard input and output streams are as they
// were.  The file devices are the host's, made before the boot: the device
// list is kept.  Answers 1, or 0 when the image did not load ("Can't find a
// VM to restore!" on the error stream).  A failure of a stage or a procedure is
// reported on the error stream and raises the quit code.
int interpreterBoot(const BootRecord& record);

// The boot over an image for tools and tests: the same steps without start
// and final procedures, in a local VM of the boot's own that stays selected
// with its stacks for the caller; the device list starts empty.  Answers 1,
// or 0 when the image did not load.
int interpreterBootImage(const VMImageSource* source);
// The report of a protected procedure that failed with code: printed for
// interrupt, invalid exit and recorded errors, which then run the contexts
// package's error procedure (when the image has one) and raise the quit
// code; other codes are raised again.
[[noreturn]] void bootFailureReport(std::int32_t code, const char* procedure);
int interpreterBootImageFile(const char* path);
