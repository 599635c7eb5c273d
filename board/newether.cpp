// The Ethernet driver's bring-up, transmit routine, interrupt routine and
// statistics.
#include <cstdio>
#include <cstring>

#include "board/bootParams.h"
#include "board/bufferLib.h"
#include "board/cacheLib.h"
#include "board/dma.h"
#include "board/ether.h"
#include "board/sysLib.h"
#include "board/zt5netDrv.h"
#include "platform/sim.h"

EtherStats etherStats{};
int eEnableAtalk = 0;
int eEnableNovell = 0;
// start_net sets this near the end of the first bring-up, once the transmit pointers are in place.
int zt5netActive = 0;
unsigned char zt5netNode[6] = {};
// Taken at the first bring-up; setting the controller up again after a reset leaves it unchanged.
std::uint32_t zt5netStartTick = 0;

namespace {

constexpr std::uint32_t kStatusIntMask = 0x800; // the controller's line

// Controller parameter blocks, each a 2-byte count (high byte first) and
// the bytes.
const unsigned char kConfigBlock1[4] = {0x00, 0x00, 0x00, 0x00};
// The count 0x0010 is 16, the number of bytes that follow it; a change in length must change both.
const unsigned char kConfigBlock2[18] = {0x00, 0x10, 0x40, 0xAA, 0x00, 0x2E, 0x00, 0x60, 0x00,
                                         0xF2, 0x40, 0x00, 0x00, 0x5B, 0x0F, 0x3F, 0x02, 0x39};
// The count is 6. The six bytes after it are placeholders that cmd_set_addr overwrites in its own
// copy.
const unsigned char kAddressTemplate[10] = {0x00, 0x06, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x00, 0x00};
constexpr int kDumpBytes = 86;
constexpr int kBlockArea = 128; // the aligned area every parameter block is copied to

// Together with lanWasReset this selects what start_net does: full bring-up, controller set-up
// only, or nothing.
int initted = 0;
bool lanWasReset = false;       // the controller forgot its set-up since it was brought up
// Also serves as the mark that the buffers exist: start_net allocates only while it is 0.
std::uint32_t packet_data = 0;  // the transmit buffer
std::uint32_t blockArea = 0;

unsigned char* bytesAt(std::uint32_t address, int n) { return sim::memPhys(address, std::uint32_t(n)); }

// For counters changed outside the interrupt routine. tx_too_long, for one, is raised both by
// cmd_transmit and by the interrupt routine through eSaveTxStat; without the lock an increment
// could be lost between the read and the write.
void bump(std::uint32_t& counter)
{
    int key = intLock();
    ++counter;
    intUnlock(key);
}

void penetInit()
{
    semMEnetTx = semMCreate(SEM_Q_FIFO);
    if (!semMEnetTx)
        std::printf("penetInit: SEMMCREATE FAILED\n");
    // Created empty, so a take waits until something has given it.
    semBCommand = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (!semBCommand)
        std::printf("penetInit: SEMBCREATE FAILED\n");
}

void cmd_init_intr()
{
    // The routine is connected before the controller's line is enabled, so the first interrupt
    // already finds it.
    intConnect(kEtherIntVector, ether_int_handler);
    // Read and written with interrupts held off: the simulated processor has
    // one status register, and an interrupt routine running meanwhile (on
    // another host thread) masks its own levels in it until it returns;
    // written back after that, the routine's mask would stay, the clock's
    // level with it.
    int key = intLock();
    sim::cpuSetStatus(sim::cpuStatus() | kStatusIntMask);
    intUnlock(key);
}

// Copies a parameter block to the aligned area, starts it on the transmit
// channel and issues the command.
void sendBlock(const unsigned char* block, int n, int command)
{
    // n must not exceed kBlockArea; the blocks sent here are at most 18 bytes long.
    std::memcpy(bytesAt(blockArea, n), block, std::size_t(n));
    StartEtherDMAXmit(blockArea, std::uint32_t(n), 1);
    give_command(command);
}

void cmd_initialize_lan()
{
    // The reset comes first because it costs the controller its set-up; done later it would undo
    // both blocks.
    reset_lan();
    sendBlock(kConfigBlock1, sizeof kConfigBlock1, 0x12);
    sendBlock(kConfigBlock2, sizeof kConfigBlock2, 0x12);
}

void cmd_set_addr(const unsigned char* address)
{
    unsigned char block[sizeof kAddressTemplate];
    std::memcpy(block, kAddressTemplate, sizeof block);
    std::memcpy(block + 2, address, 6);
    // start_net passes the result of ether_get_addr, which is zt5netNode itself. Source and
    // destination are then the same array, which memmove allows and memcpy does not.
    std::memmove(zt5netNode, address, 6);
    sendBlock(block, sizeof block, 0x11);
}

void cmd_dump()
{
    // Zeroed first, so bytes the controller does not deliver print as 0 and not as remains of an
    // earlier parameter block.
    std::memset(bytesAt(blockArea, kDumpBytes), 0, kDumpBytes);
    // The channel is started before the command so that it is ready when the controller delivers
    // its data, and SyncEtherDMA comes before the area is read.
    StartEtherDMARcv(blockArea, kDumpBytes, 1);
    give_command(0x06);
    SyncEtherDMA();
    const unsigned char* d = bytesAt(blockArea, kDumpBytes);
    std::printf("Dumping Parameters:\n");
    std::printf("%s length %d:\n", "dump_data", kDumpBytes);
    for (int i = 0; i < kDumpBytes; ++i) {
        std::printf("0x%02x, ", d[i]);
        // Eight values to a line: the 86 bytes make ten full lines and one of six, which the
        // newline after the loop ends.
        if (i % 8 == 7)
            std::printf("\n");
    }
    std::printf("\n");
}

// Sends no block and looks at no result. The outcome arrives as an interrupt event, which
// eSaveIntStat counts as passed (7) or failed (15).
void cmd_diagnose() { give_command(0x17); }

// Starts the receive channel on the whole area and enables reception.
void recv_init()
{
    // Read and write pointers start out equal, meaning nothing received yet, and the wrap pointer
    // lies one past the area's end. They are set before the channel starts, since frames may
    // arrive as soon as reception is enabled.
    EtherDMABufReadPtr = EtherDMABuf;
    EtherDMABufWritePtr = EtherDMABuf;
    EtherDMABufWrapAroundPtr = EtherDMABuf + kEtherRxAreaSize;
    StartEtherDMARcv(EtherDMABuf, kEtherRxAreaSize, 0);
    give_command_nowait(0x08);
}

// The table is indexed by the event code, so its order is fixed by the controller. It has an entry
// for each of the 16 values four bits can take; codes 0 and 14 share the unknown-event counter.
void eSaveIntStat(int e)
{
    std::uint32_t* counters[16] = {
        &etherStats.ie_unknown_event,     &etherStats.ie_setup_done,        &etherStats.ie_configure_done,
        &etherStats.ie_mc_setup_done,     &etherStats.ie_transmit_done,     &etherStats.ie_tdr_done,
        &etherStats.ie_dump_done,         &etherStats.ie_diagnose_passed,   &etherStats.ie_end_of_frame,
        &etherStats.ie_transmit_no_crc_done, &etherStats.ie_reception_aborted, &etherStats.ie_stop_reg_hit,
        &etherStats.ie_retransmit_done,   &etherStats.ie_execution_aborted, &etherStats.ie_unknown_event,
        &etherStats.ie_diagnose_failed};
    ++*counters[e & 15];
}

int eSaveTxStat()
{
    // The status is then read as two bytes from the same register, low byte first, so the two
    // reads must stay in this order.
    cmd_set_status(1);
    int low = int(sim::regRead(0xb4000104) & 0xFF);
    int high = int(sim::regRead(0xb4000104) & 0xFF);
    struct Bit {
        int mask;
        std::uint32_t* counter;
    };
    const Bit lowBits[] = {{0x10, &etherStats.tx_too_long}, {0x20, &etherStats.tx_max_coll},
                           {0x40, &etherStats.tx_hrt_beat}, {0x80, &etherStats.tx_deferred}};
    const Bit highBits[] = {{0x01, &etherStats.tx_overrun}, {0x02, &etherStats.tx_lost_cts},
                            {0x04, &etherStats.tx_lost_crs}, {0x08, &etherStats.tx_late_col},
                            {0x80, &etherStats.tx_coll},     {0x20, &etherStats.tx_ok}};
    // The bits are tested independently: one transmission can raise several counters, for example
    // both tx_coll and tx_ok.
    for (const Bit& b : lowBits)
        if (low & b.mask)
            ++*b.counter;
    for (const Bit& b : highBits)
        if (high & b.mask)
            ++*b.counter;
    // The high byte moves up by eight bits, so its 0x20, counted as tx_ok, becomes the 0x2000 that
    // cmd_transmit tests.
    return low | (high << 8);
}

} // namespace

// Refreshes the shared node address and returns that array, not a copy; a later call or
// cmd_set_addr changes what the caller's pointer shows.
unsigned char* ether_get_addr()
{
    usrNetHardwareAddressGet(zt5netNode);
    return zt5netNode;
}

// Returns the same array as ether_get_addr, but without fetching the hardware address again.
unsigned char* cmd_get_addr() { return zt5netNode; }

// Brings the interface up, or sets the controller up again after a reset noted by etherNoteReset.
// It returns 0 when the interface is up, including when there was nothing to do, and -1 when the
// buffers could not be had.
int start_net()
{
    if (initted && !lanWasReset)
        return 0;
    if (!packet_data) {
        packet_data = memCached(cacheDmaMalloc(kEtherTxBufferSize));
        blockArea = memCached(cacheDmaMalloc(kBlockArea));
        // The allocator's result has already gone through memCached, so a failed allocation shows
        // as memCached(0), which need not be 0.
        if (packet_data == memCached(0) || blockArea == memCached(0) || recv_area_init() != 0) {
            std::printf("start_net: no memory for the controller's buffers\n");
            // Back to 0, so that the next call tries the allocation again instead of taking the
            // buffers as present.
            packet_data = blockArea = 0;
            return -1;
        }
    }
    // Semaphores, interrupt connection, buffers and transmit pointers outlive a controller reset.
    // Only what the controller itself held is sent again: configuration, address and the receive
    // channel.
    if (initted) {
        // The controller was reset after its bring-up: set it up again.
        cmd_initialize_lan();
        cmd_set_addr(ether_get_addr());
        recv_init();
        lanWasReset = false;
        return 0;
    }
    std::printf("start_net: --->\n");
    initted = 1;
    std::printf("start_net: 1\n");
    // The semaphores are made before the interrupt is connected and before the first command is
    // given.
    penetInit();
    std::printf("start_net: 2\n");
    cmd_init_intr();
    std::printf("start_net: 3\n");
    cmd_initialize_lan();
    std::printf("start_net: 4\n");
    cmd_set_addr(ether_get_addr());
    std::printf("start_net: 5\n");
    cmd_dump();
    std::printf("start_net: 6\n");
    cmd_diagnose();
    std::printf("start_net: 7\n");
    bufferInit();
    std::printf("start_net: 8\n");
    recv_init();
    std::printf("start_net: 9\n");
    zt5netStartTick = tickGet();
    // All three protocols get the same routine, so their frames queue on one mutex for the one
    // transmit buffer. The pointers are set only after the controller has been configured and
    // reception started.
    tcpipTransmitPtr = cmd_transmit;
    appleTransmitPtr = cmd_transmit;
    ipxTransmitPtr = cmd_transmit;
    zt5netActive = 1;
    // Drops a reset noted during the steps above, since the controller has just been set up.
    lanWasReset = false;
    std::printf("start_net: <---\n");
    std::fflush(stdout);
    return 0;
}

// Only leaves a mark; the work is done by the next start_net. Before the first bring-up there is
// nothing to mark, as that does the whole set-up anyway.
void etherNoteReset()
{
    if (initted)
        lanWasReset = true;
}

// Sends one frame, which starts with a 2-byte length, high byte first, not counting those two
// bytes. The second parameter is unused. Nothing tells the caller whether the frame went out; that
// shows only in the statistics.
void cmd_transmit(unsigned char* frame, int)
{
    if (!frame)
        return;
    // Held until the last attempt is over, because retries send from the same transmit buffer.
    if (semTake(semMEnetTx, WAIT_FOREVER) != OK) {
        std::printf("cmd_transmit: SEMTAKE FAILED\n");
        return;
    }
    int given = (frame[0] << 8) | frame[1];
    if (given > kEtherMaxFrame) {
        // It would not fit the transmit buffer, nor is it a frame.
        bump(etherStats.tx_too_long);
    } else {
        int length = given;
        if (length < kEtherMinFrame) {
            length = kEtherMinFrame;
            // The padded length is written back into the caller's frame, so the frame must be
            // writable. Only the low byte carries it, which needs a minimum below 256.
            frame[0] = 0;
            frame[1] = kEtherMinFrame;
        }
        // The caller's frame ends after its own length: the rest is zeros.
        unsigned char* tx = bytesAt(packet_data, length + 2);
        // Copies by the given length, not the padded one, so nothing past the caller's data is
        // read.
        std::memcpy(tx, frame, std::size_t(given) + 2);
        std::memset(tx + 2 + given, 0, std::size_t(length - given));
        StartEtherDMAXmit(packet_data, std::uint32_t(length + 2), 1);
        int status = give_transmit_command(0x14);
        // 0x2000 is the tx_ok bit of the status from eSaveTxStat. With ten retries a frame is
        // tried at most eleven times, and the channel is started afresh for each.
        for (int retry = 0; retry < 10 && !(status & 0x2000); ++retry) {
            bump(etherStats.tx_retransmits);
            StartEtherDMAXmit(packet_data, std::uint32_t(length + 2), 0);
            status = give_transmit_command(0x14);
        }
    }
    if (semGive(semMEnetTx) != OK)
        std::printf("cmd_transmit: SEMGIVE FAILED\n");
}

// Counts the event, then handles it by its code. Codes 1, 2, 6 and 7 are the low digits of the
// commands start_net sends (0x11, 0x12, 0x06, 0x17), and 15 is the failed form of 7.
void ether_int_handler()
{
    int e = cmd_get_status(0) & 0x0F;
    eSaveIntStat(e);
    switch (e) {
    case 1:
    case 2:
    case 6:
    case 7:
    case 15:
        cmd_event_done();
        cmd_int_ack();
        break;
    case 4:
    case 12:
        // Stored before the event is marked done, so code that goes on after that finds the status
        // of this transmission.
        transmit_command_done_status = eSaveTxStat();
        cmd_event_done();
        cmd_int_ack();
        break;
    // A received frame. No cmd_int_ack is issued in this branch, unlike the others.
    case 8: recv_fast_nc(); break;
    // Codes 0, 3, 5, 9, 10, 11, 13 and 14 are acknowledged but complete no command.
    default: cmd_int_ack(); break;
    }
}

namespace {
void printCounters(const std::pair<const char*, std::uint32_t>* list, int n)
{
    for (int i = 0; i < n; ++i)
        std::printf("%s: %u\n", list[i].first, unsigned(list[i].second));
}
} // namespace

void eDumpRxStat()
{
    const EtherStats& s = etherStats;
    // The values are copied into the list before printing starts, so counting that goes on
    // meanwhile does not change the lines still to come.
    const std::pair<const char*, std::uint32_t> list[] = {
        {"rx_collisions", s.rx_coll},
        {"rx_ia_match", s.rx_ia_match},
        {"rx_no_match", s.rx_no_match},
        {"rx_no_sfd", s.rx_no_sfd},
        {"rx_short", s.rx_short},
        {"rx_overrun", s.rx_overrun},
        {"rx_align", s.rx_align},
        {"rx_crc_err", s.rx_crc_err},
        {"rx_len_err", s.rx_len_err},
        {"rx_type", s.rx_type},
        {"rx_ok", s.rx_ok},
        {"tcpipRxCount", s.tcpipRxCount},
        {"appleRxCount", s.appleRxCount},
        {"novellRxCount", s.novellRxCount},
        {"tcpipRxBufferNull", s.tcpipRxBufferNull},
        {"appleRxBufferNull", s.appleRxBufferNull},
        {"novellRxBufferNull", s.novellRxBufferNull},
        {"ePtrNull", s.ePtrNull},
        {"eLenNotValid", s.eLenNotValid},
        {"eFrameLenLongerThanReceived", s.eFrameLenLongerThanReceived},
        {"rx_last_end_wrap_around", s.rx_last_end_wrap_around},
        {"rx_dma_buf_overrun", s.rx_dma_buf_overrun},
        {"rx_header_wrap_around", s.rx_header_wrap_around},
        {"rx_bad_packet", s.rx_bad_packet},
        {"unsupported_netbios", s.unsupported_netbios},
    };
    printCounters(list, int(sizeof list / sizeof list[0]));
}

void eDumpStat()
{
    const EtherStats& s = etherStats;
    const std::pair<const char*, std::uint32_t> list[] = {
        {"tx_too_long", s.tx_too_long},
        {"tx_max_coll", s.tx_max_coll},
        {"tx_hrt_beat", s.tx_hrt_beat},
        {"tx_deferred", s.tx_deferred},
        {"tx_overrun", s.tx_overrun},
        {"tx_lost_cts", s.tx_lost_cts},
        {"tx_lost_crs", s.tx_lost_crs},
        {"tx_late_col", s.tx_late_col},
        {"tx_coll", s.tx_coll},
        {"tx_ok", s.tx_ok},
        {"tx_retransmits", s.tx_retransmits},
        {"ie_setup_done", s.ie_setup_done},
        {"ie_configure_done", s.ie_configure_done},
        {"ie_mc_setup_done", s.ie_mc_setup_done},
        {"ie_transmit_done", s.ie_transmit_done},
        {"ie_tdr_done", s.ie_tdr_done},
        {"ie_dump_done", s.ie_dump_done},
        {"ie_diagnose_passed", s.ie_diagnose_passed},
        {"ie_diagnose_failed", s.ie_diagnose_failed},
        {"ie_transmit_no_crc_done", s.ie_transmit_no_crc_done},
        {"ie_retransmit_done", s.ie_retransmit_done},
        {"ie_execution_aborted", s.ie_execution_aborted},
        {"ie_reception_aborted", s.ie_reception_aborted},
        {"ie_stop_reg_hit", s.ie_stop_reg_hit},
        {"ie_end_of_frame", s.ie_end_of_frame},
        {"ie_unknown_event", s.ie_unknown_event},
    };
    // The count comes from the array, so a new counter needs only its line in the list.
    printCounters(list, int(sizeof list / sizeof list[0]));
}

// Returns the driver to its state before start_net, so the next call does the full bring-up with
// new buffers and semaphores. The old handles are only zeroed here, not released, and nothing is
// sent to the controller.
void etherDriverReset()
{
    etherStats = EtherStats{};
    eEnableAtalk = eEnableNovell = zt5netActive = 0;
    std::memset(zt5netNode, 0, sizeof zt5netNode);
    zt5netStartTick = 0;
    initted = 0;
    lanWasReset = false;
    packet_data = blockArea = 0;
    semMEnetTx = semBCommand = 0;
    transmit_command_done_status = 0;
    EtherDMABuf = EtherDMABufReadPtr = EtherDMABufWritePtr = EtherDMABufWrapAroundPtr = 0;
    bufferLibReset();
    zt5netDrvReset();
}
