// The AppleTalk zone at the panel with a router on the segment: the router
// announces itself by RTMP, answers the controller's address lookups and
// its request for the zones of this network; the menu lists those zones,
// opens on the one set, and the choice is kept.
#include <cstring>

#include "board/sysClk.h"
#include "board/sysLib.h"
#include "net/appletalk/sessionFixture.h"
#include "panel/networkSetup.h"
#include "panel/setupLib.h"
#include "setupFixture.h"

namespace zoneSetupTest {
namespace {

constexpr unsigned kRouterNode = 50;
constexpr unsigned kZipSocket = 6;
constexpr int kZipGetLocalZones = 9;

class ZoneSetupTest : public SetupTest {
protected:
    static constexpr const char* kOwnMac = "0040bc000001";
    static constexpr const char* kRouterMac = "0040bc000002";

    void SetUp() override
    {
        SetupTest::SetUp();
        // The board as the boot leaves it; the panel powers up with it.
        sim::boardReset();
        sysBoardReset();
        sysClkReset();
        boardSetMemBanks(16, 16);
        init_mem_size();
        sysHwInit();
        sim::panelPortReset();
        PMInit();

        ASSERT_TRUE(router_.ok()) << router_.error();
        testing::internal::CaptureStdout();
        atalkStackStart(kOwnMac, segment_.path());
        ASSERT_EQ(atalkOpenPort([] {}), 0);
        AtalkRequest info;
        ASSERT_EQ(AtalkSyncReq(&info, kAtNetInfo), 0);
        net_ = info.net;
        node_ = info.node;
        // The router's routing data: this network, the router on it.
        Bytes rtmp;
        put16(rtmp, net_);
        rtmp.push_back(8);
        rtmp.push_back(kRouterNode);
        put16(rtmp, net_);
        rtmp.push_back(0x80);
        put16(rtmp, net_);
        rtmp.push_back(0x82);
        send(ddpFrame(kAtBroadcast, routerMac_, {0, 255, 1}, {net_, kRouterNode, 1}, 1, rtmp));
        ASSERT_EQ(AtalkSyncReq(&info, kAtNetInfo), 0);
        ASSERT_EQ(info.routerNode, kRouterNode);
        testing::internal::GetCapturedStdout();
    }
    void TearDown() override
    {
        atalkReset();
        sim::boardReset();
        sim::etherSetSegment("");
        SetupTest::TearDown();
    }

    void send(const Bytes& frame)
    {
        router_.send(frame);
        HostWait w;
        EXPECT_TRUE(sim::etherChipWaitIdle(TestStation::kGuardMs));
    }

    // The router answers what the controller sent it: the lookup of its
    // address, and the zones of this network in one response.
    void serve()
    {
        std::vector<Bytes> frames;
        {
            HostWait w;
            while (auto f = router_.receive(0))
                frames.push_back(*f);
        }
        for (const Bytes& f : frames) {
            Seen s = readFrame(f);
            if (s.aarp && s.function == 1 && s.aarpNet == net_ && s.aarpNode == kRouterNode) {
                send(aarpFrame(ownMac_, 2, routerMac_, net_, kRouterNode, ownMac_, net_, node_));
                continue;
            }
            auto atp = readAtp(f);
            if (!atp || atp->h.dstSocket != kZipSocket || atp->function() != 0x40 ||
                atp->user[0] != kZipGetLocalZones)
                continue;
            ++zoneRequests_;
            Bytes names;
            for (const std::string& z : zones_) {
                Bytes p = pascal(z);
                names.insert(names.end(), p.begin(), p.end());
            }
            User user = {1, 0, 0, static_cast<unsigned char>(zones_.size())};
            send(ddpFrame(ownMac_, routerMac_, {net_, node_, atp->h.srcSocket}, {net_, kRouterNode, kZipSocket}, 3,
                          atpPacket(0x90, 0, atp->tid, user, names)));
        }
    }
    // The network area on a task of its own, the AppleTalk clock running
    // and the router serving with every tick.
    Dialogue networkArea()
    {
        return Dialogue([] { doNetworkSetupStuff(1); },
                        [this] {
                            intRun([] { tessanClockPtr(); });
                            serve();
                        });
    }
    static bool shows(const std::string& line, const std::string& zone) { return line.rfind(zone, 0) == 0; }

    TempSegment segment_;
    TestStation router_{segment_.path(), kRouterMac};
    MacAddress routerMac_ = macOf(kRouterMac);
    MacAddress ownMac_ = macOf(kOwnMac);
    unsigned net_ = 0, node_ = 0;
    std::vector<std::string> zones_ = {"Lab", "Home", "Shop"};
    int zoneRequests_ = 0;
};

TEST_F(ZoneSetupTest, TheMenuListsTheRoutersZonesAndKeepsTheOneChosen)
{
    dictWrite(SYSDICT, "APPLETALK_ZONE", "Home");
    Dialogue d = networkArea();
    ASSERT_TRUE(d.keys({5})); // AppleTalk on
    ASSERT_TRUE(d.waiting());
    EXPECT_EQ(zoneRequests_, 1);
    EXPECT_EQ(panelView().line1, shown(44));
    EXPECT_TRUE(shows(panelView().line2, "Home")) << "opens on the zone set: " << panelView().line2;
    ASSERT_TRUE(d.keys({4}));
    ASSERT_TRUE(d.waiting());
    EXPECT_TRUE(shows(panelView().line2, "Shop")) << panelView().line2;
    ASSERT_TRUE(d.keys({4}));
    ASSERT_TRUE(d.waiting());
    EXPECT_TRUE(shows(panelView().line2, "Lab")) << "after the last the first: " << panelView().line2;
    ASSERT_TRUE(d.keys({3, 5})); // back to "Shop", chosen
    ASSERT_TRUE(d.keys({6}));       // back at the NetWare step ends the area
    ASSERT_TRUE(d.finished());
    EXPECT_EQ(value("APPLETALK_ZONE"), "Shop");
    EXPECT_EQ(setupGetResetFlag(), 1) << "another zone takes effect at the restart";
}

TEST_F(ZoneSetupTest, WithoutAZoneSetTheFirstIsWrittenAtOnce)
{
    Dialogue d = networkArea();
    ASSERT_TRUE(d.keys({5}));
    ASSERT_TRUE(d.waiting());
    EXPECT_TRUE(shows(panelView().line2, "Lab")) << panelView().line2;
    EXPECT_EQ(value("APPLETALK_ZONE"), "Lab") << "written before the choice";
    ASSERT_TRUE(d.keys({5, 6}));
    ASSERT_TRUE(d.finished());
    EXPECT_EQ(value("APPLETALK_ZONE"), "Lab");
    EXPECT_EQ(setupGetResetFlag(), 0) << "the zone shown first was chosen";
}

TEST_F(ZoneSetupTest, BackAtTheZonesKeepsTheZoneAndEndsTheArea)
{
    dictWrite(SYSDICT, "APPLETALK_ZONE", "Shop");
    Dialogue d = networkArea();
    ASSERT_TRUE(d.keys({5}));
    ASSERT_TRUE(d.waiting());
    EXPECT_TRUE(shows(panelView().line2, "Shop")) << panelView().line2;
    ASSERT_TRUE(d.keys({3, 6}));
    ASSERT_TRUE(d.finished());
    EXPECT_EQ(value("APPLETALK_ZONE"), "Shop");
    EXPECT_EQ(setupGetResetFlag(), 0);
}

} // namespace
} // namespace zoneSetupTest
