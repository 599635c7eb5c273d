// A queue job record as a file server's queue services answer it (the reply
// data from byte 38 on, exactly as long as it arrived): decoded up to the
// server ID and in full, or refused when too short; no byte past the data
// is read and every text comes out terminated within its field.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzzSupport.h"
#include "net/netware/bindery.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 400)
        return 0;
    std::vector<std::uint8_t> reply(data, data + size); // exactly what arrived: ASan sees a read past it
    for (bool full : {false, true}) {
        QueueJobRecord r;
        bool ok = decodeQueueReply(reply.data(), int(reply.size()), full, &r);
        fuzz::check(ok == (int(size) >= (full ? kQueueRecordBytes : kQueueRecordShortBytes)),
                    "a record decoded from too few bytes, or refused with enough");
        if (!ok)
            continue;
        fuzz::check(std::memchr(r.jobFileName, 0, sizeof r.jobFileName) != nullptr, "an unterminated file name");
        fuzz::check(std::memchr(r.directoryPath, 0, sizeof r.directoryPath) != nullptr, "an unterminated path");
        fuzz::check(r.printControlFlags == std::uint16_t(size >= 134 && full ? (data[132] | data[133] << 8) : 0),
                    "the print control flags are taken low byte first");
    }
    return 0;
}
