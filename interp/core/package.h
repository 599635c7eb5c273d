// Package start: the stage procedures of the interpreter's packages, the
// boot over a VM image, and the root arrays of a new local VM.
//
// Stage 0 makes module state outside VM (before the image exists); stage 1
// registers operators, names and parameters (image loaded, global VM
// current, systemdict on the dictionary stack); stage 2 is late set-up with
// globaldict and userdict on the dictionary stack as well.
#pragma once

#include <cstdint>

#include "interp/core/object.h"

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

// The standard table-indexed dictionaries of the image.
constexpr std::uint32_t kLocalRootUserdict = 1;
constexpr std::uint32_t kLocalRootErrordict = 2;
constexpr std::uint32_t kLocalRootErrorInfo = 3;     // $error
constexpr std::uint32_t kLocalRootStatusdict = 4;
constexpr std::uint32_t kLocalRootInternalOps = 5;
constexpr std::uint32_t kGlobalRootGlobaldict = 1;
constexpr std::uint32_t kGlobalRootServerdict = 2;
constexpr std::uint32_t kGlobalRootSystemdict = 3;
constexpr std::uint32_t kGlobalRootInternaldict = 4; // what internaldict answers
constexpr std::uint32_t kLocalRootLength = 8;
constexpr std::uint32_t kGlobalRootLength = 5;

// A table-indexed dictionary object.
PSObject indexedDictObject(bool global, std::uint32_t index);

// Root arrays of a new local VM: the global one is the source when given,
// else a copy of the template (stored back into the source slot when there
// is one); the local one is a copy of the template in local VM.
void rootArraysMake(PSObject* source);

// Makes a local space with its VM context and root arrays, selects it, and
// makes the current context's stacks and data block.
void bootLocalVMMake();

// The boot over an image: stage 0 of every package, the load, a local VM,
// stage 1 with systemdict on the dictionary stack, stage 2 with globaldict
// and userdict as well.  Answers 1, or 0 when the image did not load.
// A failure in a stage is reported on the error stream (an unhandled
// PostScript error by name) and ends the boot with the quit code.
int interpreterBootImage(const VMImageSource* source);
// The report of a protected procedure that failed with code: printed for
// interrupt, invalid exit and recorded errors, which then raise the quit
// code; other codes are raised again.
[[noreturn]] void bootFailureReport(std::int32_t code, const char* procedure);
int interpreterBootImageFile(const char* path);
