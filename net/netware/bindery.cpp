/*
 * Turns bindery and queue calls into NCP requests and unpacks the answers into the caller's
 * variables. For a function 23 call, a Params object gathers the fields in wire order, call23
 * sends them with a subfunction number and the shortest reply the caller can use, and the data is
 * read from kReplyDataAt on. Queue records then pass through decodeQueueReply, which checks the
 * arrived length before it reads a field. _readFile builds its own request, because it is function
 * 72 and not 23. The calls share no state here: requests and replies live on the stack of the
 * call.
 */
#include "net/netware/bindery.h"

#include <algorithm>
#include <cstring>

#include "net/netware/ipx.h"
#include "net/netware/ncp.h"
#include "net/netware/nwTrace.h"

namespace {

// Reply offsets count from the start of the IPX header: its 30 bytes and the 8-byte NCP reply
// header come before the data.
constexpr int kReplyDataAt = 38;

// High byte first: 00 01 02 03 gives 0x00010203. Going byte by byte also makes the field's
// alignment irrelevant.
std::uint32_t get32(const std::uint8_t* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
void put32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

// Parameters of one function 23 request, written field by field.
class Params {
public:
    void u8(unsigned v) { put(std::uint8_t(v)); }
    void u16(unsigned v)
    {
        u8(v >> 8);
        u8(v);
    }
    void u32(std::uint32_t v)
    {
        u16(v >> 16);
        u16(v & 0xFFFF);
    }
    // A length-prefixed name, cut to 47 bytes.
    void name(const char* s)
    {
        // The limit keeps the length byte and the text within 48 bytes. A longer name is cut
        // without an error, so the server is asked about the shortened name.
        std::size_t n = std::min<std::size_t>(std::strlen(s), kBinderyNameBytes - 1);
        u8(unsigned(n));
        for (std::size_t i = 0; i < n; ++i)
            put(std::uint8_t(s[i]));
    }
    const std::uint8_t* data() const { return bytes_; }
    int size() const { return size_; }

private:
    void put(std::uint8_t b)
    {
        // A byte beyond the array is dropped without an error. The 169 bytes cover the largest
        // request here, NWIsBinderyObjectInSet with two 2-byte types and three names of at most 48
        // bytes, 148 in all; a request with more fields may need a larger array.
        if (size_ < int(sizeof bytes_))
            bytes_[size_++] = b;
    }
    std::uint8_t bytes_[3 * (kBinderyNameBytes + 3) + 16] = {};
    int size_ = 0;
};

// replySize is the room in reply; replyNeeded is the least number of bytes, headers included, that
// the caller can decode.
int call23(int conn, int subfunction, const Params& p, std::uint8_t* reply, int replySize, int replyNeeded)
{
    return ncpFunction23(conn, subfunction, p.data(), p.size(), reply, replySize, replyNeeded);
}

// The reply data that arrived in a buffer of `size` bytes.
int arrivedData(const std::uint8_t* reply, std::size_t size)
{
    // The smaller of the IPX length word and the buffer counts, less the headers. With a 322-byte
    // buffer, a length word of 318 gives 280, exactly a full record, and one of 400 gives 284.
    return std::min(int(ipxGet16(reply + 2)), int(size)) - kReplyDataAt;
}

void copyText(char* to, const std::uint8_t* from, std::size_t n)
{
    std::memcpy(to, from, n);
    // The field's last byte is overwritten, so a 14-byte field yields at most 13 characters. n
    // must be at least 1.
    to[n - 1] = '\0';
}

} // namespace

bool decodeQueueReply(const std::uint8_t* d, int length, bool full, QueueJobRecord* r)
{
    // Checked before *r is touched, so a refused reply leaves the caller's record as it was. The
    // limits are the ends of the last fields read: 74 + 4 for serverId, 200 + 80 for
    // directoryPath.
    if (length < (full ? kQueueRecordBytes : kQueueRecordShortBytes))
        return false;
    *r = QueueJobRecord{};
    r->clientStation = get32(d + 10);
    r->clientTask = get32(d + 14);
    r->clientId = get32(d + 18);
    r->targetServerId = get32(d + 22);
    std::memcpy(r->targetExecutionTime, d + 26, 6);
    std::memcpy(r->jobEntryTime, d + 32, 6);
    r->jobNumber = get32(d + 38);
    r->jobType = ipxGet16(d + 42);
    r->jobPosition = ipxGet16(d + 44);
    r->jobControlFlags = ipxGet16(d + 46);
    copyText(r->jobFileName, d + 48, 14);
    r->jobFileHandle = get32(d + 62);
    r->serverStation = get32(d + 66);
    r->serverTask = get32(d + 70);
    r->serverId = get32(d + 74);
    // A short record ends here; the fields below keep the zeros and empty strings of the reset
    // above.
    if (!full)
        return true;
    copyText(r->textJobDescription, d + 78, 50);
    r->version = d[128];
    r->tabSize = d[129];
    r->numberOfCopies = ipxGet16(d + 130);
    // Bytes 80 00 give 0x0080 here, where ipxGet16 would give 0x8000.
    r->printControlFlags = std::uint16_t(d[132] | (d[133] << 8)); // low byte first
    r->maxLines = ipxGet16(d + 134);
    r->maxChars = ipxGet16(d + 136);
    copyText(r->formName, d + 138, 13);
    std::memcpy(r->reserved, d + 151, 9);
    copyText(r->bannerNameField, d + 160, 13);
    copyText(r->bannerFileField, d + 173, 13);
    copyText(r->headerFileName, d + 186, 14);
    copyText(r->directoryPath, d + 200, 80);
    return true;
}

int NWGetBinderyObjectID(int conn, const char* name, int type, std::uint32_t* objectId)
{
    std::uint8_t id[4];
    int code = ncpGetBinderyObjectId(conn, name, type, id);
    if (code == 0)
        *objectId = get32(id);
    return code;
}

int NWScanBinderyObject(int conn, const char* pattern, int type, std::uint32_t* lastObjectId, char nameOut[48],
                        int* typeOut, int* hasProperties, int* objectFlag, int* security)
{
    Params p;
    // The ID of the previous hit goes out and is replaced by the new one below, so passing the
    // same variable again moves the scan on. A failed call leaves it unchanged.
    p.u32(*lastObjectId);
    p.u16(unsigned(type));
    p.name(pattern);
    // 38 header bytes and 57 of data: ID 4, type 2, name 48, and three single bytes at 54 to 56.
    // The whole reply is required, since the last byte is read too.
    std::uint8_t reply[95] = {};
    int code = call23(conn, 55, p, reply, sizeof reply, sizeof reply);
    if (code != 0)
        return code;
    const std::uint8_t* d = reply + kReplyDataAt;
    *lastObjectId = get32(d);
    *typeOut = ipxGet16(d + 4);
    copyText(nameOut, d + 6, kBinderyNameBytes);
    *objectFlag = d[54];
    *security = d[55];
    *hasProperties = d[56];
    return 0;
}

int NWReadPropertyValue(int conn, const char* objectName, int objectType, const char* propertyName, int segment,
                        std::uint8_t valueOut[128], int* more, int* flags)
{
    Params p;
    p.u16(unsigned(objectType));
    p.name(objectName);
    p.u8(unsigned(segment));
    p.name(propertyName);
    std::uint8_t reply[168] = {};
    // The 128 value bytes are followed by the more and flags bytes, so 168 bytes must arrive.
    int code = call23(conn, 61, p, reply, sizeof reply, kReplyDataAt + kPropertyValueBytes + 2);
    if (code != 0)
        return code;
    std::memcpy(valueOut, reply + kReplyDataAt, kPropertyValueBytes);
    *more = reply[kReplyDataAt + 128];
    *flags = reply[kReplyDataAt + 129];
    return 0;
}

int NWIsBinderyObjectInSet(int conn, const char* objectName, int objectType, const char* propertyName,
                           const char* memberName, int memberType)
{
    Params p;
    p.u16(unsigned(objectType));
    p.name(objectName);
    p.name(propertyName);
    p.u16(unsigned(memberType));
    p.name(memberName);
    std::uint8_t reply[39] = {};
    // The completion code is itself the answer, 0 or kNotInSet, so no data after the reply header
    // is required.
    return call23(conn, 67, p, reply, sizeof reply, kReplyDataAt);
}

int NWAttachQueueServerToQueue(int conn, std::uint32_t queueId)
{
    traceNvlf(2, "NWAttachQueueServerToQueue -->\n");
    Params p;
    p.u32(queueId);
    std::uint8_t reply[39] = {};
    int code = call23(conn, 111, p, reply, sizeof reply, kReplyDataAt);
    traceNvlf(2, "NWAttachQueueServerToQueue <--\n");
    return code;
}

int NWDetachQueueServerFromQueue(int conn, std::uint32_t queueId)
{
    Params p;
    p.u32(queueId);
    std::uint8_t reply[39] = {};
    return call23(conn, 112, p, reply, sizeof reply, kReplyDataAt);
}

int rServiceQueueJobAndOpenFile(int conn, std::uint32_t queueId, int jobType, QueueJobRecord* recordOut, int* handle)
{
    Params p;
    p.u32(queueId);
    p.u16(unsigned(jobType));
    std::uint8_t reply[kReplyDataAt + 284] = {};
    int code = call23(conn, 124, p, reply, sizeof reply, kReplyDataAt + kQueueRecordShortBytes);
    if (code != 0)
        return code;
    // The record is decoded only up to the server ID, which includes jobFileHandle, the server's
    // handle for the opened file. *handle is just set to -1.
    if (!decodeQueueReply(reply + kReplyDataAt, arrivedData(reply, sizeof reply), false, recordOut))
        return 0xFF;
    *handle = -1;
    return 0;
}

int rReadQueueJobEntry(int conn, std::uint32_t queueId, std::uint32_t jobNumber, QueueJobRecord* recordOut)
{
    Params p;
    p.u32(queueId);
    p.u32(jobNumber);
    std::uint8_t reply[kReplyDataAt + 284] = {};
    int code = call23(conn, 122, p, reply, sizeof reply, kReplyDataAt + kQueueRecordBytes);
    if (code != 0)
        return code;
    // Needs all 280 bytes, unlike the record that comes with a newly assigned job.
    if (!decodeQueueReply(reply + kReplyDataAt, arrivedData(reply, sizeof reply), true, recordOut))
        return 0xFF;
    return 0;
}

int rFinishServiceQueueJobAndFile(int conn, std::uint32_t queueId, std::uint32_t jobNumber, std::uint32_t charge)
{
    Params p;
    p.u32(queueId);
    p.u32(jobNumber);
    p.u32(charge);
    std::uint8_t reply[39] = {};
    return call23(conn, 131, p, reply, sizeof reply, kReplyDataAt);
}

int _readFile(int conn, std::uint32_t fileHandle, std::uint8_t* buffer, std::uint32_t offset, int count,
              int* completion)
{
    traceNvlf(3, "_readFile: --->\n");
    // Data starts at reply byte 40, after the 2-byte count, so this bound keeps count + 40 within
    // the reply buffer.
    if (count <= 0 || count > kIpxMaxPacket - 40)
        return -1;
    std::uint8_t request[50] = {};
    request[kNcpFunctionAt] = 72;
    request[37] = 0;
    put32(request + 40, fileHandle); // the handle's 6 bytes: 00 00 and the 4-byte handle
    put32(request + 44, offset);
    ipxPut16(request + 48, unsigned(count));
    std::uint8_t reply[kIpxMaxPacket] = {};
    // The reply holds the count at its data's start and the bytes it counts.
    int code = ncpRequest(conn, request, sizeof request, reply, count + 40, 40, kReplyDataAt);
    if (code < 0)
        return -1;
    // Only a code from the server reaches *completion; for the other failures it stays untouched,
    // so a caller should preset it. The pointer may be null.
    if (code != 0) {
        if (completion)
            *completion = code;
        return -1;
    }
    // Byte 37 is the connection status. It is tested even when the completion code is 0, and the
    // data of such a reply is not used.
    if (reply[37] & 0x11) {
        traceNvlf(1, "_readFile: SERVER SHUTDOWN or CONNECTION DOWN\n");
        return -1;
    }
    int n = ipxGet16(reply + kReplyDataAt);
    int arrived = ipxGet16(reply + 2) - 40; // checked against the reply's own size by the request
    // The server's count must fit both the caller's buffer and the bytes that came. For count 512,
    // a reply with n = 512 and a length word of 552 passes; with a length word of 300 only 260
    // bytes arrived, and the read fails instead of returning bytes that were not sent.
    if (n > 0 && n <= count && n <= arrived) {
        std::memcpy(buffer, reply + 40, std::size_t(n));
        return n;
    }
    if (n == 0) {
        traceNvlf(3, "_readFile: End of data reached. Data size = 0.\n");
        return 0;
    }
    traceNvlf(1, "_readFile: Bad buffer (%d) or packet (%d) size.\n", count, n);
    return -1;
}
