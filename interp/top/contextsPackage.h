// The contexts package: execution contexts, locks, conditions and the
// interrupt mask, the clocks and quit, and the allocation-mode operators.
//
// Its start runs the package's own stage, then the contexts module's: stage
// 0 makes the id table and installs the module's hooks; stage 1 registers
// the package's operator sets (0x401 and 0x404 always, 0x402 from language
// level 2, 0x403 from level 3) and, at level 3, the monitor's mark; stage 2
// has nothing to do until the fonts package supplies the font directories.
//
// The package's internal array (number 4) holds, in order: the name of the
// computed systemdict entry for the font directory, the name under which
// the internal operator dictionary keeps the forked contexts' start object,
// and the procedure that reports an error that ends the boot.
#pragma once

#include "interp/memory/vmImage.h"
#include "interp/objects/object.h"

void contextsPackageInit(int stage);

// The error procedure taken from the internal array at stage 1; null
// before that or when the image has none.
const PSObject& contextsErrorProcedure();
