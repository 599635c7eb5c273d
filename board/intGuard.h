// Holds the interrupt lock for its own life (the port drivers' changes to
// state their interrupt routines share).
#pragma once

#include "platform/kernel.h"

class IntLockGuard {
public:
    IntLockGuard() : key_(intLock()) {}
    ~IntLockGuard() { intUnlock(key_); }
    IntLockGuard(const IntLockGuard&) = delete;
    IntLockGuard& operator=(const IntLockGuard&) = delete;

private:
    int key_;
};
