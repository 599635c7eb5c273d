// Printing the controller's own PostScript files (built-in pages, the job
// log) through the interpreter like a network job.
//
// For now the requests are recorded, not printed.
#pragma once

#include <string>
#include <vector>

constexpr int kPrintFilePathMax = 127;
constexpr int kPrintFileHeaderMax = 256;

// Queues the file with a header text placed before its data; 0, or -1 for
// a path longer than 127 characters.  A longer header is cut to 256 bytes.
int printPSFileWHeader(const char* path, const char* header, int headerLength);
int printPSFile(const char* path);

struct PrintFileRequest {
    std::string path;
    std::string header;
};
std::vector<PrintFileRequest> printFileRequests();
void printFileRequestsClear();
