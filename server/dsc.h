// The document structuring conventions outside the interpreter: what kind of
// job a job's first line announces, and one comment line taken apart into
// its keyword and arguments (PostScript string syntax undone, the resource
// comments of DSC 2 rewritten in the DSC 3 forms).
#pragma once

#include <cstdint>

// Kind: the format in bits 8 to 15, the document type in bits 0 to 7.
enum DSCFormat : std::int32_t {
    kDSCFmtUnknown = 0,
    kDSCFmtConforming = 1,
    kDSCFmtExitServer = 2,
    kDSCFmtResource = 3,
    kDSCFmtQuery = 4,
    kDSCFmtEPSAscii = 5,
    kDSCFmtEPSBinary = 6,
    kDSCFmtFontBinary = 7,
    kDSCFmtType1 = 8,
    kDSCFmtOstrel = 9,
    kDSCFmtPPD = 10,
    kDSCFmtRPQM = 11,
    kDSCFmtRequest = 12, // scanner, downloader and disk-status requests
};

enum DSCJobType : std::int32_t {
    kDSCJobUnknown = 0,
    kDSCJobDocument = 1,
    kDSCJobQuery = 2,
    kDSCJobFont = 3,
    kDSCJobProcSet = 4,
    kDSCJobFile = 5,
    kDSCJobPattern = 6,
    kDSCJobForm = 7,
    kDSCJobEncoding = 8,
    kDSCJobEPSF = 9,
    kDSCJobPPD = 10,
};

struct DSCJobInfo {
    std::int32_t kind = 0;
    std::int32_t major = -1;
    std::int32_t minor = -1;
    const char* keyword = nullptr;      // the first word after the version, in the caller's buffer
    const char* resourceType = nullptr; // the text after "Resource-"
};

// Classifies the first bytes of a job.
void DSCCheckJob(const char* buffer, int length, DSCJobInfo* info);
// Whether a job so classified is a query (answered, not printed).
inline bool DSCIsQuery(const DSCJobInfo& info)
{
    const std::int32_t format = (info.kind >> 8) & 0xFF;
    return format == kDSCFmtQuery || format == kDSCFmtRPQM;
}

// Whether a job so classified is a resource or ExitServer document (a
// spooled one goes into the resource library).
inline bool DSCIsResource(const DSCJobInfo& info)
{
    const std::int32_t format = (info.kind >> 8) & 0xFF;
    return format == kDSCFmtExitServer || format == kDSCFmtResource;
}

constexpr int kDSCMaxWords = 16;
constexpr int kDSCMaxArgs = 14;
constexpr int kDSCWordBufferSize = 288;
constexpr int kDSCWordBufferUsed = 256;
constexpr int kDSCLineSize = 256;

struct DSCSplitLine {
    std::int32_t count = 0; // 1 + the arguments; 0 when the line was refused
    std::int32_t shift = 0; // added to argument indexes by DSCGetArg
    const char* words[kDSCMaxWords] = {};
    char wordBuffer[kDSCWordBufferSize] = {};
    char textLine[kDSCLineSize] = {};  // the text after the keyword
    char lastKey[kDSCLineSize] = {};   // the keyword of the last line that was not "%%+"
};

// Mode bits of the splitter.
constexpr int kDSCModeDropParens = 1;
constexpr int kDSCModeDropQuotes = 2;
constexpr int kDSCModeEscapes = 4;
constexpr int kDSCModeTranslate = 8;
constexpr int kDSCModeDefault = 11;

// The splitter's mode is the calling task's own: a task that changes it
// (the resource library indexes a file in mode 8) changes nobody else's
// split.  Each task starts with the default.  DSCSetMode returns the
// previous mode.
int DSCSetMode(int mode);
int DSCGetMode();

// Adds a comment prefix accepted besides "%%" and "%!" (it begins with '%',
// not "%%", and has 2 to 6 characters): 0 when added or already there, -1
// when invalid or all 16 places are taken.  "%VAZ" is there from the start.
int DSCAddPrefix(const char* prefix);

// Splits one line (ended by its first CR, or by an LF before that); the
// keyword, or null when the line is no comment of interest or has none.
const char* DSCBufSplit(DSCSplitLine* record, const char* line, int length);
const char* DSCStrSplit(DSCSplitLine* record, const char* text);
// The same with the mode given by the caller.
const char* DSCBufSplitMode(DSCSplitLine* record, const char* line, int length, int mode);

const char* DSCGetKeyword(const DSCSplitLine* record);
int DSCArgCount(const DSCSplitLine* record);
const char* DSCGetArg(const DSCSplitLine* record, int i);
int DSCArgShift(DSCSplitLine* record, int n);
const char* DSCGetTextLine(const DSCSplitLine* record);
const char* DSCGetLastKey(const DSCSplitLine* record);

// "format-type" of a kind, in a buffer of the calling task; the flag
// string of its format.
const char* JobTypeString(std::int32_t kind);
const char* fmtDirString(std::int32_t kind);
