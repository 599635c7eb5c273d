// The back-end callbacks: the procedures of the device record through which
// the interpreter calls the host (raster buffers, output and error texts,
// page-device requests, confirmations, tray sizes, the per-band render, the
// extension commands, the progress poll and raster initialisation), with
// the table that remembers which raster buffers still have to be cleared.
#pragma once

#include <cstdint>
#include <string>

#include "interp/roda.h"

// The word the interpreter watches; non-zero makes it call RODA_Progress.
extern std::uint32_t RODA_theProgressFlag;

// Gives every node of the ring a raster buffer: 1, or 0 when one could not
// be had (then the ring holds none).
int RODA_AllocBuffers(RasterBufferNode* ring);
void RODA_FreeBuffers(RasterBufferNode* ring);
void RODA_Output(const char* text, std::int32_t length, std::intptr_t userData = 0);
void RODA_Error(std::int32_t type, const char* text, std::int32_t length, std::intptr_t userData = 0);
// While set (not null), the text PostScript writes to its error stream
// goes to `into`, not to the job's back channel: the set-up file's report.
void rodaErrorTextCapture(std::string* into);
int RODA_SetPageDevice(RODADeviceDescription* engine, RODAKeyValueList* requests, std::int32_t mode);
int RODA_GetConfirmation(RODADeviceDescription* engine, RODAKeyValueList* requests);
int RODA_GetTrayDetails(RODADeviceDescription* engine, std::int32_t tray, RODATrayDetails* details);
int RODA_Render(RODADeviceDescription* engine, RasterBufferNode* node, RasterBufferNode* next = nullptr,
                std::int32_t* restart = nullptr, std::intptr_t userData = 0);
// The command's result text goes into result (*resultLength bytes); answers
// its length and stores it in *resultLength.
int RODA_ExternalCommand(RODADeviceDescription* engine, const char* command, std::int32_t length, char* result,
                         std::int32_t* resultLength, void* argument);
void RODA_Progress(RODADeviceDescription* engine, std::intptr_t userData = 0);
int RODA_InitRaster(RODADeviceDescription* engine, RasterBufferNode* node, std::intptr_t userData = 0);

// The buffer table: buffers the allocator handed out that still need
// clearing before the interpreter draws into them.
void RODA_AllocBufTable(int n);
void RODA_FreeBufTable();
void RODA_ClearBufTable();
void RODA_EnterNewBuf(void* buffer);
void RODA_RemoveBufEntry(void* buffer);
int RODA_BufNeedsClearing(void* buffer);
void RODA_BufCleared(void* buffer);

void RODA_CassetteIsPresent(int value);
void make_defaulttray_string(char* buffer);
// Splits the text at blanks in place; the number of words (at most max).
int string_set_args(char* text, char** words, int max);
void RODA_DumpEngine(const RODADeviceDescription* engine, void* argument);
