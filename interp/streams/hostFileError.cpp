/*
 * Sorts a host error number into one of three interpreter error codes, anything unlisted counting
 * as an I/O error, and raises that code without returning.
 */
#include "interp/streams/hostFileError.h"

#include "interp/error/error.h"
#include "platform/ios.h"

std::int32_t hostErrnoCode(int hostErrno)
{
    switch (hostErrno) {
    case -1:
    case ios::kErrAcces:
    case ios::kErrExist:
    case ios::kErrIsDir:
    case ios::kErrROFS:
        return kErrCodeInvalidFileAccess;
    case ios::kErrNoEnt:
        return kErrCodeUndefinedFilename;
    default:
        return kErrCodeIoError;
    }
}

void hostErrnoRaise(int hostErrno)
{
    raisePSError(hostErrnoCode(hostErrno));
}
