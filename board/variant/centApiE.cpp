/*
 * Serves print jobs one at a time from "/cent0" over a single descriptor and offers the calls as a
 * CentPort. centCheckNextJob blocks until a job's first byte arrives and keeps it, centRead hands
 * that byte out ahead of the rest, and centClose ends the job. Two semaphores stay taken from a
 * successful check until the close, so the next check waits for it. centInitServer must have
 * created them beforehand.
 */
#include "board/variant/centApiE.h"

#include "board/variant/centDrvE.h"
#include "platform/ios.h"
#include "platform/kernel.h"

namespace vzt5e {

namespace {

int timeout = 0;
int mode = 0;
int fdCent = -1;
char first_byte = 0;
int is_first_time = 0;
bool endSeen = false; // the device gave the job's end behind the first byte
SemId semBJobInProgress = 0;
SemId semBJobActive = 0;

int open_device()
{
    int fd = ios::open("/cent0", ios::RDONLY, 0);
    if (fd < 0)
        return -1;
    // Mode and timeout are set anew at each open; if the driver refuses either, the descriptor is
    // given up.
    if (ios::ioctl(fd, kCentIoctlMode, mode) != 0 || ios::ioctl(fd, kCentIoctlTimeout, timeout) != 0) {
        ios::close(fd);
        return -1;
    }
    return fd;
}

int lineStatus(int status)
{
    // Without an open job there is no descriptor to send the status through, so the call does
    // nothing and returns 0.
    if (fdCent < 0)
        return 0;
    return ios::ioctl(fdCent, kCentIoctlLine, status);
}

int readPort(char* buffer, int* length, int* eof)
{
    qbxCentRead(buffer, length, eof);
    return 0;
}

int closePort() { return centClose(); }

} // namespace

int centInitServer(int timeoutSeconds, int ignoreEof)
{
    // Both semaphores start full, so the first check passes at once. A repeated call keeps the
    // ones that exist.
    if (!semBJobInProgress)
        semBJobInProgress = semBCreate(SEM_Q_FIFO, SEM_FULL);
    if (!semBJobInProgress)
        return -1;
    if (!semBJobActive)
        semBJobActive = semBCreate(SEM_Q_FIFO, SEM_FULL);
    if (semBJobActive && centInitDriver() == 0 && centCreateDevice("/cent0") == 0) {
        timeout = timeoutSeconds;
        mode = ignoreEof ? 1 : 0;
        return 0;
    }
    centUnloadDriver();
    return -1;
}

int centCheckNextJob()
{
    if (semTake(semBJobInProgress, WAIT_FOREVER) != OK)
        return -1;
    fdCent = open_device();
    if (fdCent < 0) {
        semGive(semBJobInProgress);
        return -1;
    }
    // A read without a byte is the end of an empty job, so the device is opened again for the next
    // one. The new open also clears the driver's textState, which after an end byte would make
    // further reads return 0.
    while (ios::read(fdCent, &first_byte, 1) <= 0) {
        ios::close(fdCent);
        fdCent = open_device();
        if (fdCent < 0) {
            semGive(semBJobInProgress);
            return -1;
        }
    }
    // Taken only once a byte is there, so centWaitForEndOfJob does not block while the server is
    // merely waiting for a job.
    if (semTake(semBJobActive, WAIT_FOREVER) != OK) {
        semGive(semBJobInProgress);
        ios::close(fdCent);
        fdCent = -1;
        return -1;
    }
    is_first_time = 1;
    endSeen = false;
    return 0;
}

int centRead(char* buffer, int size)
{
    if (size <= 0)
        return 0;
    if (endSeen)
        return 0;
    int stored = 0;
    if (is_first_time) {
        buffer[0] = first_byte;
        is_first_time = 0;
        stored = 1;
        // Returning here avoids a device read that could block with no room left in the buffer.
        if (size == 1)
            return 1;
    }
    int n = fdCent >= 0 ? ios::read(fdCent, buffer + stored, size - stored) : 0;
    // For a one-byte job, a read of 100 returns 1 and sets endSeen, and the next read returns 0.
    if (n <= 0 && stored) {
        // The job's end came with its first byte's read: the next read
        // reports it rather than wait into the next job.
        endSeen = true;
    }
    return stored + (n > 0 ? n : 0);
}

void qbxCentRead(char* buffer, int* length, int* eof)
{
    // *length comes in as the buffer's size and goes out as the byte count. A failed read is
    // reported as the end of the job too.
    int n = centRead(buffer, *length);
    if (n > 0) {
        *length = n;
        *eof = 0;
    } else {
        *length = 0;
        *eof = 1;
    }
}

int centClose()
{
    if (fdCent >= 0)
        ios::close(fdCent);
    fdCent = -1;
    is_first_time = 0;
    endSeen = false;
    // Given before semBJobInProgress, so it is already free when a waiting centCheckNextJob gets
    // to run.
    semGive(semBJobActive);
    semGive(semBJobInProgress);
    return 0;
}

void centWaitForEndOfJob()
{
    // Taken and given straight back: the caller just waits for the job to close and holds nothing
    // afterwards.
    semTake(semBJobActive, WAIT_FOREVER);
    semGive(semBJobActive);
}

int centOnline() { return lineStatus(kLineOnline); }
int centOffline() { return lineStatus(kLineOffline); }
int centErrorOn() { return lineStatus(kLineError); }
int centErrorOff() { return lineStatus(kLineErrorCleared); }
int centPaperEndErrorOn() { return lineStatus(kLinePaperEnd); }
int centPaperEndErrorOff() { return lineStatus(kLinePaperEndCleared); }

void centErrorRaise()
{
    // Drives the line directly, so it works without an open job, and the driver's recorded line
    // status stays as it was.
    int key = intLock();
    centSetErrorOut(1);
    intUnlock(key);
}

void centErrorClear()
{
    int key = intLock();
    centSetErrorOut(0);
    intUnlock(key);
}

void centUnloadServer()
{
    if (fdCent >= 0)
        ios::close(fdCent);
    fdCent = -1;
    centUnloadDriver();
    if (semBJobInProgress)
        semDelete(semBJobInProgress);
    if (semBJobActive)
        semDelete(semBJobActive);
    semBJobInProgress = semBJobActive = 0;
}

int traceCentApi() { return 0; }
int traceCent() { return 0; }

const CentPort& centPortSecondImage()
{
    static const CentPort port = {
        centInitServer, centCheckNextJob, readPort,     closePort,      centWaitForEndOfJob,
        centOnline,     centOffline,      centErrorRaise, centErrorClear,
    };
    return port;
}

void centServerReset()
{
    timeout = 0;
    mode = 0;
    fdCent = -1;
    is_first_time = 0;
    semBJobInProgress = semBJobActive = 0;
    centDriverReset();
}

} // namespace vzt5e
