// A CIE-based image's own colour rendering: a copy of the rendering record
// with the RenderTable's strings copied in and the tables built for the
// image's space when the image is marked.  The page holds the copy, so
// rendering the page runs none of the job's procedures and reads nothing of
// its VM: a restore, or another rendering dictionary set, before the page
// prints changes nothing the image renders with.
#pragma once

#include <cstdint>

#include "interp/colour/colour.h"
#include "interp/colour/sampledTransfer.h"

// A copy of the rendering record (as an arena offset) holding one
// reference, its tables built for the space, transfer, decode pairs and
// destination as the renderers ask for them.  limitcheck when no memory
// could be had; a job's error or an interrupt in a procedure is raised
// again with nothing kept.
std::uint32_t imageRenderingCopy(const ColourRenderingBody* rendering, ColourSpaceDescriptor* space,
                                 const SampledTransfer* transfer, const float* decode, std::int32_t destination);
void imageRenderingHold(std::uint32_t record);
// Drops a reference; the last frees the copy with its tables.
void imageRenderingRelease(std::uint32_t record);
