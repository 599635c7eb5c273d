/*
 * Runs both ends of PAP, the AppleTalk Printer Access Protocol, by turning calls into AtalkRequest
 * blocks and handing them to the port. A server goes through PAPInitServer, PAPStartListen and
 * PAPCheckNextJob, which yields a connection number; a workstation gets one from PAPOpen. Either
 * end then uses PAPReadWithin, PAPWrite and PAPClose with that number. Records sit on shared
 * lists, looked up by reference number under semAtlib, which is released before waiting on a
 * synchronous request. A block's result doubles as its state: 1 or more means still running,
 * negative means failed.
 */
#include "net/appletalk/papLib.h"

#include <algorithm>
#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>

#include "net/appletalk/atalk.h"
#include "net/appletalk/llist.h"

namespace {

constexpr int PAPPortNum = 0;
constexpr int kNameMax = 32;

struct PapServerRec {
    LLElem links;
    AtalkRequest block; // the start request, then every listen: its result is the listen state
    unsigned char entity[kPapEntitySize] = {};
    // Four leading bytes, then a length byte at index 4, then up to 255 bytes of text.
    unsigned char status[4 + 256] = {};
    std::uint32_t flags = 0;
    int argument = 0;
    int port = 0;
};
// Set once a finished listen has been claimed, so that its connection is accepted only once;
// PAPStartListen clears it.
constexpr std::uint32_t kTakingOver = 1;

// Reads and writes have separate blocks, so each keeps its own result and one can be pending while
// the other is started. Both blocks carry the same connRef, and lookups go by the one in read.
struct PapConnRec {
    LLElem links;
    AtalkRequest read;
    AtalkRequest write; // a workstation's open runs on it
    int* lengthOut = nullptr;
    int* eofOut = nullptr;
    int* statusOut = nullptr;
    int* writeStatus = nullptr;
    unsigned char entity[kPapEntitySize] = {};
    int port = 0;
    // Filled in by PAPOpen or PAPCheckNextJob; while it is zero, PAPWriteLimit reports 0.
    int peerQuantum = 0;
};

struct PapStatusRec {
    LLElem links;
    AtalkRequest block;
    AtalkAddress* printer = nullptr;
    // Also the key by which PAPCancel finds the query, so the caller must pass the same pointer to
    // both.
    int* status = nullptr;
    unsigned char entity[kPapEntitySize] = {};
    int port = 0;
};

// The lists hand back the links; each record is found from its link, its
// first field, which a standard layout makes the record's own address.
static_assert(std::is_standard_layout_v<PapServerRec> && offsetof(PapServerRec, links) == 0);
static_assert(std::is_standard_layout_v<PapConnRec> && offsetof(PapConnRec, links) == 0);
static_assert(std::is_standard_layout_v<PapStatusRec> && offsetof(PapStatusRec, links) == 0);

LList PAPServerList, PAPSessionList, FreeSessionList, PAPStatusList, FreeStatusList;
bool loaded = false;
// LastRefNum and LastClPBPtr form a one-entry cache for MAPRefNum. It must be cleared whenever the
// cached record leaves the session list, or a lookup could return a recycled record.
int LastRefNum = -1;
PapConnRec* LastClPBPtr = nullptr;
bool refuseNewRecords = false;

// Working buffer shared by the name-munging calls: up to 33 characters and the terminator.
char TheName[kNameMax + 2] = {};
int TheNameLen = 0;
int MungeIndex = -1;

// Takes semAtlib for the enclosing scope, so early returns release it too. The inner braces in the
// functions below end that scope before a request is issued.
struct AtlibLock {
    AtlibLock() { semTake(semAtlib, WAIT_FOREVER); }
    ~AtlibLock() { semGive(semAtlib); }
};

// The caller holds semAtlib. A failed port start leaves loaded false, so the next call tries
// again; the lists are usable only once this has succeeded.
int PAPLoad(int port)
{
    if (loaded)
        return 0;
    int rc = InitAtalkPort(port, 0, 128);
    if (rc != 0)
        return rc;
    for (LList* l : {&PAPServerList, &PAPSessionList, &FreeSessionList, &PAPStatusList, &FreeStatusList})
        ll_init(l);
    loaded = true;
    return 0;
}

// The caller holds semAtlib. The key is the reference inside the request block, so code that
// clears the block has to put serverRef back or the server can no longer be found.
PapServerRec* MAPSrvRefNum(int server)
{
    if (!loaded)
        return nullptr;
    for (LLElem* e = ll_get(&PAPServerList, 0); e; e = ll_getnext(&PAPServerList, e)) {
        auto* s = reinterpret_cast<PapServerRec*>(e);
        if (s->block.serverRef == server)
            return s;
    }
    return nullptr;
}

PapConnRec* MAPRefNum(int connection)
{
    if (!loaded)
        return nullptr;
    // The pointer test matters for a connection of -1, which equals the cleared LastRefNum but has
    // no record behind it.
    if (connection == LastRefNum && LastClPBPtr)
        return LastClPBPtr;
    for (LLElem* e = ll_get(&PAPSessionList, 0); e; e = ll_getnext(&PAPSessionList, e)) {
        auto* c = reinterpret_cast<PapConnRec*>(e);
        if (c->read.connRef == connection) {
            LastRefNum = connection;
            LastClPBPtr = c;
            return c;
        }
    }
    return nullptr;
}

// Prefers a recycled record and allocates only when the free list is empty. refuseNewRecords
// blocks just the allocation, so recycled records are still handed out. Returns null when neither
// source gives one.
PapConnRec* takeConnRecord()
{
    auto* c = reinterpret_cast<PapConnRec*>(ll_pop(&FreeSessionList));
    if (!c && !refuseNewRecords)
        c = new (std::nothrow) PapConnRec;
    // Wipes the previous connection's state, links included, so this has to happen before the
    // record is pushed on a list.
    if (c)
        *c = PapConnRec{};
    return c;
}

// Takes the record out of lookup without freeing it; the caller still owns it and must put it on
// FreeSessionList. The cache is dropped even if it held another connection, which costs only one
// list walk.
void forgetConnection(PapConnRec* c)
{
    ll_unlink(&PAPSessionList, &c->links);
    LastRefNum = -1;
    LastClPBPtr = nullptr;
}

// Starts a new naming round: copies at most 33 characters and sets MungeIndex to -1, so that the
// next NBPMungeName makes room for a suffix.
char* NBPMungeInit(const char* name)
{
    std::size_t n = std::strlen(name);
    if (n > kNameMax + 1)
        n = kNameMax + 1;
    std::memcpy(TheName, name, n);
    TheName[n] = 0;
    TheNameLen = static_cast<int>(n);
    MungeIndex = -1;
    return TheName;
}

// Gives the next variant of the name in TheName, or null after -99. "Spool" becomes "Spool-01",
// then "Spool-02".
char* NBPMungeName()
{
    if (MungeIndex < 0) {
        MungeIndex = 1;
        // The length grows by three once per round, capped at 32. A 31-character name would need
        // 34, so it stops at 32 and the suffix overwrites from index 29, losing the last two
        // characters.
        TheNameLen = TheNameLen + 3 > kNameMax ? kNameMax : TheNameLen + 3;
    }
    if (MungeIndex >= 100)
        return nullptr;
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "-%2.2d", MungeIndex);
    // Writing at a fixed place from the end makes each new suffix replace the one before instead
    // of piling up.
    std::memcpy(TheName + TheNameLen - 3, suffix, 3);
    TheName[TheNameLen] = 0;
    ++MungeIndex;
    return TheName;
}

// Skips one leading colon, so ":Spooler" gives "Spooler". Null passes through, for NBPSetEntity to
// handle.
const char* withoutColon(const char* type) { return type && type[0] == ':' ? type + 1 : type; }

// Writes a length byte and the text, without a terminator, and moves p past them: "abc" takes four
// bytes. Longer text is cut to 32 characters.
void putPascal(unsigned char*& p, const char* text)
{
    std::size_t n = std::strlen(text);
    if (n > kNameMax)
        n = kNameMax;
    *p++ = static_cast<unsigned char>(n);
    std::memcpy(p, text, n);
    p += n;
}

} // namespace

// Packs name, type and zone back to back as length-prefixed strings. At 33 bytes each at most,
// entity needs room for up to 99 bytes. If one argument is null, all three are replaced.
void NBPSetEntity(unsigned char* entity, const char* name, const char* type, const char* zone)
{
    if (!name || !type || !zone) {
        name = type = "Bad";
        zone = "*";
    }
    unsigned char* p = entity;
    putPascal(p, name);
    putPascal(p, type);
    putPascal(p, zone);
}

int PAPInitServer(const char* name, const char* type, char* nameOut)
{
    if (_start_atalk(nullptr) != 0)
        return kAtPortNotOpen;
    PapServerRec* s = nullptr;
    {
        AtlibLock lock;
        int rc = PAPLoad(PAPPortNum);
        if (rc != 0)
            return rc;
        s = new (std::nothrow) PapServerRec;
        if (!s)
            return -1;
        const char idle[] = "status: idle";
        // "status: idle" is 12 characters without its terminator, so byte 4 holds 12 and the text
        // starts at byte 5.
        s->status[4] = sizeof idle - 1;
        std::memcpy(s->status + 5, idle, sizeof idle - 1);
        s->port = PAPPortNum;
        NBPMungeInit(name);
    }
    const char* tried = TheName;
    int rc = 0;
    // Each pass rebuilds the entity and the block from scratch, since the last attempt left its
    // result there. Only a name already in use leads to another try; other results end the loop.
    for (;;) {
        NBPSetEntity(s->entity, tried, type, "*");
        s->block = AtalkRequest{};
        s->block.data = s->status;
        s->block.quantum = kPapQuantum;
        s->block.entity = s->entity;
        rc = AtalkPortSyncReq(s->port, &s->block, kAtPapInit);
        if (rc != kAtNameInUse)
            break;
        AtlibLock lock;
        tried = NBPMungeName();
        if (!tried)
            break;
    }
    // The record is not on a list yet, so deleting it here is enough.
    if (rc < 0) {
        delete s;
        return rc;
    }
    // nameOut receives the name actually registered, suffix included, and needs room for 34 bytes.
    if (nameOut)
        std::strcpy(nameOut, tried);
    AtlibLock lock;
    // Published only now that serverRef is set, because lookups depend on it.
    ll_push(&PAPServerList, &s->links);
    return s->block.serverRef;
}

int PAPAddName(int server, const char* name, const char* type, char* nameOut)
{
    PapServerRec* s = nullptr;
    {
        AtlibLock lock;
        s = MAPSrvRefNum(server);
        if (!s)
            return -1;
        NBPMungeInit(name);
    }
    const char* tried = TheName;
    int rc = 0;
    // Keeps the name of the current attempt apart from TheName, which other naming calls also
    // write to.
    char last[kNameMax + 2] = {};
    for (;;) {
        std::strcpy(last, tried);
        unsigned char entity[kPapEntitySize];
        NBPSetEntity(entity, tried, withoutColon(type), "*");
        AtalkRequest block;
        block.serverRef = static_cast<std::uint8_t>(server);
        block.entity = entity;
        rc = AtalkPortSyncReq(s->port, &block, kAtPapRegName);
        if (rc != kAtNameInUse)
            break;
        AtlibLock lock;
        tried = NBPMungeName();
        if (!tried)
            return rc;
    }
    if (nameOut)
        std::strcpy(nameOut, last);
    return rc;
}

int PAPRemName(int server, const char* name, const char* type)
{
    PapServerRec* s = nullptr;
    {
        AtlibLock lock;
        s = MAPSrvRefNum(server);
    }
    if (!s)
        return -1;
    unsigned char entity[kPapEntitySize];
    NBPSetEntity(entity, name, withoutColon(type), "*");
    AtalkRequest block;
    block.serverRef = static_cast<std::uint8_t>(server);
    block.entity = entity;
    return AtalkPortSyncReq(s->port, &block, kAtPapRemName);
}

int PAPStartListen(int server, int argument)
{
    PapServerRec* s = nullptr;
    {
        AtlibLock lock;
        s = MAPSrvRefNum(server);
        if (!s)
            return -1;
        // The argument is updated even when a listen is already pending; in that case the pending
        // result is returned and no second listen is started.
        s->argument = argument;
        if (s->block.result >= 1)
            return s->block.result;
        s->flags &= ~kTakingOver;
    }
    // Clearing the block would lose the key used by MAPSrvRefNum, so the reference is carried
    // across.
    std::uint8_t ref = s->block.serverRef;
    s->block = AtalkRequest{};
    s->block.serverRef = ref;
    s->block.data = s->status;
    s->block.entity = s->entity;
    s->block.quantum = kPapQuantum;
    return AtalkPortSyncReq(s->port, &s->block, kAtPapGetNextJob);
}

// Polls the listen: -2 while it is pending, -3 if its connection was already claimed, a negative
// result if it failed. Otherwise it claims the connection and returns what PAPAcceptClient gives.
int PAPCheckNextJob(int server)
{
    int connection = 0, port = 0;
    {
        AtlibLock lock;
        PapServerRec* s = MAPSrvRefNum(server);
        if (!s)
            return -1;
        if (s->block.result >= 1)
            return -2;
        if (s->flags & kTakingOver)
            return -3;
        if (s->block.result < 0)
            return s->block.result;
        // Set before the lock is released, so a second caller gets -3 rather than the same
        // connection.
        s->flags |= kTakingOver;
        connection = s->block.connRef;
        port = s->port;
    }
    // A failure leaves the server for its listener's next listen.
    int rc = PAPAcceptClient(port, connection);
    AtlibLock lock;
    // Both records are looked up again because semAtlib was free in between. The quantum that
    // arrived with the job becomes the connection's write limit.
    if (PapServerRec* s = MAPSrvRefNum(server))
        if (PapConnRec* c = rc > 0 ? MAPRefNum(rc) : nullptr)
            c->peerQuantum = s->block.quantum;
    return rc;
}

int PAPAcceptClient(int port, int connection)
{
    AtlibLock lock;
    PapConnRec* c = takeConnRecord();
    if (!c) {
        AtalkRequest close;
        close.connRef = static_cast<std::uint16_t>(connection);
        // The semaphore is given up for the close request and taken again afterwards, because the
        // destructor of lock will give it once more on return.
        semGive(semAtlib);
        AtalkPortSyncReq(port, &close, kAtPapClose);
        semTake(semAtlib, WAIT_FOREVER);
        return kAtNoMemory;
    }
    ll_push(&PAPSessionList, &c->links);
    c->port = port;
    c->read.connRef = c->write.connRef = static_cast<std::uint16_t>(connection);
    return connection;
}

int PAPCancelListen(int server)
{
    PapServerRec* s = nullptr;
    {
        AtlibLock lock;
        s = MAPSrvRefNum(server);
    }
    if (!s)
        return -1;
    AtalkRequest cancel;
    cancel.target = &s->block;
    return AtalkPortReq(s->port, &cancel, kAtPapCancel, nullptr);
}

int PAPNewStatus(int server, const char* text)
{
    PapServerRec* s = nullptr;
    {
        AtlibLock lock;
        s = MAPSrvRefNum(server);
    }
    if (!s)
        return -1;
    unsigned char buffer[4 + 256] = {};
    std::size_t n = std::strlen(text);
    if (n > 255)
        n = 255;
    // Text over 255 bytes is cut so that its length fits this one byte; "busy" stores 4 here and
    // its letters from index 5.
    buffer[4] = static_cast<unsigned char>(n);
    std::memcpy(buffer + 5, text, n);
    AtalkRequest block;
    block.serverRef = static_cast<std::uint8_t>(server);
    block.data = buffer;
    return AtalkPortSyncReq(s->port, &block, kAtPapNewStatus);
}

namespace {
// A read or write on a connection that is not open: its status says so too.
int noConnection(int* status)
{
    if (status)
        *status = kAtPapNoConnection;
    return kAtPapNoConnection;
}
} // namespace

int PAPRead(int connection, char* buffer, int* length, int* endOfFile, int* status)
{
    return PAPReadWithin(connection, buffer, length, endOfFile, status, 0);
}

// length is both input and output: the room in buffer going in, the count read coming out. A read
// already pending is left alone and its positive result returned.
int PAPReadWithin(int connection, char* buffer, int* length, int* endOfFile, int* status, int seconds)
{
    PapConnRec* c = nullptr;
    {
        AtlibLock lock;
        c = MAPRefNum(connection);
        if (!c)
            return noConnection(status);
        if (c->read.result > 0)
            return c->read.result;
        // connRef is what MAPRefNum searches for, so it has to survive the clearing of the block.
        std::uint16_t ref = c->read.connRef;
        c->read = AtalkRequest{};
        c->read.connRef = ref;
        c->read.data = reinterpret_cast<unsigned char*>(buffer);
        int room = *length;
        // The field holds 16 bits: a room of 70000 becomes 65535, and a negative one becomes 0.
        c->read.length = static_cast<std::uint16_t>(room < 0 ? 0 : room > 0xFFFF ? 0xFFFF : room);
        // The product is formed in 64 bits and then capped, so a large number of seconds cannot
        // wrap. At 60 ticks a second, 10 seconds gives 600.
        const std::int64_t ticks = seconds > 0 ? std::int64_t(seconds) * sysClkRateGet() : 0;
        c->read.countdown = static_cast<std::int32_t>(std::min<std::int64_t>(ticks, INT32_MAX));
        c->lengthOut = length;
        c->eofOut = endOfFile;
        c->statusOut = status;
        *length = 0;
        *endOfFile = 0;
        if (status)
            *status = 1;
    }
    int rc = AtalkPortSyncReq(c->port, &c->read, kAtPapRead);
    if (status)
        *status = rc;
    *endOfFile = c->read.quantum;
    *length = c->read.length;
    return rc;
}

int PAPWrite(int connection, const char* data, int length, int endOfFile, int* status)
{
    PapConnRec* c = nullptr;
    {
        AtlibLock lock;
        c = MAPRefNum(connection);
        if (!c)
            return noConnection(status);
        if (c->write.result > 0) {
            std::printf("Huh? - previous write hasn't finished?\n");
            return -1;
        }
        // The block is not cleared on this path, so after one failed write later writes on the
        // connection return the same error.
        if (c->write.result < 0) {
            if (status)
                *status = c->write.result;
            return c->write.result;
        }
        std::uint16_t ref = c->write.connRef;
        c->write = AtalkRequest{};
        c->write.connRef = ref;
        c->write.data = reinterpret_cast<unsigned char*>(const_cast<char*>(data));
        c->write.length = static_cast<std::uint16_t>(length < 0 ? 0 : length > 0xFFFF ? 0xFFFF : length);
        // On a write, quantum carries the end-of-file flag, just as PAPReadWithin takes it from
        // quantum on a read.
        c->write.quantum = endOfFile ? 1 : 0;
        c->writeStatus = status;
        if (status)
            *status = 1;
    }
    if (length > 0xFFFF)
        return kAtPapTooLong;
    int rc = AtalkPortSyncReq(c->port, &c->write, kAtPapWrite);
    if (status)
        *status = rc;
    return rc;
}

int PAPWriteLimit(int connection)
{
    AtlibLock lock;
    PapConnRec* c = MAPRefNum(connection);
    // The low seven bits count 512-byte units: a peer quantum of 8 allows 4096 bytes. An unknown
    // connection gives 0.
    return c ? 512 * (c->peerQuantum & 0x7F) : 0;
}

int PAPClose(int connection)
{
    PapConnRec* c = nullptr;
    {
        AtlibLock lock;
        c = MAPRefNum(connection);
        if (!c)
            return kAtPapNoConnection;
        // Done before the close request, so new lookups, a second PAPClose included, already get
        // kAtPapNoConnection.
        forgetConnection(c);
    }
    AtalkRequest close;
    close.connRef = static_cast<std::uint16_t>(connection);
    int rc = AtalkPortSyncReq(c->port, &close, kAtPapClose);
    AtlibLock lock;
    // Recycled only after the request has returned, since c is still used for its port and must
    // not be handed to a new connection meanwhile.
    ll_append(&FreeSessionList, &c->links);
    return rc;
}

int PAPCloseIfSilent(int connection)
{
    int port = 0;
    {
        AtlibLock lock;
        PapConnRec* c = MAPRefNum(connection);
        if (!c)
            return kAtPapNoConnection;
        // The port is copied under the lock so the record is not touched after it, when its owner
        // may have closed it.
        port = c->port;
    }
    // The record stays the reader's: its own PAPClose forgets and frees it.
    AtalkRequest close;
    close.connRef = static_cast<std::uint16_t>(connection);
    close.param1 = kAtPapCloseIfSilent;
    return AtalkPortSyncReq(port, &close, kAtPapClose);
}

// The address in printer is optional, and on success it is updated with the one the request ended
// up with. statusBuffer is required, since its length byte is cleared up front. connection is
// written only on success.
int PAPOpen(int* connection, const unsigned char* entity, AtalkAddress* printer, int quantum,
            unsigned char* statusBuffer, int* status)
{
    PapConnRec* c = nullptr;
    {
        AtlibLock lock;
        int rc = PAPLoad(PAPPortNum);
        if (rc != 0)
            return rc;
        c = takeConnRecord();
        if (!c) {
            if (status)
                *status = kAtNoMemory;
            return kAtNoMemory;
        }
        c->port = PAPPortNum;
        if (entity)
            std::memcpy(c->entity, entity, kPapEntitySize);
        AtalkRequest& b = c->write;
        if (printer) {
            b.net = printer->net;
            b.node = printer->node;
            b.socket = printer->socket;
        }
        b.entity = c->entity;
        b.quantum = static_cast<std::uint8_t>(quantum);
        b.data = statusBuffer;
        statusBuffer[4] = 0;
        ll_push(&PAPSessionList, &c->links);
        if (status)
            *status = 1;
    }
    int rc = AtalkPortSyncReq(c->port, &c->write, kAtPapOpen);
    AtlibLock lock;
    if (status)
        *status = rc;
    if (rc == 0) {
        if (printer) {
            printer->net = c->write.net;
            printer->node = c->write.node;
            printer->socket = c->write.socket;
        }
        // The open ran on the write block, so its quantum and reference are saved before both
        // blocks are cleared for ordinary reads and writes.
        std::uint8_t peerQuantum = c->write.quantum;
        std::uint16_t ref = c->write.connRef;
        c->read = AtalkRequest{};
        c->write = AtalkRequest{};
        c->read.connRef = c->write.connRef = ref;
        c->peerQuantum = peerQuantum;
        LastRefNum = -1;
        LastClPBPtr = nullptr;
        *connection = ref;
    } else {
        forgetConnection(c);
        ll_append(&FreeSessionList, &c->links);
    }
    return rc;
}

// Works like PAPOpen but leaves no connection behind. The record stays on PAPStatusList just while
// the request runs, which is when PAPCancel can find it.
int PAPStatus(const unsigned char* entity, AtalkAddress* printer, unsigned char* statusBuffer, int* status)
{
    PapStatusRec* r = nullptr;
    {
        AtlibLock lock;
        int rc = PAPLoad(PAPPortNum);
        if (rc != 0)
            return rc;
        r = reinterpret_cast<PapStatusRec*>(ll_pop(&FreeStatusList));
        if (!r)
            r = new (std::nothrow) PapStatusRec;
        if (!r)
            return kAtNoMemory;
        *r = PapStatusRec{};
        r->port = PAPPortNum;
        if (printer) {
            r->block.net = printer->net;
            r->block.node = printer->node;
            r->block.socket = printer->socket;
        }
        if (entity)
            std::memcpy(r->entity, entity, kPapEntitySize);
        r->block.entity = r->entity;
        r->block.data = statusBuffer;
        r->printer = printer;
        r->status = status;
        statusBuffer[4] = 0;
        ll_push(&PAPStatusList, &r->links);
        if (status)
            *status = 1;
    }
    int rc = AtalkPortSyncReq(r->port, &r->block, kAtPapStatus);
    AtlibLock lock;
    if (status)
        *status = rc;
    // On failure the caller's address stays as it was.
    if (rc == 0 && printer) {
        printer->net = r->block.net;
        printer->node = r->block.node;
        printer->socket = r->block.socket;
    }
    // The record leaves the active list before it joins the free one, because it has a single set
    // of links.
    ll_unlink(&PAPStatusList, &r->links);
    ll_append(&FreeStatusList, &r->links);
    return rc;
}

// Finds the query by the address of its status variable, not by the value there. If several
// queries share a pointer, the first on the list is cancelled.
int PAPCancel(int* status)
{
    PapStatusRec* found = nullptr;
    {
        AtlibLock lock;
        if (!loaded)
            return kAtPapNoConnection;
        for (LLElem* e = ll_get(&PAPStatusList, 0); e && !found; e = ll_getnext(&PAPStatusList, e))
            if (reinterpret_cast<PapStatusRec*>(e)->status == status)
                found = reinterpret_cast<PapStatusRec*>(e);
    }
    if (!found)
        return kAtPapNoConnection;
    AtalkRequest cancel;
    cancel.target = &found->block;
    return AtalkPortSyncReq(found->port, &cancel, kAtPapCancel);
}

// Deletes the records on all five lists, so no request may still be using one. The next PAPLoad
// then sets the port and lists up again.
void papLibReset()
{
    // The lists are initialised only by PAPLoad, so they are not walked before that.
    if (loaded) {
        for (LList* l : {&PAPServerList, &PAPSessionList, &FreeSessionList, &PAPStatusList, &FreeStatusList})
            while (LLElem* e = ll_pop(l)) {
                // The links do not tell the record's type, so the list decides it; both session
                // lists hold PapConnRec.
                if (l == &PAPServerList)
                    delete reinterpret_cast<PapServerRec*>(e);
                else if (l == &PAPStatusList || l == &FreeStatusList)
                    delete reinterpret_cast<PapStatusRec*>(e);
                else
                    delete reinterpret_cast<PapConnRec*>(e);
            }
    }
    loaded = false;
    LastRefNum = -1;
    LastClPBPtr = nullptr;
    MungeIndex = -1;
    refuseNewRecords = false;
}

void papLibRefuseNewRecords(bool refuse) { refuseNewRecords = refuse; }
