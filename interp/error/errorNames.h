// Indices of the interpreter's well-known names.  The name objects themselves
// come from the VM image at package start; until a table is installed its
// entries are null objects.  The indices below are fixed by the VM image and
// are the only place the interpreter spells them.
#pragma once

#include "interp/objects/object.h"

// ---- Error names (internal array 0 of the VM image) ------------------------

enum ErrorNameIndex : int {
    kErrNameConfigurationError = 0,
    kErrNameDictFull = 1,
    kErrNameDictStackOverflow = 2,
    kErrNameDictStackUnderflow = 3,
    kErrNameExecStackOverflow = 4,
    kErrNameInvalidAccess = 5,
    kErrNameInvalidContext = 6,
    kErrNameInvalidExit = 7,
    kErrNameInvalidFileAccess = 8,
    kErrNameInvalidFont = 9,
    kErrNameInvalidId = 10,
    kErrNameInvalidRestore = 11,
    kErrNameIoError = 12,
    kErrNameLimitCheck = 13,
    kErrNameNoCurrentPoint = 14,
    kErrNameRangeCheck = 15,
    kErrNameStackUnderflow = 16,
    kErrNameStackOverflow = 17,
    kErrNameSyntaxError = 18,
    kErrNameTypeCheck = 19,
    kErrNameUndefined = 20,
    kErrNameUndefinedFilename = 21,
    kErrNameUndefinedResult = 22,
    kErrNameUnmatchedMark = 23,
    kErrNameUnregistered = 24,
    kErrNameVMError = 25,
    kErrorNameCount = 26
};

// Texts of the error names, in table order (for reports and for building
// the table where no VM image is at hand).
inline constexpr const char* ErrorNameTexts[kErrorNameCount] = {
    "configurationerror", "dictfull", "dictstackoverflow", "dictstackunderflow",
    "execstackoverflow", "invalidaccess", "invalidcontext", "invalidexit",
    "invalidfileaccess", "invalidfont", "invalidid", "invalidrestore",
    "ioerror", "limitcheck", "nocurrentpoint", "rangecheck",
    "stackunderflow", "stackoverflow", "syntaxerror", "typecheck",
    "undefined", "undefinedfilename", "undefinedresult", "unmatchedmark",
    "unregistered", "VMerror",
};

// The error-name objects, in the order above.
extern PSObject ErrorNameTable[kErrorNameCount];

// Installs the error-name objects (from the VM image); count entries are
// copied, the rest become null.
void errorNameTableSet(const PSObject* names, int count);

// ---- System names used by error recording (internal array 1) -----------------

constexpr int kSystemNameCount = 47;
// Entry 2: the name that exempts a following ioerror from updating $error.
constexpr int kSysNameIoErrorExempt = 2;
// Entry 12: the name of the error dictionary, $error.
constexpr int kSysNameErrorDict = 12;
// Entry 13: the key of the error information, errorinfo.
constexpr int kSysNameErrorInfo = 13;
