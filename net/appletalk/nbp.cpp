// Names (NBP): the table of names this node registered, registration with
// a check on the network that the name is free, answers to other nodes'
// lookups and lookups of other nodes' names.
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "net/appletalk/atalkPort.h"
#include "net/appletalk/frames.h"
#include "platform/wildcard.h"

namespace {

constexpr std::uint8_t kNbpSocket = 2;
constexpr std::uint8_t kDdpNbp = 2;
constexpr unsigned char kWildRun = 0xC5;
// The tuple count shares a byte with the function and has four bits, so 15 is the most one reply
// can announce.
constexpr int kReplyTuples = 15;
constexpr int kReplyFull = 487;

std::uint8_t next_nbp_id = 0;
std::uint8_t next_nbp_enum = 0;

// A registration or lookup waiting for replies, kept on the port's nbpPending list. link has to
// stay the first member, because list pointers are cast straight to the record.
struct NbpPending {
    QLink link;
    AtalkRequest* req = nullptr;
    // Calls of nbp_timer left until the next send or the end; twice the request's param1.
    std::int32_t countdown = 0;
    int max = 0;
    std::uint8_t id = 0;
    bool registering = false;
    bool due = false;
};

// Steps an 8-bit counter and skips 0 when it wraps: after 255 comes 1.
std::uint8_t nextOf(std::uint8_t& counter)
{
    if (++counter == 0)
        ++counter;
    return counter;
}

unsigned char upper(unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c; }

// Compares two Pascal strings without regard to the case of a to z; the lengths in byte 0 have to
// agree first.
bool sameName(const unsigned char* a, const unsigned char* b)
{
    if (a[0] != b[0])
        return false;
    for (int i = 1; i <= a[0]; ++i)
        if (upper(a[i]) != upper(b[i]))
            return false;
    return true;
}

bool isStar(const unsigned char* zone) { return zone[0] == 1 && zone[1] == '*'; }

// The names come from the entry's entity and the address from its own fields, so the result can be
// compared or sent like a tuple off the wire.
NbpTuple entryTuple(const NbpEntry* e)
{
    NbpTuple t;
    int size = 0;
    nbpEntityParse(e->entity, kNbpEntityMax, &t, &size);
    t.net = e->net;
    t.node = e->node;
    t.socket = e->socket;
    t.enumerator = e->enumerator;
    return t;
}

bool entityOf(const unsigned char* entity, NbpTuple* t)
{
    int size = 0;
    return entity && nbpEntityParse(entity, kNbpEntityMax, t, &size);
}

// Finds a local entry by object and type; the zone is not compared, since nbp_register puts the
// port's zone into each entry.
const NbpEntry* registered(const NbpTuple& t)
{
    for (const NbpEntry* e = ThePORT->nbpNames; e; e = e->next) {
        NbpTuple have = entryTuple(e);
        if (sameName(have.object, t.object) && sameName(have.type, t.type))
            return e;
    }
    return nullptr;
}

// Sends one query for the pending record. With a router known it goes there as a broadcast
// request, and the zone "*" is replaced by the port's zone; without one it is broadcast as a
// lookup to node 255 with the zone "*".
void nbp_send_lookup(NbpPending* p)
{
    AtalkPort* port = ThePORT;
    NbpTuple t;
    const unsigned char* entity = p->registering ? reinterpret_cast<NbpEntry*>(p->req->data)->entity : p->req->entity;
    if (!entityOf(entity, &t))
        return;
    // Replies go to the address inside the tuple, not to the sender of the packet, so it has to be
    // this node's NBP socket.
    t.net = port->net;
    t.node = port->node;
    t.socket = kNbpSocket;
    if (!port->routerNode)
        atalk_makestring(t.zone, "*");
    else if (isStar(t.zone))
        pstrCopy(t.zone, port->zone);
    unsigned char* out = LAPTxBuf + kTxDataOffset;
    out[1] = p->id;
    int length = 2 + nbpTupleBuild(out + 2, t);
    if (port->routerNode) {
        // Function in the high four bits, tuple count in the low: 1 << 4 | 1 is 0x11, and the
        // lookup below gives 0x21.
        out[0] = kNbpBroadcastRequest << 4 | 1;
        tx_ddp(port->routerNet, port->routerNode, kNbpSocket, kNbpSocket, kDdpNbp, false, out, length);
    } else {
        out[0] = kNbpLookup << 4 | 1;
        tx_ddp(0, 255, kNbpSocket, kNbpSocket, kDdpNbp, false, out, length);
    }
}

void pendingFree(NbpPending* p)
{
    dequeue(&p->link);
    delete p;
}

// Ends a registration that no reply has contradicted. The table is searched again because another
// local request may have taken the same name during the wait. The caller's own record is linked
// into the table, so it must stay in place until nbp_remove hands it back.
void nbp_complete_register(AtalkRequest* block)
{
    auto* e = reinterpret_cast<NbpEntry*>(block->data);
    NbpTuple t;
    if (!entityOf(e->entity, &t) || registered(t)) {
        complete(block, kAtNameInUse);
        return;
    }
    e->net = ThePORT->net;
    e->node = ThePORT->node;
    e->enumerator = nextOf(next_nbp_enum);
    e->next = ThePORT->nbpNames;
    ThePORT->nbpNames = e;
    complete(block, 0);
}

// Adds a tuple to a lookup's buffer: false when it does not fit.
bool add_tuple(AtalkRequest* block, const NbpTuple& t)
{
    const unsigned char* p = block->data;
    const unsigned char* end = block->data + block->length;
    int used = 0;
    for (int i = 0; i < block->count; ++i) {
        NbpTuple have;
        const unsigned char* next = nbpTupleParse(p, end, &have);
        if (!next)
            break;
        // Each repeated query brings the same answers again; a tuple with the same address and
        // enumerator is already stored and counts as added.
        if (have.net == t.net && have.node == t.node && have.socket == t.socket && have.enumerator == t.enumerator)
            return true;
        p = next;
    }
    used = static_cast<int>(p - block->data);
    unsigned char tuple[5 + 3 * 33];
    int n = nbpTupleBuild(tuple, t);
    if (used + n > block->length)
        return false;
    std::memcpy(block->data + used, tuple, static_cast<std::size_t>(n));
    ++block->count;
    return true;
}

// Matches a reply to its pending record by id; one for a finished request finds none and is
// dropped. A lookup collects the tuples, while for a registration a single tuple means that the
// name is taken.
void nbp_do_reply(const unsigned char* data, int length)
{
    std::uint8_t id = data[1];
    NbpPending* p = reinterpret_cast<NbpPending*>(ThePORT->nbpPending.next);
    while (p && p->id != id)
        p = reinterpret_cast<NbpPending*>(p->link.next);
    if (!p)
        return;
    AtalkRequest* block = p->req;
    int count = data[0] & 0x0F;
    const unsigned char* q = data + 2;
    const unsigned char* end = data + length;
    for (int i = 0; i < count; ++i) {
        NbpTuple t;
        q = nbpTupleParse(q, end, &t);
        if (!q) {
            ++atalkDrops.badDatagram;
            return;
        }
        if (p->registering) {
            // The record leaves the list before the request completes, so nothing here refers to
            // the request afterwards.
            pendingFree(p);
            complete(block, kAtNameInUse);
            return;
        }
        if (!block->data || !add_tuple(block, t)) {
            pendingFree(p);
            complete(block, kAtLookupFull);
            return;
        }
        if (block->count >= p->max) {
            pendingFree(p);
            complete(block, 0);
            return;
        }
    }
}

void sendReply(const NbpTuple& to, std::uint8_t id, unsigned char* reply, int count, int length)
{
    reply[0] = static_cast<unsigned char>(kNbpLookupReply << 4 | count);
    reply[1] = id;
    tx_ddp(to.net, to.node, to.socket, kNbpSocket, kDdpNbp, false, reply, length);
}

// Answers a lookup with the matching local names, packed into as few replies as the limits below
// allow and sent to the address in the tuple asked.
void nbp_do_lookup(const unsigned char* data, int length)
{
    AtalkPort* port = ThePORT;
    NbpTuple asked;
    if (!nbpTupleParse(data + 2, data + length, &asked)) {
        ++atalkDrops.badDatagram;
        return;
    }
    if (asked.net == port->net && asked.node == port->node)
        return;
    // Only on an extended network with a router does the zone decide; "*" passes there too.
    if ((port->flags & kPortExtended) && port->routerNode && !isStar(asked.zone) && !sameName(asked.zone, port->zone))
        return;
    unsigned char reply[kAtMaxData];
    int count = 0, used = 2;
    for (const NbpEntry* e = port->nbpNames; e; e = e->next) {
        NbpTuple t = entryTuple(e);
        if (!nbp_namematch(asked.object, t.object) || !nbp_namematch(asked.type, t.type))
            continue;
        // The answer gives the port's present address rather than the one stored at registration.
        t.net = port->net;
        t.node = port->node;
        atalk_makestring(t.zone, "*");
        unsigned char tuple[5 + 3 * 33];
        int n = nbpTupleBuild(tuple, t);
        // A reply never grows past a datagram: a tuple that would not fit
        // goes in the next one.
        if (count > 0 && used + n > kAtMaxData) {
            sendReply(asked, data[1], reply, count, used);
            count = 0;
            used = 2;
        }
        std::memcpy(reply + used, tuple, static_cast<std::size_t>(n));
        used += n;
        ++count;
        // With four or more tuples a reply goes out once it reaches kReplyFull bytes or 15 tuples;
        // a sixteenth would spill into the function bits.
        if (count >= 4 && (used >= kReplyFull || count == kReplyTuples)) {
            sendReply(asked, data[1], reply, count, used);
            count = 0;
            used = 2;
        }
    }
    if (count > 0)
        sendReply(asked, data[1], reply, count, used);
}

void rx_nbp(AtalkRequest* read);

void postNbpRead()
{
    AtalkRequest* r = &ThePORT->nbpRead;
    *r = AtalkRequest{};
    r->localSocket = kNbpSocket;
    r->completion = rx_nbp;
    r->result = 1;
    ddp_read(r);
}

// Handles one datagram and posts the read again. A failed read is not posted again, which ends the
// listening. The handlers run first because postNbpRead clears the request that holds the data.
void rx_nbp(AtalkRequest* read)
{
    if (read->result != 0)
        return;
    if (read->type == kDdpNbp && read->length >= 2) {
        int function = read->data[0] >> 4;
        if (function == kNbpLookupReply)
            nbp_do_reply(read->data, read->length);
        else if (function == kNbpLookup)
            nbp_do_lookup(read->data, read->length);
    }
    postNbpRead();
}

// Queues the request and sends its first query at once. param1 sets the gap and param2 the number
// of sends: with 2 and 5, five queries go out four timer calls apart, and the request ends on the
// 20th call.
void startPending(AtalkRequest* block, bool registering, int max)
{
    auto* p = new (std::nothrow) NbpPending;
    if (!p) {
        complete(block, kAtNoMemory);
        return;
    }
    p->req = block;
    p->registering = registering;
    p->countdown = block->param1 * 2;
    p->max = max;
    p->id = nextOf(next_nbp_id);
    // The timer stops at exactly 1, so a 0 would count past it.
    if (block->param2 == 0)
        block->param2 = 1;
    enqueue(&ThePORT->nbpPending, &p->link);
    nbp_send_lookup(p);
}

} // namespace

bool nbp_namematch(const unsigned char* pattern, const unsigned char* name)
{
    if (pattern[0] == 1 && pattern[1] == '=')
        return true;
    // The wildcard byte stands for any run; letters match either case.
    WildcardRules rules;
    rules.run = kWildRun;
    rules.one = -1;
    rules.foldCase = true;
    auto text = [](const unsigned char* s) { return std::string_view(reinterpret_cast<const char*>(s + 1), s[0]); };
    return wildcardFits(text(name), text(pattern), rules);
}

// Starts with an empty table, marks the NBP socket as taken and posts the read that keeps the
// listener going.
void init_nbp()
{
    AtalkPort* port = ThePORT;
    port->nbpNames = nullptr;
    port->nbpPending.next = nullptr;
    next_nbp_id = 0;
    SetFlag(port->sockets, kNbpSocket);
    postNbpRead();
    if (port->nbpRead.result < 0)
        std::printf("FATAL ERROR: nbp_open\n");
    proto_config |= 0x0008;
}

// Takes the caller's NbpEntry in block->data, checks the local table, then asks the network. Any
// reply before the last wait ends makes the name taken; silence leads to nbp_complete_register.
void nbp_register(AtalkRequest* block)
{
    auto* e = reinterpret_cast<NbpEntry*>(block->data);
    NbpTuple t;
    int size = 0;
    if (!e || !nbpEntityParse(e->entity, kNbpEntityMax, &t, &size)) {
        complete(block, kAtNoSuch);
        return;
    }
    // The name is registered in the port's zone.
    int at = 1 + t.object[0] + 1 + t.type[0];
    // The zone follows object and type: lengths 5 and 11 give 1 + 5 + 1 + 11 = 18. Two names of 32
    // put it at 66, and its 33 bytes end at 99.
    std::memcpy(e->entity + at, ThePORT->zone, static_cast<std::size_t>(ThePORT->zone[0] + 1));
    if (registered(t)) {
        complete(block, kAtNameInUse);
        return;
    }
    startPending(block, true, 1);
}

void nbp_lookup(AtalkRequest* block)
{
    NbpTuple t;
    if (!entityOf(block->entity, &t)) {
        complete(block, kAtNoSuch);
        return;
    }
    // count brings in the number of names wanted and from here on counts the names found.
    int max = block->count;
    block->count = 0;
    startPending(block, false, max);
}

void nbp_remove(AtalkRequest* block)
{
    NbpTuple t;
    if (!entityOf(block->entity, &t)) {
        complete(block, kAtNameNotFound);
        return;
    }
    // link points at the pointer that leads to the entry, so the first entry is unlinked like any
    // other.
    for (NbpEntry** link = &ThePORT->nbpNames; *link; link = &(*link)->next) {
        NbpTuple have = entryTuple(*link);
        if (sameName(have.object, t.object) && sameName(have.type, t.type)) {
            NbpEntry* e = *link;
            *link = e->next;
            e->next = nullptr;
            // The record goes back to the caller, who may reuse it from here on.
            block->data = reinterpret_cast<unsigned char*>(e);
            complete(block, 0);
            return;
        }
    }
    complete(block, kAtNameNotFound);
}

bool nbp_cancel(AtalkRequest* block)
{
    for (QLink* l = ThePORT->nbpPending.next; l; l = l->next) {
        auto* p = reinterpret_cast<NbpPending*>(l);
        if (p->req == block) {
            pendingFree(p);
            complete(block, kAtNbpCancelled);
            return true;
        }
    }
    return false;
}

// Marks what has run out, then searches from the list's start for each mark, since completing one
// request may add or remove others.
void nbp_timer()
{
    for (QLink* l = ThePORT->nbpPending.next; l; l = l->next) {
        auto* p = reinterpret_cast<NbpPending*>(l);
        if (--p->countdown <= 0)
            p->due = true;
    }
    for (;;) {
        NbpPending* p = reinterpret_cast<NbpPending*>(ThePORT->nbpPending.next);
        while (p && !p->due)
            p = reinterpret_cast<NbpPending*>(p->link.next);
        if (!p)
            break;
        p->due = false;
        AtalkRequest* block = p->req;
        if (block->param2-- != 1) {
            p->countdown = block->param1 * 2;
            nbp_send_lookup(p);
            continue;
        }
        bool registering = p->registering;
        pendingFree(p);
        if (registering)
            nbp_complete_register(block);
        else
            complete(block, block->count > 0 ? 0 : kAtNameNotFound);
    }
}

// Frees the pending records without completing their requests.
void nbp_reset()
{
    while (QLink* l = ELAP2Tab.nbpPending.next) {
        dequeue(l);
        delete reinterpret_cast<NbpPending*>(l);
    }
    ELAP2Tab.nbpNames = nullptr;
    next_nbp_id = next_nbp_enum = 0;
}
