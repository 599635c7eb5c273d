// The parallel port's transfer filter: cuts a byte stream into jobs at the
// end-of-file byte 0x04 and at the universal exit sequence, drops the
// flow-control bytes, and, after 0x01 'M' at the start of a job, removes
// the Tagged Binary Communications Protocol's quoting (0x01 and a letter
// stand for a control byte).
#pragma once

#include <cstdint>

struct TransferInfo {
    bool endOfFile = false; // the last call found the job's end
    int state = 2;          // 0 quoting on, 1 after 0x01 quoted, 2 start, 3 after 0x01 at start,
                            // 4 matching the exit sequence, 6 after a bad quote
    int match[9] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
    int matchCount = 0;
    int replayIndex = -1;
    bool quoting = false;
    int unused = 0;
    int held = 0;
    bool byteHeld = false;
};

// ESC % - 1 2 3 4 5 X
extern const std::uint8_t UELSequence[9];

void TBCPReset(TransferInfo& info);

// Filters in[0, n) into out (at least n bytes plus the exit sequence's
// length): the input bytes consumed up to and including the job's end, or
// -1 when the input ran out first.  *outLength gets the bytes written.
int filterTBCP(TransferInfo& info, const std::uint8_t* in, int n, std::uint8_t* out, int* outLength);

// The plain form: drops 0x03, 0x11, 0x13 and 0x14 and ends at 0x04.
int TransferNormal(TransferInfo& info, const std::uint8_t* in, int n, std::uint8_t* out, int* outLength);
