// Raster formats and the paint descriptors of frame and band rasters: how
// a raster's pixel values encode colour (a gray ramp, a colour cube with an
// optional gray ramp, a four-component cube), the paint model chosen for
// it, the descriptor marking paints through, and the raster checksum.
#pragma once

#include <cstdint>

#include "interp/colour/paintModels.h"
#include "interp/device/markOps.h"

struct RasterFormat {
    std::uint32_t bits;       // low 16 bits: the depth
    std::uint32_t layout;     // 0 gray; 1-3 colour cube with gray ramp; 4 four components
    std::uint32_t firstColour;
    ComponentEncoding axes[4]; // red or first, green, blue, gray ramp or fourth
    std::uint32_t planar;
    std::uint32_t direct;
};

constexpr std::uint32_t kFatalRasterLayout = 0xF1001095u;

void rasterFormatInit(RasterFormat* format, std::uint32_t bits, std::uint32_t layout, std::uint32_t firstColour,
                      std::uint32_t levels1, std::uint32_t levels2, std::uint32_t levels3, std::uint32_t levels4,
                      bool reversed, bool planar, bool direct);
std::int32_t rasterFormatComponents(const RasterFormat* format);

// The paint model of a raster of the format; none when its constructor
// fails (limitcheck from a constructor reaches the caller).
ColourPaintModel* markingProcsChoose(const RasterFormat* format, std::int32_t planeCount, PaintDescriptor* descriptor);

// The descriptor of a raster of planeCount planes; none (nothing kept) when
// memory is short.  markerDestroy frees it with its model.
PaintDescriptor* rasterMarkerCreate(std::int32_t planeCount, std::uint32_t* const* planes, std::int32_t stride,
                                    const RasterFormat* format);
void markerDestroy(PaintDescriptor* descriptor);
// The paint model behind a raster descriptor.
inline ColourPaintModel* rasterMarkerModel(PaintDescriptor* d) { return colourPaintModel(d->model); }

// A descriptor's colour conversion (an RgbBytesProc): kind 4 gives C, M,
// Y, K bytes, every other kind R, G, B and gray.
void colourToDeviceBytes(std::uint32_t kind, const void* space, const float* components, const void* transfer,
                         const void* rendering, std::uint32_t* extension, std::uint8_t out[4]);

// The device colour bytes of image rendering's colour code
// (interp/image/colour): a colour of any space as the four bytes each
// raster kind reads, R, G, B and gray or C, M, Y, K, through the transfer.
// 255 is the lightest level of every byte.
void colourToRgbBytes(std::uint32_t conversion, const void* space, const float* components, const void* transfer,
                      const void* rendering, std::uint32_t* extension, std::uint8_t out[4]);
void colourToCmykBytes(std::uint32_t conversion, const void* space, const float* components, const void* transfer,
                       const void* rendering, std::uint32_t* extension, std::uint8_t out[4]);

// The 17 image parameter words of a raster of the format (1: bits per
// pixel, 2: colour model, 15: polarity), as image rendering reads them.
void rasterFormatImageParams(const RasterFormat* format, std::int32_t params[17]);

// Checksum of a raster: each whole word added and the sum rotated right
// by one; a partial last word counts its leading bits only.
std::uint32_t rasterChecksum(const std::uint32_t* rows, std::int32_t width, std::int32_t stride,
                             std::int32_t rowCount, std::int32_t bitsPerPixel, std::uint32_t initial);
