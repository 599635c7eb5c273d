// The remote panel's requests: the input is a run of datagrams, each a
// length byte and that many bytes (cut at the input's end).  Each goes
// through the decoder with the state of the ones before; a screen request
// is answered from the driver's state.  An action needs a full datagram
// before it, a key event 12 bytes, and the answer carries the last tag.
#include <cstdint>
#include <cstring>

#include "fuzzSupport.h"
#include "panel/rconsole.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    RconsoleLast last;
    std::size_t i = 0;
    while (i < size) {
        std::size_t n = data[i++];
        if (n > size - i)
            n = size - i;
        unsigned char datagram[kRconsoleRequestMax];
        std::memcpy(datagram, data + i, n);
        i += n;
        RconsoleRequest r = rconsoleDecode(datagram, int(n), last);
        if (r.action == RconsoleAction::Ignore)
            continue;
        fuzz::check(last.valid, "an action only after a full datagram");
        fuzz::check(r.tag == last.tag, "the tag of the last full datagram");
        if (r.action == RconsoleAction::Key)
            fuzz::check(n >= 12 && last.command == 2, "a key event of 12 bytes or more");
        if (r.action == RconsoleAction::Screen) {
            fuzz::check(last.command == 1, "a screen request");
            unsigned char reply[kRconsoleReplySize];
            rconsoleScreenReply(r.tag, reply);
            fuzz::check(reply[3] == 1 && reply[4] == (r.tag >> 24) && reply[7] == (r.tag & 0xFF),
                        "the reply carries the command and tag");
        }
    }
    return 0;
}
