// The "Error" stream: the one stream through which PostScript's error text
// reaches the host's error procedure.  A writer whose buffer is full (and a
// flush of buffered text) waits in the scheduler until the host has drained
// the buffer; with no context to wait in (start-up on the host's own
// thread) the text is drained at once through the host's procedure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "interp/streams/stream.h"

constexpr std::int32_t kErrorStreamBuffer = 1024;

using ErrorTextProc = void (*)(const char* text, std::size_t length);

// The error stream (outside the list of streams, for the interpreter's
// life), or null when memory is exhausted.
StreamRecord* errorStreamCreate();
bool streamIsErrorStream(const StreamRecord* s);
// The host's side: hands the buffered text to pass, empties the buffer and
// clears the end-of-data mark that a finish set.
void errorStreamDrain(StreamRecord* s, ErrorTextProc pass);
// Where the text goes when no context can wait for the host; null: it is
// dropped.
void errorStreamDirectDrainSet(ErrorTextProc pass);
