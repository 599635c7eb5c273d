/*
 * Takes text off a stream one line at a time; PSGetStr adds the terminator and the length to what
 * dscPSRead stores.
 */
#include "server/psReader.h"

#include "host/service/fileStream.h"

int PSGetStrLen = 0;

int dscPSRead(FileStream* stream, char* buffer, int size)
{
    if (!stream || !buffer || size <= 0)
        return -1;
    int n = 0;
    bool ended = false;
    while (n < size - 1) {
        int c = stream->getc();
        if (c < 0) {
            ended = true;
            break;
        }
        buffer[n++] = static_cast<char>(c);
        if (c == '\n')
            return n;
        if (c == '\r') {
            int next = stream->getc();
            if (next == '\n')
                buffer[n++] = '\n';
            else if (next >= 0)
                stream->ungetc(next);
            return n;
        }
    }
    return ended && n == 0 ? -1 : n;
}

char* PSGetStr(char* buffer, int size, FileStream* stream)
{
    if (!buffer || size < 2)
        return nullptr;
    // The reduced size leaves room for the terminator: with size 10, dscPSRead stops at 8 bytes, a
    // line feed after a carriage return may make 9, and the NUL takes index 9.
    int n = dscPSRead(stream, buffer, size - 1);
    if (n <= 0) {
        PSGetStrLen = 0;
        return nullptr;
    }
    buffer[n] = '\0';
    PSGetStrLen = n;
    return buffer;
}
