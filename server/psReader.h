// Reading PostScript and PPD text outside the interpreter: one line at a
// time, whatever the line ends (line feed, carriage return, or both).
#pragma once

class FileStream;

// Reads one line into buffer: bytes up to and including a line feed, or a
// carriage return (with the line feed right after it, if any), or size - 1
// bytes.  The buffer is not terminated.  The number of bytes stored (a line
// ended by CR LF may store size bytes); at the end of the file the number
// stored so far, or -1 when nothing was read.
int dscPSRead(FileStream* stream, char* buffer, int size);

// One line as a NUL-terminated text (dscPSRead with size - 1); null when
// nothing was read.  The line's length goes to PSGetStrLen.
char* PSGetStr(char* buffer, int size, FileStream* stream);
extern int PSGetStrLen;
