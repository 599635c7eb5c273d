// The sampled-image operators image, imagemask and colorimage.
#pragma once

#include <cstdint>

#include "interp/objects/object.h"

// Checks the kinds and access of the data sources: all strings, all files
// or all procedures (typecheck), each readable (invalidaccess).
void imageSourcesCheck(const PSObject* sources, std::int32_t count);
// The operand form with n components and s sources.
void imageOperandForm(std::int32_t n, std::int32_t s, int mask);
// The dictionary form; the dictionary is the top operand.
void imageDictForm(int mask);
void imageType1Read(int mask);

void imageOp();
void imagemaskOp();
void colorimageOp();
