// The Ethernet controller's register: commands and status reads.
#include "board/ether.h"

#include "platform/sim.h"

namespace {
constexpr std::uint32_t kLanControl = 0xb4000104;
int readLan() { return int(sim::regRead(kLanControl) & 0xFF); }
} // namespace

int transmit_command_done_status = 0;
SemId semMEnetTx = 0;
SemId semBCommand = 0;

// The set-up is marked as lost only after both resets, so that start_net configures the controller
// again.
void reset_lan()
{
    write_lan_reg(0x1E);
    write_lan_reg(0x1E);
    etherNoteReset();
}

void give_command_nowait(int command) { write_lan_reg(std::uint32_t(command)); }

// Sleeps until the interrupt gives semBCommand, so it must not be called at interrupt level.
void give_command(int command)
{
    give_command_nowait(command);
    semTake(semBCommand, WAIT_FOREVER);
}

int give_transmit_command(int command)
{
    give_command(command);
    return transmit_command_done_status;
}

// Selects only; for example, register 2 is written as 0x40.
void cmd_set_status(int n) { write_lan_reg(std::uint32_t(n & 3) * 32); }

int cmd_get_status(int n)
{
    cmd_set_status(n);
    return readLan();
}

namespace {
int status16(int n)
{
    cmd_set_status(n);
    // One selection serves two successive reads, low byte first: 0x34 then 0x12 gives 0x1234.
    int low = readLan();
    return low | (readLan() << 8);
}
} // namespace

int get_status_nc() { return status16(1); }
int get_byte_count_nc() { return status16(2); }
void cmd_int_ack() { write_lan_reg(0x80); }
void cmd_event_done() { semGive(semBCommand); }
