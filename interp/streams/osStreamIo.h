// The OS layer's formatted output and input over an interpreter stream:
// printf-style text written with the stream class's write procedure, and
// scanf-style input read one byte at a time through its read procedure.
#pragma once

#include "interp/streams/stream.h"

// Formats into a 512-byte buffer (longer text is cut at 511 characters) and
// writes a text that is not empty in one write; answers the write's result,
// or the formatting's when there was nothing to write.
int os_fprintf(StreamRecord* stream, const char* format, ...);
// Reads only the bytes the conversions use and gives back the one looked
// at; -1 for a stream that cannot be read.
int os_fscanf(StreamRecord* stream, const char* format, ...);
// One byte of the stream, or -1 at its end.
int stm_getc(StreamRecord* stream);
