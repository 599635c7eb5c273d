/*
 * Gives tasks blocking server calls on top of the asynchronous SPX engine: accept a connection,
 * read, write, acknowledge and terminate. Receive ECBs are posted at set-up; the engine fills one
 * and calls the caller's event routine, and the reading calls post it again when its packet is
 * used up. Send ECBs form a pool in which the status field alone says who owns an entry. Accepting
 * uses one static ECB with its own semaphore, while the acknowledge and terminate calls build
 * theirs on the stack and poll for completion.
 */
#include "net/netware/spxfuncs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "net/netware/nwTrace.h"
#include "platform/ios.h"

const char* spxDumpFile = "/scsi0/dump.txt";

namespace {

constexpr int kListenRetries = 3;
constexpr int kWaitStepTicks = 10;

// The header buffer lives in the same heap block as the ECB, so the fragment pointer stays valid
// for as long as the engine can hold a listen.
struct ConnectEcb {
    ECB ecb;
    std::uint8_t connectHeader[kSpxHeaderBytes] = {};
};
ConnectEcb* connectEcb = nullptr; // made on first use

// Puts the completion code back to 1 after a send, over the engine's result byte. The outcome
// survives in status, which is what the pool looks at.
void SentESR(ECB* ecb) { ecb->completionCode = 1; }

// A server ECB: two fragments, the header and a data buffer of dataSize.
ECB* makeEcb(int socket, int dataSize, EcbRoutine routine, const char* noEcb, const char* noHeader, const char* noData)
{
    // Each failed allocation releases what was made before it, so the caller gets a whole ECB or
    // null and nothing to clean up.
    auto* ecb = new (std::nothrow) ECB;
    if (!ecb) {
        traceSpxf(1, "%s", noEcb);
        return nullptr;
    }
    auto* header = new (std::nothrow) std::uint8_t[kSpxHeaderBytes]();
    if (!header) {
        traceSpxf(1, "%s", noHeader);
        delete ecb;
        return nullptr;
    }
    auto* data = new (std::nothrow) std::uint8_t[std::size_t(dataSize)]();
    if (!data) {
        traceSpxf(1, "%s", noData);
        delete[] header;
        delete ecb;
        return nullptr;
    }
    ecb->socket = std::uint16_t(socket);
    std::memcpy(ecb->workspace + 2, myNetwork, 4);
    ecb->completionCode = 1;
    ecb->eventServiceRoutine = routine;
    ecb->fragmentCount = 2;
    ecb->fragment[0] = {header, kSpxHeaderBytes};
    // On a receive ECB this size is the room for data; on a send ECB SPXWrite sets it to each
    // packet's length.
    ecb->fragment[1] = {data, dataSize};
    return ecb;
}

// The data bytes a received packet holds: its IPX length less the
// headers, never more than arrived in the data buffer.
int dataLength(const ECB* ecb)
{
    const auto* h = static_cast<const std::uint8_t*>(ecb->fragment[0].address);
    // Bytes 2 and 3 of the IPX header count the headers too: 142 there and 142 received, less 42
    // of headers, leaves 100 data bytes. The smaller count wins, so a length field larger than
    // what arrived is not believed.
    int n = std::min(int(ipxGet16(h + 2)), int(ecb->receivedLength)) - kSpxHeaderBytes;
    // A count shorter than the headers goes negative and becomes 0.
    return std::clamp(n, 0, std::max(0, int(ecb->fragment[1].size)));
}

// Status 1 marks an ECB claimed by a writer and kSpxStatusSending one held by the engine. Any
// other value is free, including the negative result of a failed send, so failures do not drain
// the pool.
bool sendEcbFree(const ECB* e) { return e->status != 1 && e->status != kSpxStatusSending; }

bool connectionAlive(std::uint16_t connId)
{
    SpxConnectionStatus st;
    return SPXGetConnectionStatus(connId, &st) == 0;
}

void noteGivenUp()
{
    int fd = ios::open(spxDumpFile, ios::WRONLY | ios::CREAT | ios::APPEND);
    if (fd < 0)
        return;
    static const char kNote[] = "retry exhausted ...\n";
    ios::write(fd, kNote, int(sizeof kNote - 1));
    ios::close(fd);
}

// Waits in 10-tick steps until a sent ECB is done.
void awaitSent(const ECB& ecb)
{
    // Both tests are needed: the engine sets the status before it frees the ECB, and the callers'
    // ECBs are on the stack, so returning between the two would let the engine write to a dead
    // frame.
    while (ecb.status == kSpxStatusSending || ecb.inUseFlag != kEcbFree)
        taskDelay(kWaitStepTicks);
}

} // namespace

int SPXInitServer(int socket, EcbRoutine receiveRoutine, ECB* receiveEcbs[kSpxReceiveEcbs], ECB* sendEcbs[kSpxSendEcbs])
{
    if (receiveEcbs) {
        for (int i = 0; i < kSpxReceiveEcbs; ++i) {
            receiveEcbs[i] = makeEcb(socket, kSpxReceiveData, receiveRoutine, "SPXInitServer: No mem for recv. packets.\n",
                                     "SPXInitServer: No mem for recv. Headers.\n", "SPXInitServer: No mem for recv. data.\n");
            if (!receiveEcbs[i])
                return -1;
            int rc = SPXListenForSequencedPacket(receiveEcbs[i]);
            if (rc != 0)
                traceSpxf(1, "SPXInitServer: SPXListen error %d.\n", rc);
        }
    }
    if (sendEcbs) {
        // Cleared first so that SPXFreeServerEcbs can run over a partly filled array when a later
        // allocation fails.
        for (int i = 0; i < kSpxSendEcbs; ++i)
            sendEcbs[i] = nullptr;
        for (int i = 0; i < kSpxSendEcbs; ++i) {
            sendEcbs[i] = makeEcb(socket, kSpxSendData, SentESR, "SPXInitServer: Out of mem for send packets.\n",
                                  "SPXInitServer: Out of mem for send Headers.\n", "SPXInitServer: Out of mem for send data.\n");
            if (!sendEcbs[i]) {
                SPXFreeServerEcbs(sendEcbs, kSpxSendEcbs);
                return -1;
            }
            // Status 0 puts the new ECB in the pool as free.
            sendEcbs[i]->status = 0;
        }
    }
    return 0;
}

// Frees header, data and ECB and nulls the entry, so empty entries and a second call are harmless.
// The engine must no longer hold any of these ECBs.
void SPXFreeServerEcbs(ECB* ecbs[], int count)
{
    for (int i = 0; i < count; ++i) {
        if (!ecbs[i])
            continue;
        delete[] static_cast<std::uint8_t*>(ecbs[i]->fragment[0].address);
        delete[] static_cast<std::uint8_t*>(ecbs[i]->fragment[1].address);
        delete ecbs[i];
        ecbs[i] = nullptr;
    }
}

// Blocks until a connection is made; errors are traced and the listen is tried again, so it has no
// failing return. The ECB is shared by all calls, so only one task may be in here at a time.
int SPXGetConnection(int socket, std::uint16_t* connId)
{
    if (!connectEcb) {
        connectEcb = new ConnectEcb;
        // Created empty, so the semTake below blocks until the engine completes the listen.
        connectEcb->ecb.semaphore = semCCreate(SEM_Q_FIFO, 0);
    }
    ECB& ecb = connectEcb->ecb;
    for (;;) {
        // Kept aside because the assignment below wipes the whole ECB, left over from the previous
        // round.
        SemId sem = ecb.semaphore;
        ecb = ECB{};
        ecb.semaphore = sem;
        std::memset(connectEcb->connectHeader, 0, kSpxHeaderBytes);
        ecb.socket = std::uint16_t(socket);
        std::memcpy(ecb.workspace + 2, myNetwork, 4);
        ecb.completionCode = 1;
        ecb.fragmentCount = 1;
        ecb.fragment[0] = {connectEcb->connectHeader, kSpxHeaderBytes};
        std::uint16_t id = 0;
        int rc = SPXListenForConnection(kListenRetries, 1, &id, &ecb);
        if (rc != 0) {
            traceSpxf(1, "SPXGetConnection: invalid ECB, ECB_Status=%d\n", rc);
            // A refused listen completes nothing, so waiting on the semaphore would hang; the
            // one-second pause keeps a lasting refusal from spinning.
            taskDelay(sysClkRateGet());
            continue;
        }
        semTake(sem, WAIT_FOREVER);
        if (ecb.status != 0) {
            traceSpxf(1, "SPXGetConnection: invalid ECB, ECB_Status=%d\n", int(ecb.status));
            continue;
        }
        traceSpxf(2, "SPXGetConnection: We have a new connection, code: %x.\n", id);
        *connId = id;
        return id;
    }
}

// Copies the packet's data as a string up to its first NUL, cut to size - 1 characters and always
// terminated when size is above 0. A failed receive gives an empty name. The ECB is posted again
// in every case, so the caller must not look at it afterwards.
void SPXGetQueueName(ECB* ecb, char* name, int size)
{
    if (size > 0) {
        int n = ecb->status == 0 ? std::min(dataLength(ecb), size - 1) : 0;
        const auto* data = static_cast<const char*>(ecb->fragment[1].address);
        int i = 0;
        for (; i < n && data[i]; ++i)
            name[i] = data[i];
        name[i] = 0;
    }
    SPXRepostECB(ecb);
}

// Hands out one packet, in pieces if the buffer is small. With 100 data bytes and *bytes 40, three
// calls return 40, 40 and 20, and *offset goes 40, 80, kSpxPacketDone. The caller passes *offset
// back unchanged, and once it is kSpxPacketDone the ECB is the engine's again. A failed receive or
// a terminate request returns -2 with *bytes set to -1.
int SPXRead(ECB* ecb, void* buffer, int* bytes, int* offset)
{
    if (ecb->status != 0) {
        traceSpxf(1, "SPXRead: invalid ECB, ECB_Status=%d\n", int(ecb->status));
        *bytes = -1;
        *offset = kSpxPacketDone;
        SPXRepostECB(ecb);
        return -2;
    }
    const auto* h = static_cast<const std::uint8_t*>(ecb->fragment[0].address);
    if (h[31] == kSpxTerminateRequest) {
        traceSpxf(2, "SPXRead: Got terminating packet.\n");
        *bytes = -1;
        *offset = kSpxPacketDone;
        SPXRepostECB(ecb);
        return -2;
    }
    int length = dataLength(ecb);
    int from = std::clamp(*offset, 0, length);
    int n = length - from;
    if (n > *bytes) {
        traceSpxf(1, "SPXRead: lengthOfData=%d > *bytes=%d !!!\n", n, *bytes);
        if (SpxfTraceLevel >= 1)
            SPXPacketHeaderDump(ecb);
        if (*bytes < 0)
            traceSpxf(1, "SPXRead: *bytes = %d < 0 !!\n", *bytes);
        n = std::max(0, *bytes);
    }
    std::memcpy(buffer, static_cast<const std::uint8_t*>(ecb->fragment[1].address) + from, std::size_t(n));
    traceSpxf(4, "SPXRead: lengthOfData %d.\n", n);
    // An empty packet also ends here: it returns 0 and is posted again at once.
    if (from + n >= length) {
        *offset = kSpxPacketDone;
        SPXRepostECB(ecb);
    } else {
        *offset = from + n;
    }
    return n;
}

// Splits the data into packets of at most kSpxSendData bytes and returns the count handed to the
// engine, which may not be acknowledged yet. The bytes are copied, so the caller may reuse its
// buffer on return. After -1, earlier packets may already have gone out.
int SPXWrite(ECB* sendEcbs[kSpxSendEcbs], std::uint16_t connId, const void* data, int length, int endOfMessage, SemId sem)
{
    if (length > 4096)
        traceSpxf(1, "SPXWrite: length %d is > 4k.\n", length);
    SpxConnectionStatus st;
    int rc = SPXGetConnectionStatus(connId, &st);
    if (rc != 0) {
        traceSpxf(1, "SPXWrite: GetConnStatus failed: rc == %d.\n", rc);
        return -1;
    }
    const auto* p = static_cast<const std::uint8_t*>(data);
    int sent = 0;
    int waits = 0;
    bool any = false; // an empty write still sends one packet
    while (!any || sent < length) {
        ECB* e = nullptr;
        // Held only for the search and the claim, so that two writers sharing the pool cannot pick
        // the same ECB, and never across a delay or a send.
        if (sem)
            semTake(sem, WAIT_FOREVER);
        for (int i = 0; i < kSpxSendEcbs && !e; ++i)
            if (sendEcbs[i] && sendEcbFree(sendEcbs[i])) {
                e = sendEcbs[i];
                e->status = 1;
            }
        if (sem)
            semGive(sem);
        if (!e) {
            traceSpxf(2, "SPXWrite: Out of send ECB's. Retrying %d.\n", waits);
            if (++waits > kSpxWriteRetries) {
                noteGivenUp();
                traceSpxf(1, "SPXWrite: Retry exhausted. Data not sent.\n");
                return -1;
            }
            taskDelay(kSpxWriteRetryTicks);
            // A connection gone meanwhile frees no ECB: stop waiting for it.
            if (!connectionAlive(connId))
                return -1;
            continue;
        }
        // The retry limit counts waits in a row, so a long write over a slow connection is not
        // given up while ECBs keep coming free.
        waits = 0;
        int chunk = std::min(length - sent, kSpxSendData);
        auto* h = static_cast<std::uint8_t*>(e->fragment[0].address);
        // The ECB is reused, so the header of its last packet must go.
        std::memset(h, 0, kSpxHeaderBytes);
        h[30] = endOfMessage ? kSpxEndOfMessage : 0;
        h[31] = 0;
        if (chunk > 0)
            std::memcpy(e->fragment[1].address, p + sent, std::size_t(chunk));
        e->fragment[1].size = chunk;
        e->completionCode = 1;
        rc = SPXSendSequencedPacket(connId, e);
        if (rc != 0) {
            traceSpxf(1, "SPXWrite: SendSeqPacket failed: rc == %d.\n", rc);
            return -1;
        }
        sent += chunk;
        any = true;
    }
    return sent;
}

// Returns only when the engine has finished with the packet: 0 or the negative result. The header,
// data and ECB are all on this stack, hence the wait.
int SPXSendAppAckSync(std::uint16_t connId, int socket)
{
    std::uint8_t header[kSpxHeaderBytes] = {};
    std::uint8_t ack[kSpxAppAckBytes] = {0, 0, 0, 0, 0, 0, 0, 1};
    ECB ecb;
    ecb.socket = std::uint16_t(socket);
    std::memcpy(ecb.workspace + 2, myNetwork, 4);
    ecb.completionCode = 1;
    ecb.fragmentCount = 2;
    ecb.fragment[0] = {header, kSpxHeaderBytes};
    ecb.fragment[1] = {ack, kSpxAppAckBytes};
    int rc = SPXSendSequencedPacket(connId, &ecb);
    traceSpxf(2, "SPX: SPXSendAppAckSync: send app ack, ccode=%d\n", rc);
    if (rc != 0) {
        // Refused: nothing will complete the ECB, so nothing is awaited.
        traceSpxf(1, "SPX: SPXSendAppAckSync: no such session , conID=%d!\n", connId);
        return rc;
    }
    awaitSent(ecb);
    traceSpxf(2, "SPX: SPXSendAppAckSync: send app ack done\n");
    return ecb.status;
}

// Returns 0 once the terminate request has completed, whatever its status; any refusal comes back
// as kSpxNoSuchConnection.
int SPXAppTerminateConn(std::uint16_t connId)
{
    // Each call its own ECB: the accept task and the job tasks terminate
    // connections at the same time.
    std::uint8_t header[kSpxHeaderBytes] = {};
    ECB ecb;
    ecb.fragmentCount = 1;
    ecb.fragment[0] = {header, kSpxHeaderBytes};
    SpxConnectionStatus st;
    if (SPXGetConnectionStatus(connId, &st) != 0) {
        traceSpxf(2, "SPX: SPXAppTerminateConn: no such session !\n");
        return kSpxNoSuchConnection;
    }
    int rc = SPXTerminateConnection(connId, &ecb);
    traceSpxf(2, "SPX:SPXAppTermniateConn: SPXTerminateConnection, ccode=%d\n", rc);
    if (rc != 0) {
        traceSpxf(2, "SPX: SPXAppTerminateConn: no such session !\n");
        return kSpxNoSuchConnection;
    }
    awaitSent(ecb);
    traceSpxf(2, "SPX:SPXAppTerminateConn: SPXTerminateConnection done\n");
    return 0;
}

void SPXClose(std::uint16_t connId) { SPXAppTerminateConn(connId); }

void SPXRepostECB(ECB* ecb)
{
    // The fields are reset before the listen because the engine may fill the ECB as soon as it has
    // it; nothing may touch it after the call.
    ecb->completionCode = 1;
    ecb->inUseFlag = kEcbFree;
    ecb->status = 0;
    SPXListenForSequencedPacket(ecb);
}

void SPXPacketHeaderDump(const ECB* ecb)
{
    const auto* h = static_cast<const std::uint8_t*>(ecb->fragment[0].address);
    for (int i = 0; i < kSpxHeaderBytes; i += 16) {
        std::printf("%04X", i);
        // The last row is cut short: 42 header bytes print as rows of 16, 16 and 10.
        for (int j = i; j < std::min(i + 16, kSpxHeaderBytes); ++j)
            std::printf(" %02X", h[j]);
        std::printf("\n");
    }
    std::fflush(stdout);
}

// The next SPXGetConnection builds a new block. No task may be waiting in that call, nor the
// engine still hold its listen, since both use this memory.
void spxfuncsReset()
{
    delete connectEcb;
    connectEcb = nullptr;
}
