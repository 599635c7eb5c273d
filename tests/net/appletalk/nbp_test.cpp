// Names against a peer: registration and its probes, names the peer
// already holds, the controller answering lookups (wildcards, several
// replies) and its own lookups.
#include "sessionFixture.h"

namespace nbpTest {
namespace {

using NbpTest = AtalkSessionTest;

// Runs name registration and lookup against a peer that stays silent, answers or asks. Each Name
// holds an entry and the request that registers it. A pending request has result 1; time passes
// through periods, and nbpSent returns the decoded packets sent since the last call. Replies are
// built by hand from a function-and-count byte, the id taken from the stack's own packet and the
// tuples. NbpAnswerTest turns the roles round: names are registered first, then the peer looks
// them up.
struct Name {
    NbpEntry entry;
    AtalkRequest block;
    Name(const std::string& object, const std::string& type, std::uint8_t socket = 130)
    {
        Bytes e = pascal(object);
        Bytes t = pascal(type);
        e.insert(e.end(), t.begin(), t.end());
        e.push_back(1);
        e.push_back('*');
        std::copy(e.begin(), e.end(), entry.entity);
        entry.socket = socket;
        // Points into this same object, so a Name must not be copied or moved while its request or
        // its registration is in use.
        block.data = reinterpret_cast<unsigned char*>(&entry);
        block.param1 = 2;
        // Five lookups before the name counts as free.
        block.param2 = 5;
    }
};

Bytes entity(const std::string& object, const std::string& type, const std::string& zone)
{
    Bytes e = pascal(object);
    for (const std::string* s : {&type, &zone}) {
        Bytes p = pascal(*s);
        e.insert(e.end(), p.begin(), p.end());
    }
    // Fills up with zeros to the full entity size, whatever the length of the names.
    e.resize(kNbpEntityMax);
    return e;
}

TEST_F(NbpTest, ANameRegistersAfterFiveUnansweredLookupsFourPeriodsApart)
{
    Name name("ZTE_Direct", "LaserWriter");
    AtalkReq(&name.block, kAtNbpRegister, nullptr);
    std::vector<int> at;
    for (int p = 0; p <= 20 && name.block.result == 1; ++p) {
        // Packets are read before time moves on, so the lookup sent by the call itself is noted at
        // period 0.
        for (const NbpSeen& n : nbpSent()) {
            at.push_back(p);
            EXPECT_EQ(n.function, 2u) << "no router: a lookup broadcast";
            EXPECT_EQ(n.h.dstNode, 255);
            ASSERT_EQ(n.tuples.size(), 1u);
            EXPECT_EQ(text(n.tuples[0].object), "ZTE_Direct");
            EXPECT_EQ(text(n.tuples[0].type), "LaserWriter");
            EXPECT_EQ(n.tuples[0].socket, 2);
        }
        periods(1);
    }
    // The last lookup gets its full wait as well; the loop allows up to period 20 for the end.
    EXPECT_EQ(at, (std::vector<int>{0, 4, 8, 12, 16}));
    EXPECT_EQ(name.block.result, 0);
    EXPECT_EQ(name.entry.enumerator, 1);
    EXPECT_EQ(name.entry.node, me_.node);

    // Registered: the same name again fails at once, without a packet.
    Name again("ztE_DIRECT", "laserwriter");
    EXPECT_EQ(AtalkSyncReq(&again.block, kAtNbpRegister), kAtNameInUse);
    EXPECT_TRUE(nbpSent().empty());
}

TEST_F(NbpTest, ANameThePeerAnswersIsInUse)
{
    Name name("ZTE_Direct", "LaserWriter");
    AtalkReq(&name.block, kAtNbpRegister, nullptr);
    auto out = nbpSent();
    ASSERT_EQ(out.size(), 1u);
    // The high half of the first byte is the function, 3 for a reply, and the low half the number
    // of tuples. The id must be that of the lookup.
    Bytes reply = {0x31, static_cast<unsigned char>(out[0].id)};
    Bytes t = nbpTuple(me_.net, kPeerNode, 0x81, 1, "ZTE_Direct", "LaserWriter", "*");
    reply.insert(reply.end(), t.begin(), t.end());
    fromPeer(2, 2, 2, reply);
    // The answer ends the registration at once; no period has to pass.
    EXPECT_EQ(name.block.result, kAtNameInUse);
}

class NbpAnswerTest : public NbpTest {
protected:
    // Registers names without waiting for the probes.
    void registerNow(Name& n)
    {
        AtalkReq(&n.block, kAtNbpRegister, nullptr);
        // Covers five lookups four periods apart.
        periods(20);
        ASSERT_EQ(n.block.result, 0);
        // Throws away the registration's own lookups, which would otherwise turn up among the
        // replies.
        sent();
    }
    std::vector<NbpSeen> lookup(const std::string& object, const std::string& type, const std::string& zone)
    {
        Bytes q = {0x21, 42};
        // The tuple of a lookup carries the address the reply should go to: here the peer's socket
        // 0x85.
        Bytes t = nbpTuple(me_.net, kPeerNode, 0x85, 0, object, type, zone);
        q.insert(q.end(), t.begin(), t.end());
        fromPeer(2, 0x85, 2, q);
        return nbpSent();
    }
};

TEST_F(NbpAnswerTest, LookupsMatchNamesWithWildcards)
{
    Name a("ZTE_Direct", "LaserWriter", 130), b("ZTE_Direct", "ORV-NamedAppQueues", 130),
        c("ZTE_Print", "LaserWriter", 131);
    for (Name* n : {&a, &b, &c})
        registerNow(*n);
    auto all = lookup("=", "=", "*");
    ASSERT_EQ(all.size(), 1u) << "every name in one reply";
    EXPECT_EQ(all[0].function, 3u);
    EXPECT_EQ(all[0].id, 42u);
    EXPECT_EQ(all[0].count, 3u);
    EXPECT_EQ(all[0].h.dstSocket, 0x85);
    for (const NbpTuple& t : all[0].tuples) {
        EXPECT_EQ(t.node, me_.node);
        EXPECT_EQ(text(t.zone), "*");
    }
    // "=" alone matches every name, and \xC5 any run of characters within one: "Z\xC5t" fits
    // ZTE_Direct, registered under two types, and ZTE_Print, so 3. Without a wildcard the whole
    // name must match, so "ZTE" finds none.
    struct Case {
        const char* object;
        const char* type;
        unsigned found;
    } cases[] = {
        {"=", "LaserWriter", 2}, {"zte_direct", "=", 2}, {"ZTE\xC5", "LaserWriter", 2}, {"\xC5Print", "=", 1},
        {"Z\xC5t", "=", 3},      {"ZTE", "=", 0},         {"=", "Laser", 0},
    };
    for (const Case& k : cases) {
        auto got = lookup(k.object, k.type, "*");
        // When nothing matches, no packet is sent at all, rather than a reply with no tuples.
        unsigned n = got.empty() ? 0 : got[0].count;
        EXPECT_EQ(n, k.found) << k.object << ":" << k.type;
    }
    // The controller's own lookup is not answered.
    Bytes q = {0x21, 43};
    // The asker's address in this tuple is the node's own, at the names socket.
    Bytes t = nbpTuple(me_.net, me_.node, 2, 0, "=", "=", "*");
    q.insert(q.end(), t.begin(), t.end());
    fromPeer(2, 2, 2, q);
    EXPECT_TRUE(nbpSent().empty());
}

TEST_F(NbpAnswerTest, ManyNamesGoInSeveralReplies)
{
    // Held by pointer: growing the vector must not move a Name whose request points into it.
    std::vector<std::unique_ptr<Name>> names;
    for (int i = 0; i < 20; ++i) {
        names.push_back(std::make_unique<Name>("P" + std::to_string(i), "LaserWriter"));
        AtalkReq(&names.back()->block, kAtNbpRegister, nullptr);
    }
    periods(20);
    sent();
    auto got = lookup("=", "LaserWriter", "*");
    ASSERT_EQ(got.size(), 2u);
    // The count has only four bits, so 20 names need a second reply.
    EXPECT_EQ(got[0].count, 15u);
    EXPECT_EQ(got[1].count, 5u);

    // Long names: no reply grows past a datagram.
    std::vector<std::unique_ptr<Name>> longNames;
    for (int i = 0; i < 6; ++i) {
        longNames.push_back(std::make_unique<Name>(std::string(30, 'A' + i), std::string(32, 'T')));
        AtalkReq(&longNames.back()->block, kAtNbpRegister, nullptr);
    }
    periods(20);
    sent();
    got = lookup("=", std::string(32, 'T'), "*");
    unsigned total = 0;
    for (const NbpSeen& n : got) {
        total += n.count;
        // The DDP length includes its 13-byte header.
        EXPECT_LE(n.h.length - 13, kAtMaxData);
    }
    EXPECT_EQ(total, 6u);
}

TEST_F(NbpTest, LookupsCollectDistinctTuplesAndGiveUp)
{
    Bytes e = entity("=", "LaserWriter", "*");
    unsigned char buffer[200] = {};
    AtalkRequest look;
    look.entity = e.data();
    look.data = buffer;
    look.length = sizeof buffer;
    // On entry the number of names wanted, on return the number found.
    look.count = 3;
    look.param1 = 1;
    look.param2 = 3;
    AtalkReq(&look, kAtNbpLookup, nullptr);
    auto out = nbpSent();
    ASSERT_EQ(out.size(), 1u);
    // Function 3 with two tuples, which the loop makes identical.
    Bytes reply = {0x32, static_cast<unsigned char>(out[0].id)};
    for (int i = 0; i < 2; ++i) {
        Bytes t = nbpTuple(me_.net, kPeerNode, 0x81, 1, "Printer", "LaserWriter", "*");
        reply.insert(reply.end(), t.begin(), t.end());
    }
    fromPeer(2, 2, 2, reply);
    EXPECT_EQ(look.count, 1) << "the same tuple twice counts once";
    periods(6);
    // Fewer names than wanted is still a success once the tries are used up; only finding none is
    // an error.
    EXPECT_EQ(look.result, 0);
    EXPECT_EQ(look.count, 1);

    AtalkRequest none = look;
    // The copied block holds the 1 found by the first lookup, so the number wanted is set again.
    none.count = 3;
    AtalkReq(&none, kAtNbpLookup, nullptr);
    int sends = static_cast<int>(nbpSent().size());
    for (int p = 0; p < 6; ++p) {
        periods(1);
        sends += static_cast<int>(nbpSent().size());
    }
    EXPECT_EQ(sends, 3);
    EXPECT_EQ(none.result, kAtNameNotFound);

    // A buffer too small for the next tuple.
    AtalkRequest small = look;
    // One tuple here takes 27 bytes: 5 for address and enumerator, 8 for "Printer", 12 for
    // "LaserWriter" and 2 for "*". Not even the first fits into 20.
    small.length = 20;
    small.count = 3;
    AtalkReq(&small, kAtNbpLookup, nullptr);
    out = nbpSent();
    ASSERT_EQ(out.size(), 1u);
    // The same reply serves again, but only with the new lookup's id.
    reply[1] = static_cast<unsigned char>(out[0].id);
    fromPeer(2, 2, 2, reply);
    EXPECT_EQ(small.result, kAtLookupFull);
}

} // namespace
} // namespace nbpTest
