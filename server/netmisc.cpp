/*
 * Decides from the first block of a job which consumer gets it, and passes on that consumer's
 * queue and buffer pool. netmisc_parsefortasktype looks at the block alone and keeps no state; its
 * answer goes to netmisc_GetResource, and netmisc_FreeResource ends the loan for the same type.
 * Both find their function pair in one table, which lendingMutex guards against netmiscSetLending.
 */
#include "server/netmisc.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "host/service/rodaResource.h"
#include "host/service/strings.h"
#include "server/queryServer.h"
#include "server/remoteUpdate.h"
#include "server/spooler.h"

namespace {

std::mutex lendingMutex;
// Indexed by ConsumerType, so the order must follow the enum. The empty slot 3 is ConsumerStatus,
// which lendable refuses before the table is read.
ConsumerLending lendings[5] = {{rodaGetResource, rodaFreeResource},
                                {rqmGetResource, rqmFreeResource},
                                {spoolerGetResource, spoolerFreeResource},
                                {},
                                {remoteUpdateGetResource, remoteUpdateFreeResource}};

bool lendable(ConsumerType type)
{
    return type == ConsumerInterpreter || type == ConsumerQueueManager || type == ConsumerSpooler ||
           type == ConsumerUpdate;
}

ConsumerLending lendingOf(ConsumerType type, const char* what)
{
    if (!lendable(type))
        kernelFatal(std::string(what) + ": no consumer of type " + std::to_string(type));
    ConsumerLending l;
    {
        std::lock_guard<std::mutex> lk(lendingMutex);
        l = lendings[type];
    }
    // (The task stops outside the lock: nobody else waits on a stopped one.)
    if (!l.get || !l.free)
        kernelFatal(std::string(what) + ": consumer " + std::to_string(type) + " is not running");
    // l is a copy, so the pair is called without the lock and a slow consumer does not hold up
    // netmiscSetLending.
    return l;
}

bool codeIs(const char* block, int offset, const char* code)
{
    return std::memcmp(block + offset + kServiceCodeOffset, code, 4) == 0;
}

} // namespace

ConsumerType netmisc_parsefortasktype(const char* block, int length, int queue, std::int32_t* skip)
{
    *skip = 0;
    // There is nothing to look at, so the queue alone decides.
    if (!block || length <= 0)
        return queue > 0 ? ConsumerSpooler : ConsumerInterpreter;
    auto n = static_cast<std::size_t>(length);
    if (n >= std::size_t(kServiceMagicLength) && std::memcmp(block, kServiceMagic, kServiceMagicLength) == 0) {
        if (length < kServiceHeaderLength)
            return ConsumerUnknown;
        *skip = kServiceHeaderLength;
        if (codeIs(block, 0, "RQMM"))
            return ConsumerQueueManager;
        if (codeIs(block, 0, "UPDT"))
            return ConsumerUpdate;
        return ConsumerUnknown;
    }
    if (n >= std::size_t(kStatusRequestLength) && std::memcmp(block, kStatusRequest, kStatusRequestLength) == 0)
        return ConsumerStatus;
    if (const char* found = memstr(block, kServiceMagic, n)) {
        auto at = static_cast<int>(found - block);
        // A magic at offset 10 needs the block to reach byte 60: with 55 bytes 45 remain, fewer
        // than 50, and the job is refused; with 60 or more, *skip becomes 60.
        if (length - at < kServiceHeaderLength)
            return ConsumerUnknown;
        // Only a header at the start of the job names a service; this one
        // and what comes before it are dropped.
        *skip = at + kServiceHeaderLength;
    }
    return queue > 0 ? ConsumerSpooler : ConsumerInterpreter;
}

int netmisc_GetResource(ConsumerType type, MsgQId* queue, BufferPool** pool)
{
    ConsumerLending l = lendingOf(type, "netmisc_GetResource");
    return l.get(queue, pool) == 0 ? 0 : -1;
}

void netmisc_FreeResource(ConsumerType type)
{
    lendingOf(type, "netmisc_FreeResource").free();
}

void netmiscSetLending(ConsumerType type, const ConsumerLending& lending)
{
    if (!lendable(type))
        return;
    std::lock_guard<std::mutex> lk(lendingMutex);
    lendings[type] = lending;
}
