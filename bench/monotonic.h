#pragma once

#include <ctime>

// CLOCK_MONOTONIC in nanoseconds: the clock the bench driver reads before it starts a process.
inline long long monotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}
