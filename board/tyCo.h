// The serial port's driver: the board's 8250-family UART, polled from the
// scaled clock (its interrupt line is not connected), behind small tty
// buffers that tasks read and write.
#pragma once

constexpr int S_iosLib_DRIVER_GLUT = 0xc0001;
constexpr int FIOBAUDRATE = 4;

void tyCoReset();   // the module's load-time state (tests, reboot)
int tyCoDrv();
int tyCoDevCreate(const char* name, int channel, int readBufferSize, int writeBufferSize);
int tyCoIoctl(int channel, int request, int argument);
int tyCoIntPoll();
int tyCoHrdInit(int channel);
// Task side of the tty buffers: bytes received so far, bytes queued for
// sending (the count taken; the rest did not fit).
int tyCoRead(int channel, char* buffer, int maxBytes);
int tyCoWrite(int channel, const char* data, int n);
