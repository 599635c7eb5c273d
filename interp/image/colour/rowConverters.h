// Row colour converters of the sample prepass: the unpacked 8-bit samples
// of an image whose colour space is not the device's, converted in one call
// for everything the sample buffer holds (interleaved or planar), through
// the decode pairs and, when the fetch asks, the transfer tables.  Each
// leaves the source describing the converted samples (the destination's
// components, bytes per row and row pointers, no decode pairs, the
// destination's space) and clears the image's transfer when it applied it.
//
// Byte forms: gray and RGB are additive (255 = white); CMYK samples and
// CMYK results are ink (255 = full ink).
#pragma once

#include "interp/image/imagePlan.h"

void convertCmykToRgb(ImageFetchState* state);
void convertCmykToGray(ImageFetchState* state);
void convertRgbToCmyk(ImageFetchState* state);
void convertRgbToGray(ImageFetchState* state);
// CIEBasedABC samples through the rendering record's tables (the source's
// colour space and the op record's rendering record), or exactly when the
// tables cannot be built.
void convertCieAbcToCmyk(ImageFetchState* state);
void convertCieAbcToRgb(ImageFetchState* state);
void convertCieAbcToGray(ImageFetchState* state);

// The converters with their source index (1 RGB, 2 CMYK, 4 CIEBasedABC) and destination
// index (0 gray, 1 three-component, 2 CMYK), ended by a null converter: the
// triple list a renderer table holds.
extern const ConverterTriple colourConverters[];
// The run-array tables' lists: to CMYK only, to gray only.
extern const ConverterTriple colourConvertersToCmyk[];
extern const ConverterTriple colourConvertersToGray[];
