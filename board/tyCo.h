// The serial port's driver: the board's 8250-family UART, polled from the
// scaled clock (its interrupt line is not connected), behind small tty
// buffers.  Tasks use the device ("/tyCo/0") through the I/O system: a read
// waits for bytes, a write for room in the buffer.
#pragma once

#include <cstdint>

constexpr int S_iosLib_DRIVER_GLUT = 0xc0001;
constexpr int FIOBAUDRATE = 4;
constexpr int FIOSETOPTIONS = 3; // the line's terminal options
constexpr int FIOGETOPTIONS = 19;
constexpr int OPT_TERMINAL = 0x7f; // every terminal option

void tyCoReset();   // the module's load-time state (tests, reboot)
int tyCoDrv();   // installs the driver in the I/O system (once)
int tyCoDevCreate(const char* name, int channel, int readBufferSize, int writeBufferSize);
// FIOBAUDRATE (a rate of the table), FIONREAD (argument int*), FIOFLUSH,
// FIOSETOPTIONS and FIOGETOPTIONS (the options word is kept, not acted on).
int tyCoIoctl(int channel, int request, std::intptr_t argument);
int tyCoIntPoll();
// Whether bytes wait in channel 0's write buffer for the polled transmitter.
bool tyCoSending();
int tyCoHrdInit(int channel);
// Task side of the tty buffers: bytes received so far, bytes queued for
// sending (the count taken; the rest did not fit).
int tyCoRead(int channel, char* buffer, int maxBytes);
int tyCoWrite(int channel, const char* data, int n);
