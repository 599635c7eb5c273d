// The instance state protocol of the scaler engines.
#include "interp/scalers/scalerInterface.h"

int scalerStatePoll(std::int16_t* state)
{
    int s = *state;
    if (s != kScalerAccepted && s != kScalerTooLarge)
        *state = kScalerIdle;
    return s;
}

// The engines run a request to completion on the caller's thread, so a
// state still busy here can never change: it is answered rather than
// waited on for ever.
int scalerStateWait(std::int16_t* state)
{
    return scalerStatePoll(state);
}

int scalerStatePollNext(std::int16_t* state)
{
    int s = *state;
    if (s == kScalerAccepted || s == kScalerTooLarge)
        return kScalerAccepted;
    *state = kScalerIdle;
    return s;
}

int scalerStateWaitNext(std::int16_t* state)
{
    return scalerStatePollNext(state);
}

int scalerStateReset(std::int16_t* state)
{
    if (*state == kScalerIdle)
        return kScalerIdle;
    *state = kScalerOk;
    return kScalerOk;
}
