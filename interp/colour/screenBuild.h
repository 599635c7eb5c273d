// Screen building: from the descriptions of a halftone's components to a
// screen set whose records carry built threshold tiles, through the screen
// procedures (plan, fit, fill), reusing identical and cached screens.
#pragma once

#include <cstdint>

#include "interp/colour/screenPlan.h"

// Description flags (high half of the first word).
constexpr std::uint16_t kDescDeferred = 0x8000;
constexpr std::uint16_t kDescAccurate = 0x4000;
constexpr std::uint16_t kDescStream = 0x2000;
constexpr std::uint16_t kDescSpot = 0x1000;
constexpr std::uint16_t kDescTwoSquares = 0x0800;

struct ScreenDescription {
    std::uint16_t flags;
    std::uint16_t component;
    std::uint32_t colorantKey;
    float cell[4];              // spot functions: the two cell vectors (device pixels)
    std::int32_t width, height; // threshold arrays: width and height, or the two square sides
    std::intptr_t source;       // threshold arrays: the bytes, or the stream
    SpotEvaluator evaluator;    // spot functions
    std::intptr_t spotArgument; // its argument (the spot procedure object's address)
    const PSObject* spotProc;   // the procedure the key is made of
};

ScreenSet* screenBuild(ScreenDescription* descriptions, std::int32_t count, std::int32_t components,
                       std::int32_t budget, int* noRetry, const ScreenClient* client);
int screenBuildAll(ScreenSet* set, std::intptr_t* resources, int* noRetry);
int screenTileBuild(ScreenSet* set, std::int32_t component, std::intptr_t resource, int* noRetry);
int screenFitCheck(std::int32_t count, const TileGeometry* geometries);
// The combined-pattern size of the last fit check.
std::uint32_t screenCombinedPatternBytes();
// Whether a screen is being built (a spot procedure that would build or
// paint now is refused).
bool screenBuildActive();
