// Received frames into an open AppleTalk port whose upper protocols are at
// work: a PAP server registered and listening, an ATP socket with a
// get-request and a transaction sent from it, an ASP server waiting for a
// session, a name lookup and a transaction of its own pending.  The first input byte is how many timer
// periods pass after the frame (0 to 7, so that retries, arbitrations and
// time-outs run too); the rest is one frame as the driver hands it over.
// The frame's transaction, name and PAP fields are read by plain decoders,
// which are also run over the bytes straight.
#include <cstdint>
#include <cstring>
#include <vector>

#include "atalkFuzzPort.h"
#include "net/appletalk/frames.h"

namespace {

unsigned char status[4 + 256] = {0, 0, 0, 0, 4, 'i', 'd', 'l', 'e'};
unsigned char papEntity[kNbpEntityMax] = {4, 'Z', 'T', 'E', '1', 11, 'L', 'a', 's', 'e', 'r', 'W', 'r', 'i', 't', 'e', 'r', 1, '*'};
unsigned char lookupEntity[kNbpEntityMax] = {1, '=', 1, '=', 1, '*'};
unsigned char getData[16], lookupReply[200], aspStatus[8] = {'r', 'e', 'a', 'd', 'y'};
AtalkRequest server, nextJob, atpSocket, getRequest, lookup, transaction, shared, aspServer, aspSession;
AtpBuffer transactionBuffers[8], sharedBuffers[8];
unsigned char transactionSpace[8][600], sharedSpace[8][600];

void periods(int n)
{
    for (int i = 0; i < n; ++i)
        timer_svc();
}

// A transaction of eight packets to node 9's socket.
void sendTransaction(AtalkRequest& block, AtpBuffer* buffers, unsigned char (*space)[600], std::uint8_t socket,
                     std::uint8_t flags, std::uint8_t from)
{
    block = AtalkRequest{};
    block.net = 0xFF10;
    block.node = 9;
    block.socket = socket;
    block.sendFrom = from;
    block.flags = flags;
    block.param1 = 1;
    block.param2 = 3;
    block.bufferCount = 8;
    for (int i = 0; i < 8; ++i)
        buffers[i] = AtpBuffer{space[i], 600, 0, {}};
    block.buffers = buffers;
    stack_request(&block, kAtAtpRequest, nullptr);
}

// Keeps something pending on each protocol.
void rearm()
{
    if (nextJob.result != 1) {
        nextJob = AtalkRequest{};
        nextJob.serverRef = server.serverRef;
        stack_request(&nextJob, kAtPapGetNextJob, nullptr);
    }
    if (getRequest.result != 1) {
        getRequest = AtalkRequest{};
        getRequest.localSocket = atpSocket.localSocket;
        getRequest.data = getData;
        getRequest.length = sizeof getData;
        stack_request(&getRequest, kAtAtpGetRequest, nullptr);
    }
    if (lookup.result != 1) {
        lookup = AtalkRequest{};
        lookup.entity = lookupEntity;
        lookup.data = lookupReply;
        lookup.length = sizeof lookupReply;
        lookup.count = 4;
        lookup.param1 = 2;
        lookup.param2 = 3;
        stack_request(&lookup, kAtNbpLookup, nullptr);
    }
    // An exactly-once transaction on a socket of its own, and one sent from
    // the ATP socket.
    if (transaction.result != 1)
        sendTransaction(transaction, transactionBuffers, transactionSpace, 0x90, kAtpExactlyOnce, 0);
    if (shared.result != 1)
        sendTransaction(shared, sharedBuffers, sharedSpace, 0x91, 0, atpSocket.localSocket);
    if (aspSession.result != 1) {
        aspSession = AtalkRequest{};
        aspSession.session = aspServer.session;
        stack_request(&aspSession, kAtAspGetSession, nullptr);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::atalkOpenPortLocked();
    init_nbp();
    init_atp();
    init_pap();
    init_asp();
    server.data = status;
    server.quantum = 8;
    server.entity = papEntity;
    stack_request(&server, kAtPapInit, nullptr);
    periods(25);
    if (server.result != 0)
        fuzz::fail("the PAP server did not start");
    stack_request(&atpSocket, kAtAtpOpen, nullptr);
    AtalkRequest sls;
    stack_request(&sls, kAtAtpOpen, nullptr);
    aspServer.localSocket = sls.localSocket;
    aspServer.data = aspStatus;
    aspServer.length = sizeof aspStatus;
    stack_request(&aspServer, kAtAspInit, nullptr);
    rearm();
    semGive(semAtalk);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > 1600)
        return 0;
    // The decoders on their own.
    AtpHeader h;
    atpParse(data + 1, static_cast<int>(size - 1), &h);
    NbpTuple t;
    nbpTupleParse(data + 1, data + size, &t);
    int used = 0;
    nbpEntityParse(data + 1, static_cast<int>(size - 1), &t, &used);
    fuzz::check(used <= static_cast<int>(size - 1), "an entity read past its bytes");

    std::vector<unsigned char> frame(data + 1, data + size);
    semTake(semAtalk, WAIT_FOREVER);
    ThePORT = &ELAP2Tab;
    pkint(frame.data(), static_cast<int>(frame.size()));
    periods(data[0] & 7);
    rearm();
    fuzz::check(ELAP2Tab.zone[0] <= kAtZoneMax, "a zone name over 32 characters");
    semGive(semAtalk);
    return 0;
}
