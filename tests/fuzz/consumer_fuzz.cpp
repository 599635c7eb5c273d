// A job's first block: the consumer it picks and the bytes it keeps from
// the consumer, for each queue selector and for every cut of the block a
// connection could deliver.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzzSupport.h"
#include "server/netmisc.h"

namespace {

void checkChoice(const char* block, int length, int queue)
{
    std::int32_t skip = -1;
    ConsumerType type = netmisc_parsefortasktype(block, length, queue, &skip);
    fuzz::check(skip >= 0 && skip <= (length > 0 ? length : 0), "a skip count outside the block");
    switch (type) {
    case ConsumerQueueManager:
    case ConsumerUpdate:
        fuzz::check(std::memcmp(block, kServiceMagic, kServiceMagicLength) == 0 && skip == kServiceHeaderLength,
                    "a service named by a header that is not at the start");
        break;
    case ConsumerStatus:
        fuzz::check(skip == 0 && std::memcmp(block, kStatusRequest, kStatusRequestLength) == 0,
                    "a status request that is none");
        break;
    case ConsumerInterpreter:
    case ConsumerSpooler:
        fuzz::check((type == ConsumerSpooler) == (queue > 0), "the queue selector was not followed");
        if (skip > 0)
            fuzz::check(std::memcmp(block + skip - kServiceHeaderLength, kServiceMagic, kServiceMagicLength) == 0,
                        "bytes dropped without a header");
        break;
    case ConsumerUnknown:
        break;
    default:
        fuzz::fail("a consumer type outside the table: " + std::to_string(type));
    }
    std::int32_t again = -1;
    fuzz::check(netmisc_parsefortasktype(block, length, queue, &again) == type && again == skip,
                "the choice is not a function of the block");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 4096)
        return 0;
    // A copy of the block's own size, so that a read past it is seen.
    std::string block(reinterpret_cast<const char*>(data), size);
    const char* p = block.data();
    int length = static_cast<int>(size);
    for (int queue : {0, 1, 2})
        checkChoice(p, length, queue);
    for (int cut = 0; cut < length; cut += 1 + cut / 8)
        checkChoice(p, cut, 0);
    return 0;
}
