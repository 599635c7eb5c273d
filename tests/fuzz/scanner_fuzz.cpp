// The scanner: the bytes are scanned into tokens, one after another, until
// the end of the data or the first error (strings, hex and ASCII85 strings,
// procedures, radix numbers, comments, names).  Each token must use up at
// least one byte and no more than there are; the statement-completeness
// loop runs over the same bytes.  Every input runs under a save that is
// restored afterwards, on an interpreter booted from the built VM image.
#include <cstdint>
#include <cstdio>

#include "fuzzInterpreter.h"
#include "interp/exec/scanner.h"
#include "interp/streams/stream.h"

namespace {

fuzz::BootedInterpreter interpreter;

// Scans tokens until the end of the data or an error: the number of tokens.
int scanAll(const std::uint8_t* data, std::uint32_t size)
{
    int tokens = 0;
    std::uint32_t at = 0;
    for (;;) {
        std::uint32_t consumed = 0;
        PSObject token;
        bool found = false;
        ErrorFrame frame;
        bool raised = frame.protect([&] { found = scanTokenFromBytes(data + at, size - at, &consumed, &token, false); });
        fuzz::check(consumed <= size - at, "the scanner read past the end of its data");
        if (raised || !found)
            return tokens;
        fuzz::check(consumed > 0, "a token of no bytes");
        at += consumed;
        ++tokens;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::kernelStart(ClockMode::Virtual, "tFuzz", 100);
    interpreter.boot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Tokens are at most 65535 bytes; a few such are plenty.
    if (size > (1u << 18))
        return 0;
    interpreter.underSave([&] {
        scanAll(data, std::uint32_t(size));
        StreamRecord s;
        scanMemoryStreamInit(&s, data, std::uint32_t(size));
        ErrorFrame statement;
        statement.protect([&] { scannerStateLoop(&s); });
    });
    return 0;
}
