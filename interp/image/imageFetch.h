// The sample prepass run on every piece of an image that needs one:
// unpacking to 8 bits (or conversion through the lookup procedure),
// smoothing, and splitting interleaved components.  Each step rewrites the
// source and op records to describe its output; the banded loop puts them
// back after the piece.  The lookup builders and the lookup procedure for
// CIEBasedA sources live here too.
#pragma once

#include "interp/image/imagePlan.h"

void ImageFetchSamples(ImageFetchState* state);
// Pieces the prepass has run on since the process started: a piece is
// prepared once wherever it is prepared, so a count shows where the work
// went (a strip when the image was marked, or every band it is played in).
std::uint64_t imageFetchCount();
// Mode 0: a 1-bit mask enlarged 4 times each way with its edges smoothed,
// the output behind the source rows in output buffer 0; the first and last
// two rows are context only when rows precede and follow.
void imageMaskSmooth(ImageFetchState* state);
void imageUnpackRows(ImageFetchState* state);
void imageLookupTablesBuild(ImageFetchState* state, std::int32_t outputs, bool extractOne);
void ImageSampleFetchStep(ImageFetchState* state);
void imageSplitComponents(ImageFetchState* state);
// Converts the samples to the device's colour space with the converter of
// the page's renderer table; a missing converter is an internal error.
void imageColourConvertStep(ImageFetchState* state);

// Builds a renderer lookup table (levels and/or bytes) from the op
// record's lookup procedure, taking byte `component` (0 to 3) of each
// converted sample.
void ImageBuildLookupRange(std::int32_t levelBase, std::int32_t levelCount, std::int32_t levelStep,
                           std::int32_t component, std::int32_t* levels, std::uint8_t* bytes, ImageOpRecord* op);

// The lookup procedure of a CIEBasedA source: the sample decoded, then
// through the context's device colour procedure (convert set) or as the
// plain value in byte 3.  op->lookupArg is the ImageRenderContext.
void ImageSampleToDevice(std::uint32_t sample, std::uint8_t out[4], ImageOpRecord* op, int convert);
