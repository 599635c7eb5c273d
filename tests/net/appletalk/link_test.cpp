// The EtherTalk link: the node address probed for at open, AARP answers,
// the mapping table and lookups.
#include "stackFixture.h"

#include <filesystem>
#include <set>
#include <sstream>

namespace linkTest {
namespace {

using AtalkLinkTest = AtalkStackTest;

// Watches the AARP frames the stack sends while it opens its port and while it resolves addresses.
// During the open, openPort hands each outgoing frame and its tick to a callback, which notes the
// probes and can answer one while the open is still running. After the open the tests inject
// frames with send, collect output with sent and move time with tick. Lookups are started either
// by a datagram write or by calling aarp_lookup directly inside underStack.
struct Probe {
    int tick;
    unsigned net, node;
};

TEST_F(AtalkLinkTest, TheOpenProbesTenTimesTwentyTicksApartForOneStartUpAddress)
{
    std::string pcap = segment_.path() + ".pcap";
    // Has to come before the open, since the probes go out during it.
    ASSERT_TRUE(sim::etherSetPcap(pcap));
    std::vector<Probe> probes;
    ASSERT_EQ(openPort([&](const Bytes& f, int t) {
                  Seen s = readFrame(f);
                  if (s.aarp && s.function == 3)
                      probes.push_back({t, s.aarpNet, s.aarpNode});
              }),
              0);
    ASSERT_EQ(probes.size(), 10u);
    for (std::size_t i = 0; i < probes.size(); ++i) {
        EXPECT_EQ(probes[i].net, probes[0].net);
        EXPECT_EQ(probes[i].node, probes[0].node);
        if (i > 0) {
            // The first probe has no predecessor to measure from.
            EXPECT_EQ(probes[i].tick - probes[i - 1].tick, 20);
        }
    }
    EXPECT_GE(probes[0].net, 0xFF00u);
    EXPECT_LE(probes[0].net, 0xFFFEu);
    EXPECT_GE(probes[0].node, 1u);
    // Node 0 is no node address, 254 is reserved on EtherTalk and 255 is the broadcast.
    EXPECT_LE(probes[0].node, 253u);
    AtalkRequest info = request(kAtNetInfo);
    EXPECT_EQ(info.net, probes[0].net);
    EXPECT_EQ(info.node, probes[0].node);

    // The wire as tshark reads it: AARP probes to the AppleTalk broadcast.
    sim::etherSetPcap("");
    std::string got;
    {
        HostWait w;
        got = tsharkFields(pcap, "-e eth.dst -e aarp.opcode -e frame.len", "aarp");
    }
    std::filesystem::remove(pcap);
    std::istringstream lines(got);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        // An AARP frame here is 14 bytes of Ethernet header, 8 of LLC and SNAP and 28 of AARP, 50
        // in all, so 60 shows the padding to the Ethernet minimum.
        EXPECT_EQ(line, "09:00:07:ff:ff:ff\t3\t60");
        ++n;
    }
    EXPECT_EQ(n, 10) << got;
}

TEST_F(AtalkLinkTest, ADefendedAddressMovesTheProbesToTheNextNode)
{
    std::vector<Probe> probes;
    bool defended = false;
    ASSERT_EQ(openPort([&](const Bytes& f, int t) {
                  Seen s = readFrame(f);
                  if (!s.aarp || s.function != 3)
                      return;
                  probes.push_back({t, s.aarpNet, s.aarpNode});
                  // Only the first probe is answered; the next address must be left free for the
                  // open to succeed.
                  if (!defended) {
                      defended = true;
                      // An AARP response that claims the probed address for peerMac_.
                      send(aarpFrame(ownMac_, 2, peerMac_, s.aarpNet, s.aarpNode, ownMac_, s.aarpNet,
                                     s.aarpNode));
                  }
              }),
              0);
    ASSERT_GE(probes.size(), 11u);
    // Ends as the index of the first probe for another node.
    std::size_t moved = 1;
    while (moved < probes.size() && probes[moved].node == probes[0].node)
        ++moved;
    // Allows one further probe of the old address that was already on its way.
    EXPECT_LE(moved, 2u) << "probing stops at the answer";
    // The count starts afresh: the new address gets its full ten probes.
    ASSERT_EQ(probes.size() - moved, 10u);
    // Node 100 moves to 101, but 253 wraps to 1, as 254 may not be used.
    unsigned next = probes[0].node + 1 >= 254 ? 1 : probes[0].node + 1;
    EXPECT_EQ(probes[moved].node, next);
    EXPECT_EQ(probes[moved].net, probes[0].net);
    EXPECT_EQ(request(kAtNetInfo).node, next);
}

TEST_F(AtalkLinkTest, ProbesAndRequestsForTheTakenAddressAreAnswered)
{
    ASSERT_EQ(openQuietly(), 0);
    AtalkRequest me = request(kAtNetInfo);
    struct Case {
        int function;
        unsigned node; // asked about
        bool answered;
    } cases[] = {
        {3, me.node, true}, {1, me.node, true}, {1, me.node == 9 ? 10u : 9u, false}, {3, me.node == 9 ? 10u : 9u, false},
    };
    for (const Case& c : cases) {
        send(aarpFrame(kAtBroadcast, c.function, peerMac_, me.net, 200, MacAddress{}, me.net, c.node));
        std::vector<Bytes> got = sent();
        if (!c.answered) {
            EXPECT_TRUE(got.empty()) << c.function;
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << c.function;
        Seen s = readFrame(got[0]);
        EXPECT_TRUE(s.aarp);
        EXPECT_EQ(s.function, 2);
        EXPECT_EQ(s.dst, peerMac_);
        EXPECT_EQ(s.aarpNode, 200u) << "to the asker's address";
        // AARP starts at byte 22, after the Ethernet, LLC and SNAP headers. Its source protocol
        // address fills bytes 14 to 17, the node last, hence byte 39 of the frame.
        EXPECT_EQ(got[0][22 + 17], me.node) << "the defended address as the source";
    }
}

TEST_F(AtalkLinkTest, ALookupForANodeThatNeverAnswersGivesUpAfterFourRequests)
{
    ASSERT_EQ(openQuietly(), 0);
    AtalkRequest me = request(kAtNetInfo);
    AtalkRequest open;
    open.localSocket = 40;
    ASSERT_EQ(AtalkSyncReq(&open, kAtDdpOpen), 0);
    unsigned char data[4] = {1, 2, 3, 4};
    AtalkRequest write;
    write.net = me.net;
    write.node = 77;
    write.socket = 9;
    write.localSocket = 40;
    write.type = 9;
    write.data = data;
    write.length = 4;
    EXPECT_EQ(AtalkSyncReq(&write, kAtDdpWrite), 0) << "not sent, but not an error";

    // A lookup of the stack's interface too, to see it end.
    static int result;
    // Static because the completion is a plain function pointer and its lambda can capture
    // nothing; 1 stands until the completion runs.
    result = 1;
    AtalkRequest lookup;
    lookup.net = me.net;
    lookup.node = 78;
    lookup.param1 = 1;
    // The number of requests to send before giving up, counted below.
    lookup.param2 = 4;
    lookup.completion = [](AtalkRequest* b) { result = b->result; };
    underStack([&] { aarp_lookup(&lookup); });

    int requests77 = 0, requests78 = 0;
    // Output is read before each tick, so requests sent by the calls themselves count. Eight
    // periods also leave time for a fifth request to show.
    for (int period = 0; period < 8; ++period) {
        for (const Bytes& f : sent()) {
            Seen s = readFrame(f);
            EXPECT_TRUE(s.aarp) << "no datagram goes out unmapped";
            if (s.aarp && s.function == 1) {
                requests77 += s.aarpNode == 77;
                requests78 += s.aarpNode == 78;
            }
        }
        tick(51);
    }
    EXPECT_EQ(requests77, 4);
    EXPECT_EQ(requests78, 4);
    EXPECT_EQ(result, kAtAarpGaveUp);
}

TEST_F(AtalkLinkTest, ALookupBeyondTheNinthPendingEndsAtOnce)
{
    ASSERT_EQ(openQuietly(), 0);
    AtalkRequest me = request(kAtNetInfo);
    AtalkRequest lookups[10];
    underStack([&] {
        for (int i = 0; i < 10; ++i) {
            lookups[i].net = me.net;
            lookups[i].node = static_cast<std::uint8_t>(100 + i);
            // Set by hand, as these calls do not go through AtalkReq; a block still at 1 is
            // pending.
            lookups[i].result = 1;
            aarp_lookup(&lookups[i]);
        }
    });
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(lookups[i].result, 1) << i;
    // Nine lookups can be pending; the tenth gets its error within the call, with no time passing.
    EXPECT_EQ(lookups[9].result, kAtAarpGaveUp);
    // An answer completes the one it maps.
    send(aarpFrame(ownMac_, 2, peerMac_, me.net, 104, ownMac_, me.net, me.node));
    // The answered lookup is checked only after a period has run.
    tick(51);
    EXPECT_EQ(lookups[4].result, 0);
    EXPECT_EQ(lookups[4].hw[5], peerMac_[5]);
    // Lets the other eight run out. The blocks are locals that the stack still writes to while
    // they are pending, so none may outlive the test. Each ends at 0 or at a negative error.
    tick(51 * 5);
    for (int i = 0; i < 9; ++i)
        EXPECT_LE(lookups[i].result, 0) << i;
}

} // namespace
} // namespace linkTest
