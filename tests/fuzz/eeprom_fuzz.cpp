// The EEPROM's records: the bytes are the network record (as many as the
// chip's area holds go into the chip, and the whole input is parsed as a
// record as well), followed by the two stored copies of the hardware-
// information record (the EEPROM's and the clock memory's, 50 bytes each).
// A record that parses is turned into the boot line, and written back: a
// record written from parsed settings must parse again and write back to
// the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzzSupport.h"
#include "host/system/usrNetwork.h"
#include "platform/eeprom.h"
#include "platform/rtc.h"

namespace {

// Writes the record from the settings; the record's length, or -1.
int recordOf(const BootParams& p, unsigned char (&out)[kNetConfigBufferSize])
{
    int length = 0;
    std::memset(out, 0, sizeof out);
    if (usrNetConfigWrite(&p, out, &length) != 0)
        return -1;
    fuzz::check(length > 0 && length <= kNetConfigRecordMax, "a record longer than the chip's area");
    return length;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::kernelStart(ClockMode::Virtual, "tFuzz", 100);
    fuzz::quietConsole();
    // A network start brings the Ethernet controller up (off any segment).
    fuzz::boardStart();
    eepromSetFile(""); // the chips' bytes in memory only
    rtClockSetFile("");
    eepromInit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 4096)
        return 0;
    // The chips: the network area, then the two information copies; what
    // the input does not give reads as an unprogrammed chip.
    unsigned char net[kEepromNetSize];
    unsigned char copies[2][kEepromBufSize];
    std::memset(net, 0xFF, sizeof net);
    std::memset(copies, 0xFF, sizeof copies);
    std::memcpy(net, data, std::min<std::size_t>(size, sizeof net));
    if (size > sizeof net)
        std::memcpy(copies, data + sizeof net, std::min<std::size_t>(size - sizeof net, sizeof copies));
    eepromWrite(net, sizeof net);
    eepromWriteBuf(copies[0], kEepromBufSize, 0);
    rtClockWriteBuf(copies[1], kRtcMemSize, 0);

    unsigned char info[kHwInfoSize];
    passGetInfo(info);
    unsigned char mac[6];
    usrNetHardwareAddressGet(mac);
    usrNetInit();

    BootParams first{};
    if (usrNetConfigParse(&first, data, int(size)) != 0)
        return 0;
    char line[512];
    usrNetMakeBootString(&first, line);
    fuzz::check(std::strlen(line) < sizeof line, "the boot line overran its buffer");

    unsigned char once[kNetConfigBufferSize];
    int onceLength = recordOf(first, once);
    if (onceLength < 0)
        return 0;
    BootParams second{};
    fuzz::check(usrNetConfigParse(&second, once, onceLength) == 0, "a written record does not parse");
    unsigned char twice[kNetConfigBufferSize];
    int twiceLength = recordOf(second, twice);
    fuzz::check(twiceLength == onceLength && std::memcmp(once, twice, std::size_t(onceLength)) == 0,
                "a record written from its own settings changes");
    return 0;
}
