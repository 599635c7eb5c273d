// The Ethernet driver: brings the controller up once, sends frames for all
// three protocol families through one transmit routine, receives every frame
// by DMA into a 16 KB receive area, classifies it at interrupt level and
// hands AppleTalk, TCP/IP and NetWare frames, each copied into a driver
// buffer (board/bufferLib.h), to the stack that owns them.
//
// The stacks reach the driver only through the network hooks of
// board/sysStubs.h:
// - transmit: appleTransmitPtr, ipxTransmitPtr, tcpipTransmitPtr, each
//   (frame, length) with the frame laid out as a 2-byte length (high byte
//   first) followed by destination, source, type or length field and data;
//   start_net points them at cmd_transmit (the length argument is unused).
// - receive: lapnetIntrPtr (AppleTalk) and ipxnetIntrPtr (NetWare), called
//   at interrupt level as (0, buffer, length) while the stack's switch
//   (eEnableAtalk, eEnableNovell) is on.  The hook owns the buffer and gives
//   it back with bufferReturn once it has consumed the frame; it must only
//   queue it.  TCP/IP frames go to zt5netIntr (board/zt5netDrv.h).
#pragma once

#include <cstdint>

#include "board/sysStubs.h"
#include "platform/kernel.h"

// The class stage 1 gives a received frame.
enum EtherFrameClass {
    kFrameNotDelivered = 0, // bad or unusable
    kFrameAppleTalk = 1,
    kFrameTcpIp = 2,
    kFrameNetWare = 3,      // IPX
    kFrameNetBios = 4,      // to the NetBIOS group address: counted, dropped
    kFrameOther = 5,        // counted, dropped
};

constexpr int kEtherRxAreaSize = 16384;
constexpr int kEtherMaxFrame = 1514;   // without the check sequence
constexpr int kEtherMinFrame = 60;
constexpr int kEtherTxBufferSize = 1516; // the length prefix and the largest frame
constexpr int kEtherIntVector = 106;

// Statistics, cleared at load.
struct EtherStats {
    // receive status bits
    std::uint32_t rx_coll, rx_ia_match, rx_no_match, rx_no_sfd, rx_short, rx_overrun, rx_align, rx_crc_err,
        rx_len_err, rx_type, rx_ok;
    // receive path
    std::uint32_t tcpipRxCount, appleRxCount, novellRxCount, tcpipRxBufferNull, appleRxBufferNull,
        novellRxBufferNull, ePtrNull, eLenNotValid, eFrameLenLongerThanReceived, rx_last_end_wrap_around,
        rx_dma_buf_overrun, rx_header_wrap_around, rx_bad_packet, unsupported_netbios;
    // transmit status bits, and the retries
    std::uint32_t tx_too_long, tx_max_coll, tx_hrt_beat, tx_deferred, tx_overrun, tx_lost_cts, tx_lost_crs,
        tx_late_col, tx_coll, tx_ok, tx_retransmits;
    // interrupt events
    std::uint32_t ie_setup_done, ie_configure_done, ie_mc_setup_done, ie_transmit_done, ie_tdr_done,
        ie_dump_done, ie_diagnose_passed, ie_diagnose_failed, ie_transmit_no_crc_done, ie_retransmit_done,
        ie_execution_aborted, ie_reception_aborted, ie_stop_reg_hit, ie_end_of_frame, ie_unknown_event;
};
extern EtherStats etherStats;

// Delivery switches: a class is delivered only while its switch is on.
extern int eEnableAtalk;  // set by the AppleTalk stack when it starts
extern int eEnableNovell; // set by the IPX engine when it starts
extern int zt5netActive;  // set by start_net (TCP/IP)

extern unsigned char zt5netNode[6]; // the station address
extern std::uint32_t zt5netStartTick;

// The receive area (program addresses, cached view): the next frame to
// process, the DMA channel's address at the last receive event, and where
// the frames stop and the next begins at the start of the area.
extern std::uint32_t EtherDMABuf;
extern std::uint32_t EtherDMABufReadPtr;
extern std::uint32_t EtherDMABufWritePtr;
extern std::uint32_t EtherDMABufWrapAroundPtr;

// ---- Bring-up, transmit, interrupt ----------------------------------------

// Brings the controller up once; a later call does nothing unless the
// controller was reset since, when it is set up again (configuration,
// address, receiver).  0, or -1 when there is no memory for its areas.
int start_net();
// Sends one frame (transmit layout); blocks the caller until the controller
// reports; never at interrupt level.  A frame below 60 bytes is padded with
// zeros (and 60 is written into its length bytes); one above 1514 bytes is
// counted in tx_too_long and not sent.
void cmd_transmit(unsigned char* frame, int length);
unsigned char* ether_get_addr(); // fills zt5netNode from the network settings
unsigned char* cmd_get_addr();   // zt5netNode
void ether_int_handler();
void eDumpRxStat();
void eDumpStat();

// ---- Receive path (board/erecv.cpp) --------------------------------------

// Receives one frame at an end-of-frame event.
void recv_fast_nc();
// Classifies the frame of `length` bytes at `frame` in the receive area
// (counting the status bits); the wrap-around pointer splits it.
int penetProcessIntrStage1(int status, std::uint32_t frame, int length);
// Hands a frame of a class to its stack, copied into a driver buffer.
void penetProcessIntrStage2(int status, std::uint32_t frame, int length, int frameClass);
// Allocates the receive area once and puts the pointers at its start; 0,
// or -1 without memory.
int recv_area_init();

// ---- Controller register (board/lan.cpp) ----------------------------------

void reset_lan();              // two reset commands
void give_command(int command); // issues it and waits for its completion event
void give_command_nowait(int command);
int give_transmit_command(int command); // the transmit status
void cmd_set_status(int n);             // status register n for the next reads
int cmd_get_status(int n);              // its first byte
int get_status_nc();                    // register 1, 16 bits
int get_byte_count_nc();                // register 2, 16 bits
void cmd_int_ack();
void cmd_event_done();                  // gives the command semaphore
extern int transmit_command_done_status;
extern SemId semMEnetTx;  // serialises transmits
extern SemId semBCommand; // given by the interrupt when a command completes

// Called by reset_lan: the controller has forgotten its set-up.
void etherNoteReset();

// Everything back to load time (tests, the board's reset).
void etherDriverReset();
