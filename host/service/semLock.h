// Holds a semaphore for the life of a scope: taken without a time-out on
// construction, given back on destruction.
#pragma once

#include "platform/kernel.h"

class SemLock {
public:
    explicit SemLock(SemId sem) : sem_(sem) { semTake(sem_, WAIT_FOREVER); }
    ~SemLock() { semGive(sem_); }
    SemLock(const SemLock&) = delete;
    SemLock& operator=(const SemLock&) = delete;

private:
    SemId sem_;
};
