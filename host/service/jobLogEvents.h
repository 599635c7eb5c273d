// The events of a job that the controller reports to the job log: the
// interpreter's job loop and the engine report them through the engine call
// layer, the job log keeps them in the job's record.
#pragma once

enum JobLogEvent {
    kJobLogDocument = 1,
    kJobLogUser = 2,
    kJobLogStartTime = 3,
    kJobLogColorPages = 5,
    kJobLogBWPages = 6,
    kJobLogCopies = 7,
    kJobLogPaperSize = 8,
    kJobLogRipSeconds = 9,
    kJobLogPrintTime = 10,
    kJobLogMedia = 12,
    kJobLogDevice = 13,
    kJobLogByteCount = 17,
    kJobLogCustom1 = 18,
    kJobLogCustom2 = 19,
    kJobLogCoverPage = 20,
    kJobLogFinished = 21,
    kJobLogErrorText = 22,
    kJobLogAborted = 23,
};
