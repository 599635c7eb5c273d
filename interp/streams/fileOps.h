// The file operators.
#pragma once

#include "interp/core/execOperators.h"

void fileOp();
void readOp();
void writeOp();
void readstringOp();
void readhexstringOp();
void readlineOp();
void writestringOp();
void writehexstringOp();
void closefileOp();
void statusOp();        // both forms
void flushfileOp();
void flushOp();
void printOp();
void resetfileOp();
void currentfileOp();
void bytesavailableOp();
// Installs a job's standard input and output: file file -> .
void stdioSwitch();

// Every file and file-system operator under its PostScript name (the
// standard-file switch and the device operators under the names the
// language package gives them); a null name ends the list.
extern const OperatorListEntry FileOperatorList[];
