// Colour spaces and setcolor: the builder that turns a colour-space array
// into a space record and the space's initial colour, and the Level 2
// colour operators.  The pattern operators reach setcolorspace and setcolor
// through colourSpaceSet and colourSetFromStack.
#pragma once

#include <cstdint>
#include <type_traits>

#include "interp/colour/colour.h"
#include "interp/objects/object.h"

// Fills the space record (and the record's initial colour) from a
// colour-space array or bare name.  The flags mark a build for the
// alternative space of a Separation (tint) or the base of an Indexed space.
void colourSpaceBuild(ColourRecord* record, ColourSpaceRecord* space, const PSObject& object, int tintFlag,
                      int indexedFlag);

// Element i of a space's array; for a pattern space with an underlying
// space, element i of the underlying space's array.  A bare family name
// counts as a one-element array.
void spaceArrayElement(const ColourSpaceRecord* space, std::uint32_t i, PSObject* out);

// The count and elements of a colour-space operand: a name is a
// one-element array holding it.
std::uint32_t spaceElementCount(const PSObject& object);
void spaceElement(const PSObject& object, std::uint32_t i, PSObject* out);

// Pushes byte i of the lookup bytes / 255 as a real.
void pushLookupByte(const std::uint8_t* bytes, std::uint32_t i);

// Components of one entry of an Indexed space's lookup by its base family
// (1, 3 or 4; 0 for a base that takes none from a string).
int lookupEntrySize(std::int32_t baseFamily);
// The bytes an Indexed lookup string must hold per entry.
int lookupStringStride(std::int32_t baseFamily);

// Runs a procedure; an error inside it is raised again with its own code.
void runProcedureOrRaise(const PSObject& procedure);
// The same in a frame of its own, for a procedure the interpreter runs while
// it paints or builds for the job (a spot, transfer or image data
// procedure, the lookup or tint transform an image runs for its sample
// values, a CIE space's or rendering's conversion procedure): the states
// and saves below stay out of its reach.
void runFramedProcedureOrRaise(const PSObject& procedure);
// Runs body with the procedures runFramedProcedureOrRaise runs inside it
// in one frame for them all (a screen's fill, an image's sample table, a
// rendering's grid), begun by the first of them; outside such a body each
// runs in a frame of its own.
void framedProceduresShareOneFrame(void (*body)(void* data), void* data);
template <typename Body>
void withFramedProceduresSharingOneFrame(Body&& body)
{
    framedProceduresShareOneFrame([](void* b) { (*static_cast<std::remove_reference_t<Body>*>(b))(); }, &body);
}

// setcolorspace and setcolor with the operand already in hand, for the
// pattern operators.
void colourSpaceSet(const PSObject& space);
void colourSetFromStack();

// The number of components setcolor takes in the current space, for the
// image dictionary: 1 for Indexed and tint-transformed spaces, else by the
// family.
int currentSpaceComponentCount();

void setcolorspaceOp();
void currentcolorspaceOp();
void setcolorOp();
void currentcolorOp();
void setoverprintOp();
void currentoverprintOp();
