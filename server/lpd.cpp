// The commands of one LPD connection: a job received, a queue listed, jobs
// removed, or a framed connection begun.
#include "server/lpd.h"

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/lpdState.h"

namespace {

// Splits at runs of spaces and tabs, so no word is ever empty: " lp  12 " gives "lp" and "12", and
// a blank line gives an empty vector, which callers must check before they use the first word.
std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t')
            ++j;
        // i and j are equal here only when trailing blanks ran to the end of the line.
        if (j > i)
            out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

} // namespace

using namespace lpd;

// Each round reads one command byte and then the rest of its line. Only the two commands that do
// nothing lead to another round; every other path returns, so a connection that ends at the
// command byte has no jobs in its result.
LpdConnectionResult lpdServeConnection(LpdLink& link, const std::function<void(LpdJobNode*)>& taken)
{
    Reader r(link);
    LpdConnectionResult result;
    for (;;) {
        int cmd = r.byte();
        if (cmd < 0)
            return result;
        std::string line;
        if (!r.line(kLpdCommandMax, &line)) {
            // Too long, cut short or silent: nothing of it is taken as a command.
            r.send(0xFF);
            return result;
        }
        std::vector<std::string> w = words(line);
        std::string queueName = w.empty() ? "" : w[0];
        int queue = tcpQueueNumber(queueName.c_str());
        switch (cmd) {
        case kLpdReceiveJob: {
            if (queue < 0 || w.empty()) {
                r.send(0xFF);
                return result;
            }
            r.send(0);
            const std::function<void(LpdJobNode*)> gather = [&result](LpdJobNode* node) { result.jobs.push_back(node); };
            if (std::string why; !receiveJob(r, queueName, taken ? taken : gather, &why)) {
                r.send(0xFF);
                if (!why.empty())
                    r.send(why);
            }
            return result;
        }
        case kLpdSendQueueShort:
        case kLpdSendQueueLong:
            // The operands start after the queue name; with no words the range starts at begin(),
            // as stepping past it would be undefined. A negative queue number is passed on here,
            // while a receive command refuses it.
            sendQueueState(r, queue, std::vector<std::string>(w.begin() + (w.empty() ? 0 : 1), w.end()));
            return result;
        case kLpdRemoveJobs:
            removeJobs(r, queue, std::vector<std::string>(w.begin() + (w.empty() ? 0 : 1), w.end()), link.local());
            return result;
        case kLpdFramedJob: {
            unsigned char h[kSegmentHeaderSize];
            if (!r.full(h, kSegmentHeaderSize)) {
                framedEnds(line, "its first segment header did not come whole");
                return result;
            }
            // The length is big-endian: 00 00 10 00 gives 4096. Each byte is widened before its
            // shift so that a high first byte cannot overflow a signed int.
            std::uint32_t len = (std::uint32_t(h[0]) << 24) | (std::uint32_t(h[1]) << 16) | (std::uint32_t(h[2]) << 8) | h[3];
            // firstLength is signed, so a larger value would turn negative in the cast below.
            if (len > INT32_MAX) {
                framedEnds(line, "a segment header names " + std::to_string(len) + " bytes");
                return result;
            }
            result.framed = true;
            result.keepOpen = true;
            result.firstLength = std::int32_t(len);
            result.lastFlag = h[7] & 1;
            // The node goes into the result even when `taken` is given, and the caller owns it.
            // Its queue name is the whole line, blanks included, not just the first word.
            auto* node = new LpdJobNode;
            node->queueName = line;
            result.jobs.push_back(node);
            return result;
        }
        case 0:
        case kLpdPrintWaitingJobs:
            break; // nothing to do: the next command
        default:
            r.send(0xFF);
            return result;
        }
    }
}
