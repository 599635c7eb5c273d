/*
 * Keeps the current job's state in statics reached through small functions. The clock sums spans:
 * JobTimerStart opens one, JobTimerStop adds it to the totals, and JobTimerReset empties those.
 * The mode and the set-up names come from the system dictionary and stay until ACSFrameModeReset
 * or another UpdateFsetupFile.
 */
#include "host/interp/rodaJob.h"

#include <cstring>
#include <ctime>

#include "host/service/dictLib.h"
#include "host/service/sysKeys.h"
#include "platform/kernel.h"

char fsetupFile[kSetupFileNameSize];
char calibFile[kSetupFileNameSize];

namespace {

int acsFrameMode = -1;
int rodaCancelFlag = 0;

long job_riptime_start = 0;
std::uint32_t job_tick_start = 0;
int job_riptime_active = 0;
long job_riptime_cumulative = 0;
std::uint32_t job_tick_total = 0;

} // namespace

int ACSFrameMode()
{
    if (acsFrameMode >= 0)
        return acsFrameMode;
    int bandSize = -1;
    char mode[kDictValueSize] = {};
    // A failed read of either key gives band mode; only the first five characters count, so
    // "ARENDX" would also select frame mode.
    acsFrameMode = dictReadInt(SYSDICT, kSysKeyBandSize, &bandSize) == 0 && bandSize == 0 &&
                           dictRead(SYSDICT, kSysKeyFrameMode, mode) == 0 && std::strncmp(mode, "AREND", 5) == 0
                       ? 1
                       : 0;
    return acsFrameMode;
}

void ACSFrameModeReset() { acsFrameMode = -1; }

void rodaSetCancelFlag() { rodaCancelFlag = 1; }
void rodaResetCancelFlag() { rodaCancelFlag = 0; }
int rodaIsCancelled() { return rodaCancelFlag; }

long JobTimerStart()
{
    job_riptime_active = 1;
    job_riptime_start = long(std::time(nullptr));
    job_tick_start = tickGet();
    return job_riptime_start;
}

long JobTimerStop()
{
    // A second stop without a start between adds nothing.
    if (job_riptime_active) {
        job_riptime_cumulative += long(std::time(nullptr)) - job_riptime_start;
        // Unsigned subtraction survives a wrap of the tick counter: from 0xFFFFFFF0 to 0x10 gives
        // 32.
        job_tick_total += tickGet() - job_tick_start;
        job_riptime_active = 0;
    }
    return job_riptime_cumulative;
}

long JobTimerReset()
{
    long seconds = job_riptime_cumulative;
    job_riptime_cumulative = 0;
    job_tick_total = 0;
    return seconds;
}

std::uint32_t JobTimerTick() { return job_tick_total; }

void UpdateFsetupFile()
{
    char value[kDictValueSize];
    // Emptied first, so a name whose read fails stays empty and runSetupFile skips it.
    fsetupFile[0] = '\0';
    calibFile[0] = '\0';
    static_assert(kSetupFileNameSize >= kDictValueSize);
    if (dictRead(SYSDICT, kSysKeySetupFile, value) == 0) {
        std::strncpy(fsetupFile, value, kSetupFileNameSize - 1);
        fsetupFile[kSetupFileNameSize - 1] = '\0';
    }
    if (dictRead(SYSDICT, kSysKeyCalibrationFile, value) == 0) {
        std::strncpy(calibFile, value, kSetupFileNameSize - 1);
        calibFile[kSetupFileNameSize - 1] = '\0';
    }
}
