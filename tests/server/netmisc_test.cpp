// Consumer choice from a job's first block.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server/netmisc.h"

namespace netmiscTest {
namespace {

// A service header: the magic, four bytes, the code and 28 more bytes.
std::string header(const char* code)
{
    std::string h = std::string(kServiceMagic) + "abcd" + code;
    h.append(28, 'x');
    return h;
}

struct Case {
    const char* what;
    std::string block;
    int queue;
    int type;
    int skip;
};

TEST(ConsumerChoice, FirstBlockPicksTheConsumer)
{
    const std::string ps = "%!PS-Adobe-3.0\n%%Title: (x)\n";
    std::string lead(100, ' ');
    lead.replace(0, ps.size(), ps);
    const Case cases[] = {
        {"query server at 0", header("RQMM") + "<MORVOQUERY>", 0, ConsumerQueueManager, 50},
        {"query server at 0 on a queue", header("RQMM") + "1234567890", 2, ConsumerQueueManager, 50},
        {"update at 0", header("UPDT") + "tar...", 0, ConsumerUpdate, 50},
        {"unknown service", header("ABCD") + "1234567890", 0, ConsumerUnknown, 50},
        {"status request", "%!ORV-PAPSTATUS", 0, ConsumerStatus, 0},
        {"status request on a queue", "%!ORV-PAPSTATUS and more", 2, ConsumerStatus, 0},
        {"query header at 100, direct", lead + header("RQMM") + "data", 0, ConsumerInterpreter, 150},
        {"query header at 100, print queue", lead + header("RQMM") + "data", 1, ConsumerSpooler, 150},
        {"query header at 100, hold queue", lead + header("RQMM") + "data", 2, ConsumerSpooler, 150},
        // An update header inside a print job is no update.
        {"update header at 100, direct", lead + header("UPDT") + "data", 0, ConsumerInterpreter, 150},
        {"update header at 100, queue", lead + header("UPDT") + "data", 1, ConsumerSpooler, 150},
        {"plain job, direct", ps, 0, ConsumerInterpreter, 0},
        {"plain job, queue", ps, 1, ConsumerSpooler, 0},
        {"two headers: the first counts", header("RQMM") + header("UPDT"), 0, ConsumerQueueManager, 50},
        {"later two headers: the first counts", lead + header("UPDT") + header("UPDT"), 0, ConsumerInterpreter, 150},
        // A header that the block cuts refuses the job.
        {"cut header at 0", header("RQMM").substr(0, 49), 0, ConsumerUnknown, 0},
        {"cut header at 100", lead + header("RQMM").substr(0, 49), 1, ConsumerUnknown, 0},
        {"magic alone", kServiceMagic, 0, ConsumerUnknown, 0},
        {"empty block", "", 1, ConsumerSpooler, 0},
    };
    for (const Case& c : cases) {
        std::int32_t skip = -7;
        EXPECT_EQ(netmisc_parsefortasktype(c.block.data(), int(c.block.size()), c.queue, &skip), c.type) << c.what;
        EXPECT_EQ(skip, c.skip) << c.what;
    }
}

TEST(ConsumerChoice, OnlyTheGivenLengthIsSearched)
{
    std::string block = std::string(20, 'a') + header("UPDT");
    std::int32_t skip = 0;
    // The header lies beyond the length: a plain job.
    EXPECT_EQ(netmisc_parsefortasktype(block.data(), 30, 0, &skip), ConsumerInterpreter);
    EXPECT_EQ(skip, 0);
    // The status request needs its 15 bytes inside the length.
    EXPECT_EQ(netmisc_parsefortasktype(kStatusRequest, 14, 0, &skip), ConsumerInterpreter);
}

} // namespace
} // namespace netmiscTest
