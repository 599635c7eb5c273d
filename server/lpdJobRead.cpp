// The reads of a job for the job pump: an LPD job's control file and the
// data files it names, a framed connection's segments, and the job's end.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/service/fileStream.h"
#include "platform/sockets.h"
#include "server/dsc.h"
#include "server/lpd.h"
#include "server/lpdState.h"

namespace lpd {

// One line of a control file, without its newline; a longer line keeps
// its first size characters and the rest of it is skipped, so that no part
// of a long line is taken for a line of its own.
std::string controlLine(FileStream* f, int size, bool* end)
{
    char buf[128];
    *end = f->gets(buf, size + 1) == nullptr;
    if (*end)
        return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') {
        s.pop_back();
        return s;
    }
    for (int c = f->getc(); c != -1 && c != '\n'; c = f->getc()) {
    }
    return s;
}

void framedEnds(const std::string& queueName, const std::string& why)
{
    std::printf("tcpserver: the framed connection%s%s ends: %s\n", queueName.empty() ? "" : " for ", queueName.c_str(),
                why.c_str());
}

namespace {

int lpdRead(TcpJobRecord& rec, char* buffer, int length, int* endOfDocument)
{
    *endOfDocument = 0;
    if (rec.data) {
        int n = int(rec.data->read(buffer, 1, std::size_t(length)));
        if (n == 0) {
            FileStream::close(rec.data);
            rec.data = nullptr;
            *endOfDocument = 1;
        }
        return n;
    }
    if (!rec.node)
        return -1;
    if (!rec.control) {
        rec.control = FileStream::open(tmpPath(rec.node->stored).c_str(), "r");
        if (!rec.control) {
            std::printf("TCPRead: Unable to open ctrl file %s\n", rec.node->name.c_str());
            return -1;
        }
    }
    for (;;) {
        bool end = false;
        std::string line = controlLine(rec.control, kLpdControlLineMax, &end);
        if (end)
            break;
        if (line.empty())
            continue;
        std::string rest = line.substr(1);
        switch (line[0]) {
        case kLpdUserId:
            rec.user = rest.substr(0, 15);
            break;
        case kLpdJobName:
            rec.job = rest.substr(0, kLpdJobNameMax);
            break;
        case kLpdPrintFormatted:
        case kLpdPrintPostScript:
        case kLpdPrintLiteral: {
            // Only a file received with the job is read.
            const LpdFile* file = rec.node->file(rest);
            if (!file)
                return -1;
            rec.data = FileStream::open(tmpPath(file->stored).c_str(), "r");
            if (!rec.data)
                return -1;
            int n = int(rec.data->read(buffer, 1, std::size_t(length)));
            if (n < 1)
                return n;
            if (n >= 14 && std::memcmp(buffer, "%!ORV-SERVICES", 14) == 0)
                return n;
            if (rec.user.empty())
                return n;
            // A resource or ExitServer document goes as it came, as over
            // any other intake: behind the header it would be taken for a
            // print document (and a spooled one never reach the library).
            DSCJobInfo document;
            DSCCheckJob(buffer, n, &document);
            if (DSCIsResource(document))
                return n;
            char header[kLpdDocumentHeaderMax];
            int h = std::snprintf(header, sizeof header, "%%!PS-Adobe-2.0\n%%%%Title: %s\n%%%%For: %s\n%%%%EndComments\n",
                                  rec.job.c_str(), rec.user.c_str());
            if (h >= length)
                return n;
            int keep = std::min(n, length - h);
            std::memmove(buffer + h, buffer, std::size_t(keep));
            std::memcpy(buffer, header, std::size_t(h));
            // What did not fit behind the header is read again next time.
            rec.data->seek(keep, 0);
            return h + keep;
        }
        default:
            break;
        }
    }
    return -1;
}

// Why a read of a framed connection's segment got no byte (n, 0 or -1).
std::string cutShort(const LpdPace& pace, int n)
{
    return n == 0 ? "its client ended it within a segment" : lpdPaceEnd(pace);
}

// The client is gone: the job ends, and a document it left open ends too.
// A client that lost its connection for its pace is not waited on again.
// Unless the client ended it between two segments, the console says why
// the connection ends.
int framedGone(TcpJobRecord& rec, int* endOfDocument, const std::string& why)
{
    if (!why.empty())
        framedEnds(rec.node ? rec.node->queueName : "", why);
    *endOfDocument = rec.inDocument ? 1 : 0;
    rec.inDocument = false;
    rec.gone = true;
    return -1;
}

// What the client sent: first what the server read ahead of the job task,
// then the socket's, under the pace rule (as recvPaced).
int framedRecv(TcpJobRecord& rec, char* buffer, int length)
{
    if (rec.node && rec.aheadTaken < rec.node->framedAhead.size()) {
        std::size_t n = std::min(std::size_t(length), rec.node->framedAhead.size() - rec.aheadTaken);
        std::memcpy(buffer, rec.node->framedAhead.data() + rec.aheadTaken, n);
        rec.aheadTaken += n;
        return int(n);
    }
    return recvPaced(rec.socket, buffer, length, rec.pace);
}

int framedRead(TcpJobRecord& rec, char* buffer, int length, int* endOfDocument)
{
    *endOfDocument = 0;
    if (rec.gone)
        return -1;
    if (length <= 0)
        return 0;
    if (rec.remaining == 0) {
        if (rec.lastFlag) {
            rec.lastFlag = 0;
            rec.inDocument = false;
            *endOfDocument = 1;
            return 0;
        }
        unsigned char h[kSegmentHeaderSize];
        int got = 0;
        while (got < kSegmentHeaderSize) {
            int n = framedRecv(rec, reinterpret_cast<char*>(h) + got, kSegmentHeaderSize - got);
            if (n <= 0)
                return framedGone(rec, endOfDocument, n < 0 || got > 0 ? cutShort(rec.pace, n) : "");
            got += n;
        }
        std::uint32_t len = (std::uint32_t(h[0]) << 24) | (std::uint32_t(h[1]) << 16) | (std::uint32_t(h[2]) << 8) | h[3];
        if (len > INT32_MAX)
            return framedGone(rec, endOfDocument, "a segment header names " + std::to_string(len) + " bytes");
        rec.remaining = std::int32_t(len);
        rec.lastFlag = h[7] & 1;
        if (rec.remaining == 0)
            return framedRead(rec, buffer, length, endOfDocument);
    }
    int n = framedRecv(rec, buffer, std::min(length, int(rec.remaining)));
    if (n <= 0)
        return framedGone(rec, endOfDocument, cutShort(rec.pace, n));
    rec.remaining -= n;
    rec.inDocument = true;
    return n;
}

} // namespace

} // namespace lpd

using namespace lpd;

const LpdFile* LpdJobNode::file(const std::string& clientName) const
{
    for (const LpdFile& f : files)
        if (f.name == clientName)
            return &f;
    return nullptr;
}

int TCPRead(TcpJobRecord& record, char* buffer, int length, int* endOfDocument, bool framed)
{
    return framed ? framedRead(record, buffer, length, endOfDocument) : lpdRead(record, buffer, length, endOfDocument);
}

void TCPClose(TcpJobRecord& record, bool framed)
{
    // Whatever did not reach the interpreter is not held any more
    // (spooled, a query, refused or cancelled).
    heldClosed(record.node);
    if (framed) {
        // A client that has not finished (nor lost its connection) is
        // told so by the close (it is reset); the console says so too.
        if (record.socket >= 0 && !record.gone)
            framedEnds(record.node ? record.node->queueName : "", "its job ended before its client finished sending");
        sockClose(record.socket);
        if (record.socket >= 0)
            framedClosed();
        record.socket = -1;
        return;
    }
    if (record.data) {
        FileStream::close(record.data);
        record.data = nullptr;
    }
    if (record.control) {
        FileStream::close(record.control);
        record.control = nullptr;
    }
    // The files its 'U' lines name and the rest: nothing of the job stays
    // but a file another job of its connection still has.
    if (record.node)
        deleteJobFiles(*record.node);
}
