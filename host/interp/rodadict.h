// The base dictionary: the host's record of the job the interpreter runs
// (job id, title, user, last error text, page numbers, two page-device
// values) and, band by band, copies of the engine description and of the
// raster buffer being rendered.  It is the page record that travels with
// every band to the compression task (copied into its message).
#pragma once

#include <cstdint>

#include "interp/roda.h"

constexpr int kPageErrorSize = 256;
constexpr int kPageTextSize = 64;
constexpr int kPageFrameWords = 5;

struct PageRecord {
    char errorText[kPageErrorSize];   // the job's last PostScript error message
    char user[kPageTextSize];
    char document[kPageTextSize];
    std::int32_t jobId;                // -1 when none
    std::int32_t pageNumber;           // pages of the job rendered so far
    std::int32_t pageCount;            // sum of their page-count increments
    std::int32_t feature15;            // the last Collate value
    std::int32_t feature17;            // the last ExitJamRecovery value
    std::int32_t reserved9;
    RODADeviceDescription engine;      // engine.type 1: the band is compressed
    RasterBufferNode raster;           // the node of this band (its first 14 words)
    std::int32_t frameMode;            // filled in frame mode
    std::uint32_t jobStartTick;
    std::uint32_t ripTicks;            // on a page's last band
    std::int32_t reserved15;
    std::int32_t frameData[kPageFrameWords];
};

// Fields 1 to 3 emptied, user and document set to string 5 of the status
// table; job id -1; page number, page count, frame flag, rip ticks 0.
void BaseDictReset();
PageRecord* BaseDictGetPtr();
int rodaGetJobId();                     // -1 when none
void BaseDictWriteJobId(int job);       // also the job start tick
void BaseDictWriteFeature(int feature, int value); // 15 and 17; others ignored
int BaseDictPageCountIncrement(int n);  // the new page number
int BaseDictWriteDoc(const char* text); // first 63 characters; null empties
int BaseDictWriteUser(const char* text);
int BaseDictWriteError(const char* text); // first 255 characters
int BaseDictWriteORVCustom(int which, const char* text); // said on the console only
int BaseDictReadPageCount();
int BaseDictReadPageNumber();
int BaseDictReadDoc(char buffer[kPageTextSize]);
int BaseDictReadUser(char buffer[kPageTextSize]);
// The error text whole when shorter than 64 characters, else its part from
// "%%[ Error: " on (or its beginning), at most 63 characters.
int BaseDictReadError(char buffer[kPageTextSize]);
int BaseDictReadORVCustom(int which, char* buffer); // empty
void EngineToDict(const RODADeviceDescription* engine);
// Copies the node (and, in frame mode, its frame data); the frame-mode
// answer.
int RasterBufferToDict(const RasterBufferNode* node);
