// The TrueType engine behind the scaler interface: instances (font
// identity through the caller's data reads, device values, matrix), the
// engine's three shared areas, the binding of an instance to the TrueType
// core before each glyph, and the glue from the core's answers to the
// caller's metrics, bitmaps, runs and path procedures.
//
// Every font byte comes through the caller's fetchGlyphData (kinds 3 and
// 4 with a FontDataRequest).  Codes of the core become the interface's:
// glyph and font-data failures -8 (or -1 from the scan), never -2 or -7.
#pragma once

#include <cstdint>

#include "interp/scalers/scalerInterface.h"

// What fetchGlyphData kinds 3 and 4 carry.  The first word holds the
// core's table kind (0x8000 for the table directory); the second is not
// read by the engine.  Offset and length in bytes of the font data; a
// length of 0 asks for the glyph program of the glyph index in offset and
// comes back as that program's length.
struct FontDataRequest {
    std::uint32_t tableKind;
    std::uint32_t reserved;
    std::uint32_t offset;
    std::uint32_t length;
    const std::uint8_t* data; // answered by kind 3, given back with kind 4
};

// The request of a TrueType glyph: by index (always, from the font
// machinery) or by character code.
struct TrueTypeGlyphRequest {
    std::int32_t byIndex;
    std::int32_t code;
};

constexpr std::uint32_t kTrueTypeDirectoryKind = 0x8000;

// Fills the interface with the TrueType engine (engine id 100) and takes
// the engine's shared areas through the record's allocateBlock (anew at
// every set-up): 0, -4 (no memory, nothing kept) or -2 (set-up failed).
int trueTypeScalerInterfaceInit(ScalerInterface* out, ScalerClientProcs* client, void* clientData);
// The engine's shared areas (0 to 2; null when not held).
void* trueTypeWorkBlock(int index);
