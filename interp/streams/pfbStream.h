// The "Pfb" stream: a font file in the segmented binary format (segments
// of 0x80, a type byte 1 text, 2 binary or 3 end, and for types 1 and 2 a
// 4-byte length, least significant byte first) read as plain bytes.  Data
// that turns out not to be segmented is read unchanged.
#pragma once

#include "interp/streams/stream.h"

// A "Pfb" stream over the source (which its close closes); null when
// memory is exhausted.
StreamRecord* pfbStreamOpen(StreamRecord* source);
// 1 when the source begins with the bytes 0x80 0x01, else 0; the bytes
// looked at are given back.
int pfbIsSegmented(StreamRecord* source);
