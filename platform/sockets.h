// TCP sockets of the board's network stack, as a layer over host sockets.
// Every call that can block waits on the host (HostWait), so other tasks
// run meanwhile.  Descriptors are host descriptors; -1 is never valid.
#pragma once

#include <cstdint>
#include <string>

// Where the listeners bind: the address (dotted form) and an offset added
// to every well-known port, so that tests and several controllers on one
// host can share it.  Defaults: "127.0.0.1" and 0.
void netSetListenAddress(const std::string& address);
std::string netListenAddress();
void netSetPortOffset(int offset);
int netPortOffset();

// A listening socket on the listen address and port + offset; -1 with the
// reason (the host's text) in *reason.
int sockListen(int port, int backlog, std::string* reason);
// Waits for a connection; the new socket, or -1.  *peerIsLocal is set when
// the peer's address is the controller's own host (a loopback address or
// the listen address).
int sockAccept(int listener, bool* peerIsLocal);
// Receives up to length bytes, waiting at most timeoutMs (negative: no
// limit).  The count (> 0), 0 when the peer closed, kSockTimedOut or -1.
constexpr int kSockTimedOut = -2;
int sockRecv(int sock, void* buffer, int length, int timeoutMs);
// Waits as a kernel wait (the task does not wait on the host: other tasks
// run and the clock goes on, on the virtual clock too) until one of the
// sockets has something to read, its peer closed or it failed, at most
// ticks ticks (WAIT_FOREVER: no limit).  The count of such sockets, with
// ready[i] set for each (ready may be null), kSockTimedOut, or -1.
int sockAwait(const int* socks, int count, int ticks, bool* ready);
// sockRecv with the wait counted in ticks (a kernel wait, as sockAwait).
int sockRecvTicks(int sock, void* buffer, int length, int ticks);
// Up to length bytes that are there now, left in the socket (a look ahead):
// the count, 0 when the peer closed, kSockTimedOut when nothing is there,
// or -1.
int sockPeek(int sock, void* buffer, int length);
// Sends all of the bytes; the count sent (short only on a failure), or -1.
int sockSend(int sock, const void* buffer, int length);
// Waits as a kernel wait (as sockAwait) at most ticks until the socket
// takes bytes, then sends what it takes now of the length (> 0) bytes:
// the count sent (> 0), kSockTimedOut, or -1 (the peer went away).
int sockSendTicks(int sock, const void* buffer, int length, int ticks);
int sockClose(int sock);
// Ends a connection that is given up: both directions end at once (a task
// waiting on the socket wakes), what is not sent yet is dropped and the
// peer is reset when the socket is closed.
int sockAbort(int sock);
// A connection to the listen address at port + offset (for tests and
// tools); -1 on failure.
int sockConnect(int port);
// Ends both directions, waking a task that waits on the socket.
int sockShutdown(int sock);

// ---- Datagrams --------------------------------------------------------------

// The sender of a datagram, to answer it (IPv4 address and port, host order).
struct DatagramPeer {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
};
// A UDP socket bound to the listen address at port + offset; -1 with the
// reason in *reason.
int sockDatagram(int port, std::string* reason);
// Receives one datagram of up to length bytes (the rest of a longer one is
// lost), waiting at most timeoutMs (negative: no limit); its length,
// kSockTimedOut or -1.
int sockRecvFrom(int sock, void* buffer, int length, DatagramPeer* from, int timeoutMs);
// Sends one datagram; its length, or -1.
int sockSendTo(int sock, const void* buffer, int length, const DatagramPeer& to);
// A UDP socket of a test peer on the loopback address with a port of the
// host's choosing; -1 on failure.
int sockDatagramClient();
// Sends to the listen address at port + offset; its length, or -1.
int sockSendToListener(int sock, const void* buffer, int length, int port);
