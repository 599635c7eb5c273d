/*
 * Lets the console ask a PAP printer for its status and print a file on it. The typed name first
 * becomes an NBP entity for PAPStatus or PAPOpen. During a print two tasks work on one connection:
 * the caller writes the blocks, and a spawned task copies the back channel to the console. They
 * share a BackChannel, whose semaphore tells the writer that the reader has ended; the connection
 * is closed after that.
 */
#include "host/system/papConsole.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "host/system/console.h"
#include "net/appletalk/papLib.h"
#include "host/interp/statusdict.h"
#include "platform/ios.h"
#include "platform/kernel.h"

namespace {

constexpr int kPiece = 4096;

// "name:type@zone" as an entity: the type defaults to the printer's, the
// zone to "*"; false when the name is missing.
bool entityOf(const char* text, unsigned char* entity)
{
    if (!text)
        return false;
    std::string s(text);
    std::string zone = "*", type = universalPrinterType;
    // The zone is cut off at the last '@' before the type is looked for, so a colon inside the
    // zone does not count. An empty part keeps its default: "Lab:@" gives the name Lab, the
    // printer's own type and zone "*".
    if (std::size_t at = s.rfind('@'); at != std::string::npos) {
        if (at + 1 < s.size())
            zone = s.substr(at + 1);
        s.erase(at);
    }
    if (std::size_t colon = s.find(':'); colon != std::string::npos) {
        if (colon + 1 < s.size())
            type = s.substr(colon + 1);
        s.erase(colon);
    }
    if (s.empty() || s.size() > 32 || type.size() > 32 || zone.size() > 32)
        return false;
    NBPSetEntity(entity, s.c_str(), type.c_str(), zone.c_str());
    return true;
}

// The status is a length byte at offset 4 with its text from offset 5: a length of 3 takes bytes 5
// to 7.
std::string statusText(const unsigned char* buffer) { return std::string(reinterpret_cast<const char*>(buffer + 5), buffer[4]); }

// The back channel, read until the printer's end of file or the end of the
// connection.
struct BackChannel {
    int connection = 0;
    SemId done = 0;
};

void readBackChannel(const std::shared_ptr<BackChannel>& back)
{
    std::unique_ptr<char[]> buffer(new char[kPiece]);
    for (;;) {
        // length goes in as the room in the buffer and comes back as the bytes read, so it is set
        // anew for each call.
        int length = kPiece, eof = 0, status = 0;
        if (PAPRead(back->connection, buffer.get(), &length, &eof, &status) < 0)
            break;
        if (length > 0) {
            std::fwrite(buffer.get(), 1, static_cast<std::size_t>(length), stdout);
            std::fflush(stdout);
        }
        if (eof)
            break;
    }
    // Both ways out of the loop come here; without it papPrint would wait forever.
    semGive(back->done);
}

} // namespace

int papStatus(const char* printer)
{
    unsigned char entity[kPapEntitySize] = {};
    if (!entityOf(printer, entity)) {
        std::printf("papStatus: no printer name\n");
        return -1;
    }
    unsigned char buffer[kPapStatusBuffer] = {};
    int status = 0;
    int rc = PAPStatus(entity, nullptr, buffer, &status);
    if (rc == 0)
        std::printf("%s\n", statusText(buffer).c_str());
    std::fflush(stdout);
    return rc;
}

int papPrint(const char* printer, const char* path, int firstBlock)
{
    unsigned char entity[kPapEntitySize] = {};
    if (!entityOf(printer, entity)) {
        std::printf("papPrint: no printer name\n");
        return -1;
    }
    int fd = path ? ios::open(path, ios::RDONLY, 0) : -1;
    if (fd < 0) {
        std::printf("papPrint: cannot open %s\n", path ? path : "");
        return -1;
    }
    unsigned char status[kPapStatusBuffer] = {};
    int connection = 0, openStatus = 0;
    int rc = PAPOpen(&connection, entity, nullptr, kPapQuantum, status, &openStatus);
    if (rc != 0) {
        ios::close(fd);
        return rc;
    }
    auto back = std::make_shared<BackChannel>();
    back->connection = connection;
    back->done = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    // The task holds its own copy of the shared pointer, so the BackChannel lives until both sides
    // have let go of it.
    taskSpawn("papBack", 100, 0, 8000, [back] { readBackChannel(back); });

    int limit = PAPWriteLimit(connection);
    if (limit <= 0 || limit > kPiece)
        limit = kPiece;
    // Each block goes once the next is read, so that the last one carries
    // the end of file, as a driver's last write does (an empty file: an
    // empty block with it).
    std::unique_ptr<char[]> piece(new char[kPiece]), next(new char[kPiece]);
    // With a limit of 4096 and firstBlock 80, a file of 5000 bytes goes as 80, 4096 and 824 bytes.
    // A firstBlock at or above the limit changes nothing.
    int n = ios::read(fd, piece.get(), firstBlock > 0 && firstBlock < limit ? firstBlock : limit);
    for (;;) {
        int after = n > 0 ? ios::read(fd, next.get(), limit) : 0;
        const int last = after <= 0 ? 1 : 0;
        int writeStatus = 0;
        rc = PAPWrite(connection, piece.get(), n > 0 ? n : 0, last, &writeStatus);
        if (rc < 0 || last)
            break;
        piece.swap(next);
        n = after;
    }
    ios::close(fd);
    // The printer's answers end with its end of file, or with the connection.
    semTake(back->done, WAIT_FOREVER);
    // The reader's last act is to give this semaphore, so after the take it can be deleted and no
    // PAPRead is still using the connection.
    semDelete(back->done);
    PAPClose(connection);
    std::fflush(stdout);
    return rc;
}

void papConsoleRegister()
{
    consoleRegisterCommand("papStatus", [](const std::vector<std::string>& a) {
        return papStatus(a.empty() ? nullptr : a[0].c_str());
    });
    consoleRegisterCommand("papPrint", [](const std::vector<std::string>& a) {
        return papPrint(a.empty() ? nullptr : a[0].c_str(), a.size() < 2 ? nullptr : a[1].c_str(),
                        consoleIntArg(a, 2));
    });
}
