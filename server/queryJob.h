// Query jobs: a driver asks the printer about itself with a job of query
// comments ("%%?Begin..." a query's code "%%?End...: default").  A spooler
// that receives one answers each query from the device description (PPD),
// the font directory, the resource library and fixed texts, and sends the
// answers on the job's back channel; the job is never stored or printed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/service/bufferLib.h"
#include "server/dsc.h"
#include "server/resLib.h"

class FileStream;
struct SpoolJob;

constexpr int kQueryAnswerSize = 512;
constexpr int kQueryPieceSize = 512;

// Flags of a query job.
constexpr int kQueryNames = 0x01;    // font-list lines as PostScript names
constexpr int kQueryStrings = 0x02;  // font-list lines as PostScript strings
constexpr int kQueryLines = 0x10;    // font-list files a line at a time
constexpr int kQueryPending = 0x20;  // an answer is made: no other until it is sent
constexpr int kQueryReady = 0x40;    // something is ready to be sent
// The open section (from its "%%?Begin" to its "%%?End") has its answer: its
// default is not sent, even when the answer went out with an earlier block.
constexpr int kQueryAnswered = 0x80;

struct QueryReplyFile {
    FileStream* file = nullptr;
    std::string path;
    bool temporary = false;
};

struct QueryJobState {
    int queue = 0;
    int jobNumber = -1;
    int flags = 0;
    int major = -1;
    int minor = -1;
    // The block being scanned: set by the spooler before each
    // queryProcessData (null and 0 at the end of the job).
    char* block = nullptr;
    int count = 0;
    int position = 0;
    BufferPool* pool = nullptr;     // the spooler's pool, for blocks read on
    // The spooler's buffer behind the block; null once the answering has
    // given it back itself (when it read on into the next block).
    char* poolBuffer = nullptr;
    char answer[kQueryAnswerSize] = {};
    int answerLength = 0;
    bool end = false;
    std::vector<QueryReplyFile> replies;
    int fontQueryBits = 0; // 1 "FontDirectory", 2 "filenameforall"
    int fontScan = 0;      // 0 none, 1 scanning, 2 finished, 3 ended by "%%?End"
    DSCSplitLine split;
    std::string libraries[3];
    std::string ppdPath;
    JobResourceList* resources = nullptr;
    MsgQId backChannel = 0;
    std::string joined; // a comment carried over from the last block
    // A font query's names, read as they come, however many, on its line
    // and the "%%+" lines after it: each is answered as it ends.
    bool fontNames = false;     // being read
    bool fontLineEnded = false; // a line of them ended: a "%%+" line may follow
    DSCWordReader fontWords{kDSCModeDefault, true};
    std::string fontName;       // the name being read (as much as a font name holds)
    std::string fontAnswer;     // answered, not yet sent
    bool fontListsRead = false; // the font lists, read at the query's first name
    std::vector<std::string> fontLists;
    // The font-list scan's progress.
    const char* scannedBlock = nullptr;
    int scannedTo = 0;
    int flushes = 0;
    int equals = 0;
    bool bozo = false;
};

// At most this much of a comment is carried from one block into the next.
constexpr int kQueryCarryMax = 256;

// Prepares the state of a new query job from the spooler's job and the
// first block already placed in the state; 0.
int queryStartFile(SpoolJob* job, QueryJobState* state);
// Answers the block in the state until it is used up; with no block, ends
// the job's answers.
void queryProcessData(QueryJobState* state);
