// What the programming interface and the device share: the interface's
// result codes, the host's engine description, its raster buffer ring, its
// tray details and the device record with the host's procedures (the
// interface's own entry points are in interp/roda.h, which includes this).
#pragma once

#include <cstdint>

#include "interp/params/param.h"

// Result codes.
enum RODAResult : std::int32_t {
    kRODAOk = 0,
    kRODAErrorText = 1,          // only with text PostScript wrote to its error stream
    kRODABadDeviceType = 2,
    kRODARange = 3,
    kRODABadArgument = 4,
    kRODANoInstance = 5,         // no instance, or one already exists
    kRODARunFailed = 6,
    kRODAFileMissing = 7,
    kRODANotInitialised = 8,
    kRODAAlreadyInitialised = 9,
    kRODAFinalised = 10,
    kRODANoMemory = 11,
    kRODASystem = 13,
    kRODARenderingThread = 14,
};

using RODAErrorProc = void (*)(std::int32_t code, const char* text, std::int32_t length, std::intptr_t userData);
using RODAOutputProc = void (*)(const char* data, std::int32_t length, std::intptr_t userData);

// A one-element directory list {path, next}.
struct RODADirList {
    const char* path;
    RODADirList* next;
};

// One raster buffer of the ring the interpreter builds (one node per
// numberOfBuffers, linked through next; the last points to the first).
// States: 1 empty, 2 being filled by the interpreter, 3 rendered and
// waiting for output, 4 with the host.  The host's render procedure gets
// a buffer in state 4 and must leave the buffer after it in state 1 before
// it returns (it empties a buffer by setting its state to 1).
struct RasterBufferNode {
    RasterBufferNode* next;
    void* buffer;                        // null while not held
    std::int32_t size;                   // bytes
    std::int32_t bandState;
    const char* planeDescription;        // planar band output: the plane's colorant; else null
    std::int32_t firstLine;              // of the page
    std::int32_t lineCount;
    std::int32_t pageCountIncrement;     // copies the host is to make of it
    std::int32_t keep;                   // copypage: the page goes on
    std::int32_t clearNeeded;            // must be cleared in full before its next use
    std::int32_t lastPlane;              // the last plane of a band
    std::int32_t manualFeed;
    std::int32_t manualFeedTimeout;
    std::int32_t* frameData;             // not used by the interpreter: five words of the frame
};
constexpr std::int32_t kRasterBufferEmpty = 1;
constexpr std::int32_t kRasterBufferFilling = 2;
constexpr std::int32_t kRasterBufferRendered = 3;
constexpr std::int32_t kRasterBandHanded = 4;
constexpr std::int32_t kRasterBandTaken = 1;

using RODABufferAllocProc = int (*)(RasterBufferNode* ring);   // 0 when no buffer could be had
using RODABufferFreeProc = void (*)(RasterBufferNode* ring);

// The engine description: the 34 words the page device validates and copies.
struct RODADeviceDescription {
    std::int32_t type;                   // 0 frame, 1 band, 2 no raster (3 accepted)
    std::int32_t colorModel;             // 0 gray, 1 RGB map, 2 RGB, 3 CMYK, 4 CMY
    std::int32_t bitsPerColor;
    std::int32_t packing;                // 0 interleaved, 1 interleaved plus, 2 planar
    std::int32_t writeWhite;
    std::int32_t invert;
    std::int32_t reserved9[5];
    float resolutionX, resolutionY;      // dots per inch
    float mediaWidth, mediaHeight;       // points
    std::int32_t pixelWidth, pixelHeight;
    std::int32_t byteWidth;              // a multiple of 4
    std::int32_t longEdgeScan;
    std::int32_t originLeadingEdge;
    std::int32_t mirrored;
    std::int32_t marginLeft, marginTop;  // pixels
    std::int32_t bandHeight;             // a power of 2 for band devices
    std::int32_t encoding;               // 0 unencoded
    RasterBufferNode* rasterBuffers;     // null on entry; the interpreter builds the ring
    std::int32_t numberOfBuffers;
    RODABufferAllocProc allocBuffers;
    RODABufferFreeProc freeBuffers;
    std::int32_t inputTrays;
    std::int32_t outputBins;
    std::int32_t variableSizeMedia;
    std::int32_t hostCopies;             // the host makes a page's copies itself
    std::int32_t bandInterleaved;        // planes of a band follow each other
};

// A request or confirmation list of the page device: {key, type, accepted,
// value, next} as the host's parameter records.
using RODAKeyValueList = HostParamRecord;

// A parameter read back by RODAGetParameter: name in, kind and value out
// (kind 0 boolean, 1 integer, 3 string).
struct RODAParameter {
    const char* name;
    std::int16_t kind;
    std::intptr_t value;
};

// What the host tells of the medium in one input tray.  A host leaves
// what it does not know as it was given: sizes and weight -1, strings
// none, the two flags kRODATrayUnknown.
constexpr std::int32_t kRODATrayUnknown = std::int32_t(0x80000000u);
struct RODATrayDetails {
    float width, height;       // in points, the smaller side first
    const char* mediaType;     // MediaType
    const char* mediaColour;   // MediaColor
    float weight;              // MediaWeight
    std::int32_t insertSheet;  // InsertSheet: 0 or 1
    std::int32_t matchAll;     // MatchAll: 0 or 1
};

// Given to RODAStartInterpreter; copied into the instance and back.  Every
// procedure but output and error gets the engine description first.
struct RODADeviceRecord {
    const char* productName;             // the device name
    const char* hostString2;             // the interface label
    RODADeviceDescription description;
    RODAOutputProc output;
    RODAErrorProc error;
    // (engine, request list, mode 0 check, 1 and 2 apply)
    int (*setPageDevice)(RODADeviceDescription* engine, RODAKeyValueList* requests, std::int32_t mode);
    int (*getConfirmation)(RODADeviceDescription* engine, RODAKeyValueList* requests);
    // (engine, tray, out: what the host knows of the tray's medium; the
    // fields come preset to unknown) -> non-zero when it answered
    int (*getTrayDetails)(RODADeviceDescription* engine, std::int32_t tray, RODATrayDetails* details);
    // (engine, the buffer handed over (state 4) or none, the buffer after
    // it, which must be in state 1 on return, out: non-zero to render the
    // current copy again from its first band, client data)
    int (*render)(RODADeviceDescription* engine, RasterBufferNode* node, RasterBufferNode* next,
                  std::int32_t* restart, std::intptr_t userData);
    // (engine, command, length, result buffer, in: its size, out: the
    // result's length, argument) -> the result's length
    int (*externalCommand)(RODADeviceDescription* engine, const char* command, std::int32_t length, char* result,
                           std::int32_t* resultLength, void* argument);
    void (*progress)(RODADeviceDescription* description, std::intptr_t userData);
    // (engine, the buffer to clear for its first line and line count, client data)
    int (*initRaster)(RODADeviceDescription* engine, RasterBufferNode* node, std::intptr_t userData);
    void (*parameterChanged)(const char* setName, RODAParameter* parameter);
    const char* const* pageDeviceKeys;
    std::int32_t reportUserParamChanges;
    std::int32_t reportSystemParamChanges;
    const char* startupFileName;         // null: "startup.ps"
    RODADirList* startupSearch;
    const char* paramsFileName;          // null: "PSparams"
    RODADirList* paramsDirectories;
    std::intptr_t interpreterThreadId;   // written back
    std::intptr_t renderingThreadId;     // written back
    void* extensions;
    std::intptr_t userData;
};

// For hosts without a page device of their own (tools, tests): every
// page-device request is accepted as it is, extension commands are
// answered with nothing, tray sizes are not told, and every band is taken
// and dropped.
inline void RODANullDeviceProcedures(RODADeviceRecord* record)
{
    record->setPageDevice = [](RODADeviceDescription*, RODAKeyValueList* requests, std::int32_t) {
        for (RODAKeyValueList* r = requests; r; r = r->next)
            r->flags = 1;
        return 0;
    };
    record->getTrayDetails = [](RODADeviceDescription*, std::int32_t, RODATrayDetails*) { return 1; };
    record->render = [](RODADeviceDescription*, RasterBufferNode* node, RasterBufferNode* next, std::int32_t*,
                        std::intptr_t) {
        if (node)
            node->bandState = kRasterBandTaken;
        if (next && next->bandState == kRasterBandHanded)
            next->bandState = kRasterBandTaken;
        return 0;
    };
    record->externalCommand = [](RODADeviceDescription*, const char*, std::int32_t, char*, std::int32_t*, void*) {
        return 0;
    };
}
