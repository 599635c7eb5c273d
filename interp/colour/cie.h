// CIE-based colour spaces and colour rendering: the readers of the two
// kinds of dictionary into the colour records, the evaluators through which
// colour conversion runs the dictionaries' procedures, and the operators
// setcolorrendering and currentcolorrendering.
//
// A procedure slot is an evaluator code and a reference: the arena offset
// of the procedure object inside its array (for a packed array, of the
// element's packed bytes), or 0 for the identity.  The records keep the
// dictionaries alive, and with them the procedures.
#pragma once

#include <cstdint>

#include "interp/colour/colour.h"
#include "interp/objects/object.h"

enum CieEvaluator : std::uint32_t {
    kEvalCie = 0,        // Decode, Encode and RenderTable procedures in an array
    kEvalCiePacked = 1,  // the same in a packed array
    kEvalPqr = 2,        // TransformPQR procedures in an array
    kEvalPqrPacked = 3,  // the same in a packed array
};

// Space readers: the dictionary's values into the descriptor's fields.
void cieWhitePointRead(const PSObject& dict, float out[3]);
void cieBlackPointRead(const PSObject& dict, float out[3]);
void cieRangeRead(const PSObject& dict, const char* key, std::uint32_t length, float* out);
// length 3 (MatrixA: the other six of the nine become 0) or 9.
void cieMatrixRead(const PSObject& dict, const char* key, std::uint32_t length, float out[9]);
void cieProcedureRead(const PSObject& dict, const char* key, std::uint32_t eval[3], ArenaOffset proc[3]);
void cieProcedureTripleRead(const PSObject& dict, const char* key, std::uint32_t eval[3], ArenaOffset proc[3]);
// A whole CIEBasedABC (abc 1) or CIEBasedA (abc 0) dictionary.
void cieSpaceRead(const PSObject& dict, int abc, ColourSpaceDescriptor* out);

// A colour-rendering dictionary into a body (the dictionary object is not
// stored).  On an error nothing stays allocated.
void colourRenderingRead(const PSObject& dict, ColourRenderingBody* out);
// Frees what a body holds of its own (the RenderTable's string pointers).
void colourRenderingBodyFree(ColourRenderingBody* body);
// The RenderTable strings' bytes of a body (NA pointers), or null.
const std::uint8_t* const* renderTableStrings(const ColourRenderingBody* body);

// The evaluators: the identity for reference 0.
float cieEvaluate(float value, ArenaOffset reference);
float cieEvaluatePacked(float value, ArenaOffset reference);
float pqrEvaluate(const float numbers[24], float value, ArenaOffset reference);
float pqrEvaluatePacked(const float numbers[24], float value, ArenaOffset reference);
// Runs a slot by its evaluator code (numbers only for the PQR kinds).
float cieSlotEvaluate(std::uint32_t eval, ArenaOffset reference, float value, const float* numbers = nullptr);

// The reuse list of 24-element TransformPQR argument arrays.
void pqrArgumentsTake(PSObject* out);
void pqrArgumentsGive(const PSObject& array);

// Start-up (stage 0): an empty reuse list and its collector root.
void cieModuleInit(int stage);

void setcolorrenderingOp();
void currentcolorrenderingOp();
