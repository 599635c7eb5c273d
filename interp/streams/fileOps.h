// The file operators.
#pragma once

#include "interp/exec/execOperators.h"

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

// The internal name of stdioSwitch.
inline constexpr const char* kStdioSwitchName = "@stdioswitch";

// Every file and file-system operator of systemdict under its PostScript
// name; a null name ends the list.
extern const OperatorListEntry FileOperatorList[];
// At package stage 1, with systemdict the current dictionary: gives the
// operators their procedures (a name the VM image already holds keeps its
// index: these fill the built-in slots that operatorSets.def lists with
// OPERATOR_BY_NAME), and the standard-file switch to the internal
// dictionary.
void fileOperatorsRegister();
