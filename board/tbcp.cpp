/*
 * Cuts an incoming byte stream into jobs and strips protocol bytes on the way. filterTBCP runs
 * each byte through a state machine kept in TransferInfo, so a quote or an exit sequence may be
 * split between two calls. TBCPReset sets that state up for a new job, and filterTBCP runs it
 * again at each job's end. TransferNormal looks at each byte by itself and shares only the
 * endOfFile flag.
 */
#include "board/tbcp.h"

const std::uint8_t UELSequence[9] = {0x1B, 0x25, 0x2D, 0x31, 0x32, 0x33, 0x34, 0x35, 0x58};

namespace {

constexpr int kQuoted = 0, kAfterQuote = 1, kStart = 2, kStartQuote = 3, kMatching = 4, kBinary = 6;

bool dropped(int c) { return c == 0x03 || c == 0x05 || c == 0x11 || c == 0x13 || c == 0x14 || c == 0x1C; }

// A quoted letter is its control byte with bit 0x40 flipped: 'D' (0x44) gives 0x04 and '[' (0x5B)
// gives 0x1B. 'M' gives -1 here because filterTBCP treats it separately.
int unquote(int c)
{
    switch (c) {
    case 'A': case 'C': case 'D': case 'E': case 'Q': case 'S': case 'T': case '[': case '\\': return c ^ 0x40;
    default: return -1;
    }
}

} // namespace

void TBCPReset(TransferInfo& info)
{
    info.state = kStart;
    for (int& m : info.match)
        m = -1;
    info.matchCount = 0;
    info.replayIndex = -1;
    info.quoting = false;
    info.held = 0;
    info.byteHeld = false;
}

int filterTBCP(TransferInfo& info, const std::uint8_t* in, int n, std::uint8_t* out, int* outLength)
{
    int o = 0;
    info.endOfFile = false;
    // The reset also clears quoting, so the next job must turn the protocol on again with its own
    // 0x01 'M'.
    auto endJob = [&](int consumed) {
        TBCPReset(info);
        info.endOfFile = true;
        *outLength = o;
        return consumed;
    };
    int i = 0;
    while (info.byteHeld || i < n) {
        int c;
        if (info.byteHeld) {
            c = info.held;
            info.byteHeld = false;
        } else {
            c = in[i++];
        }
        // A state that gives the byte back sets again; the state it then meets uses the byte up,
        // so no byte is looked at more than twice.
        for (bool again = true; again;) {
            again = false;
            switch (info.state) {
            case kQuoted:
            case kStart:
            case kBinary:
                if (dropped(c))
                    break;
                if (c == 0x04)
                    return endJob(i);
                if (c == 0x1B) {
                    info.match[0] = c;
                    info.matchCount = 1;
                    info.state = kMatching;
                    break;
                }
                if (c == 0x01 && info.state == kStart) {
                    info.state = kStartQuote;
                    break;
                }
                if (c == 0x01 && info.state == kQuoted) {
                    info.state = kAfterQuote;
                    break;
                }
                out[o++] = std::uint8_t(c);
                break;
            case kStartQuote:
                if (c == 'M') {
                    info.quoting = true;
                    info.state = kQuoted;
                    break;
                }
                // The 0x01 was held back until the next byte was known. It goes out first, and c
                // is then treated as an ordinary byte, which may be 0x04 and end the job.
                out[o++] = 0x01;
                info.state = kStart;
                again = true;
                break;
            case kAfterQuote:
                if (int u = unquote(c); u >= 0) {
                    out[o++] = std::uint8_t(u);
                    info.state = kQuoted;
                } else if (c == 'M') {
                    info.state = kQuoted;
                } else {
                    // Not the protocol after all: the byte is data.
                    info.state = kBinary;
                    again = true;
                }
                break;
            case kMatching:
                // matchCount is both the number of bytes kept and the index of the byte expected
                // next. The kept bytes may come from earlier calls: with eight already matched, a
                // single wrong byte such as 'Y' puts out nine, which is why out needs more room
                // than n.
                if (c == UELSequence[info.matchCount]) {
                    info.match[info.matchCount++] = c;
                    if (info.matchCount == 9)
                        return endJob(i);
                    break;
                }
                // Not the exit sequence: what was kept is data, and the byte
                // that differed is looked at afresh.
                for (int k = 0; k < info.matchCount; ++k)
                    out[o++] = std::uint8_t(info.match[k]);
                for (int& m : info.match)
                    m = -1;
                info.matchCount = 0;
                info.state = info.quoting ? kQuoted : kStart;
                again = true;
                break;
            default:
                info.state = info.quoting ? kQuoted : kStart;
                again = true;
                break;
            }
        }
    }
    *outLength = o;
    return -1;
}

int TransferNormal(TransferInfo& info, const std::uint8_t* in, int n, std::uint8_t* out, int* outLength)
{
    int o = 0;
    info.endOfFile = false;
    for (int i = 0; i < n; ++i) {
        int c = in[i];
        if (c == 0x04) {
            info.endOfFile = true;
            *outLength = o;
            // The count includes the 0x04 itself, so the next job starts at in plus the result:
            // 'a' 'b' 'c' 0x04 'd' returns 4 with three bytes written.
            return i + 1;
        }
        if (c != 0x03 && c != 0x11 && c != 0x13 && c != 0x14)
            out[o++] = std::uint8_t(c);
    }
    *outLength = o;
    return -1;
}
