// The remote panel: a workstation mirrors the front panel over UDP (port
// 22833 plus the port offset, on the listen address).  It asks for the
// panel's state and display memory and may give key events to the key
// watcher's event procedure.  Started by name from the console only.
//
// Requests (at most 256 bytes read; 32-bit big-endian words): command (1
// screen, 2 key event), tag (echoed), key number (command 2).  A datagram
// shorter than 8 bytes repeats the command and tag of the last full one.
#pragma once

#include <cstdint>

constexpr int kRconsolePort = 22833;
constexpr int kRconsoleRequestMax = 256;
constexpr int kRconsoleReplySize = 180;

enum class RconsoleAction { Ignore, Screen, Key, KeyTooSmall };

// The command and tag of the last datagram of 8 bytes or more.
struct RconsoleLast {
    bool valid = false;
    std::uint32_t command = 0;
    std::uint32_t tag = 0;
};
struct RconsoleRequest {
    RconsoleAction action = RconsoleAction::Ignore;
    std::uint32_t tag = 0;
    std::int32_t key = 0;
};
RconsoleRequest rconsoleDecode(const unsigned char* data, int length, RconsoleLast& last);

// The screen reply: 1, the tag, the driver's state words and the 128
// bytes of its display shadow.
void rconsoleScreenReply(std::uint32_t tag, unsigned char out[kRconsoleReplySize]);

extern int rconsoleExitFlag;
// Binds the port and starts the server task "q415rcon" on it; -1 (with
// the reason on the console) when a server runs, the port is taken or the
// task cannot be created.
int TLCDStartRemoteConsole();
// Ends the server at once and waits (at most 5 s) until it has let the
// port go, so that it can be started again.
void EndRemoteConsole();
// The server on the caller's task, until EndRemoteConsole.
void RemoteConsoleServer();
