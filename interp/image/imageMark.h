// The image mark entry and the banded path.
#pragma once

#include "interp/image/imagePlan.h"

// Paints one clipped piece of an image: the renderer's result when it is
// called directly, 0 after the banded path.  The op record, its source and
// its transfer are as before on every exit, an error included.
std::int32_t ImageMark(std::int32_t count, const Trapezoid* traps, const RunTable* runs, ImageRenderContext* ctx);
void imageSeparationSelect(ImageRenderContext* ctx);

// The transfer that paints one value on the current colorant.
ImageTransfer* imageBlankTransfer();

// Cuts the image into pieces that fit a block, prepares each with the
// fetch procedure and renders it.  Everything changed in the records is put
// back after every piece and on every exit.
void imageRenderBanded(std::int32_t count, const Trapezoid* traps, const RunTable* runs, ImageRenderContext* ctx,
                       ImageFetchProc fetch, ImageFetchState* state);
// The block for the pieces: the scratch pool (borrowed) or a region block.
// A block that can never be had even at 3 rows and 4 columns raises
// VMerror.
std::uint8_t* imagePieceSize(ImageFetchState* state, std::int32_t* pieceWidth, std::int32_t* pieceRows,
                             std::int64_t* poolBytes, int* borrowed);

// The allocator of piece blocks (regionMalloc and regionFree unless a
// test installs its own; null restores them).
using ImagePieceAllocProc = void* (*)(std::uint32_t bytes);
using ImagePieceFreeProc = void (*)(void* block);
void imagePieceAllocSet(ImagePieceAllocProc alloc, ImagePieceFreeProc release);
