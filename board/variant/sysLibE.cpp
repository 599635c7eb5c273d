#include "board/variant/sysLibE.h"

#include "board/dma.h"
#include "board/sysLib.h"
#include "platform/board.h"
#include "platform/eeprom.h"
#include "platform/sim.h"

std::uint32_t dmawait = 272;
std::uint32_t dmawait2 = 80;
std::uint32_t dmawaithi = 80;

namespace {

constexpr std::uint32_t kMemCtrl = 0xb0000004;

std::uint32_t ctrl1AtInit() { return isRev7OrAbove() ? 0x77 : 0x1F; }

// Both kinds of the port's interrupt come on one vector: the driver tells
// them apart itself.
int parlOrDma() { return 105; }

// Waits until the counter has advanced by n steps from now.  The
// difference is taken modulo 2^32, so a target past the counter's wrap is
// reached only after the wrap.
void waitCounts(std::uint32_t n)
{
    std::uint32_t start = sysGetCount();
    while (sysGetCount() - start < n)
        sim::regRead(kDma3AckTiming);
}

void beforeHoldingRead()
{
    std::uint32_t c = (sim::regRead(kDma3AckTiming) >> 12) & 0x3FF;
    std::uint32_t r = ((sim::regRead(kMemCtrl) >> 8) & 0xFF) * 4;
    waitCounts(dmaHoldingWait(c, r));
}

const SysBoardVariant kSecondImage = {
    ctrl1AtInit,
    parlOrDma,
    {0x0400, 100, 0, 0}, // the SCSI controller directly
    beforeHoldingRead,
};

} // namespace

std::uint32_t dmaHoldingWait(std::uint32_t c, std::uint32_t r)
{
    if (c < dmawait)
        return c + dmawait2;
    if (c > r - dmawaithi)
        return c - (r - dmawaithi);
    return 0;
}

void sysUseSecondImageRoutines()
{
    sysSetBoardVariant(&kSecondImage);
    boardSetSerialPresent(false);
}
