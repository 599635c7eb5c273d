// The line editor behind the special files %lineedit and %statementedit.
//
// Opening one reads a line (or, for %statementedit, lines up to a complete
// statement) from the job's standard input, echoing what is typed to the
// job's standard output while echo is on, and handling the erase keys:
// DEL or BS erases one character, NAK (control-U) the current line, DC2
// (control-R) shows the current line again.  The collected text is then
// offered as a readable "LineEdit" stream.
#pragma once

#include <cstdint>

#include "interp/streams/stream.h"

struct FileSystemDevice;

// The collected text is kept in a chain of blocks.
constexpr std::int32_t kLineBlockBytes = 12;
struct LineEditBlock {
    LineEditBlock* previous;
    LineEditBlock* next;
    std::int32_t used;      // 0 to kLineBlockBytes
    std::uint8_t data[kLineBlockBytes];
};

// What ends the collecting: a line, or a complete statement.
enum LineEditMode : int {
    kLineEditLine = 0,
    kLineEditStatement = 1,
};

// Reads from input until a line (mode 0) or a statement (mode 1) is
// complete, echoing to echo while the job's echo flag is set: a rewound
// "LineEdit" stream of the text, or null at end of data with nothing typed.
// Raises limitcheck without memory and ioerror when the input ends in an
// error.
StreamRecord* lineEditRead(StreamRecord* input, StreamRecord* echo, int mode);

// The devices' open: access "r" only (else invalidfileaccess); edits over
// the job's %stdin and %stdout with the device's mode.
StreamRecord* lineEditOpen(FileSystemDevice* device, const char* name, const char* access);

// Stage 0: the two devices "lineedit" and "statementedit", and the context
// streams given to the scheduler; stage 1 (with the file package): the
// operator echo.
void lineEditPackageInit(int stage);

// echo: bool -> ; restore brings the old setting back.
void echoOp();

extern const StreamClass lineEditClass;
