// Windows wake-ups: slim reader/writer locks and condition variables (see
// wake.hpp).  Both are one pointer, all zero when unused, and need no
// clean-up.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "port/wake.hpp"

namespace vexa::port {

static_assert(sizeof(SRWLOCK) == sizeof(void*) && alignof(SRWLOCK) <= alignof(void*));
static_assert(sizeof(CONDITION_VARIABLE) == sizeof(void*) && alignof(CONDITION_VARIABLE) <= alignof(void*));

namespace {
PSRWLOCK srw(void*& p) { return reinterpret_cast<PSRWLOCK>(&p); }
PCONDITION_VARIABLE condition(void*& p) { return reinterpret_cast<PCONDITION_VARIABLE>(&p); }
}  // namespace

void WakeLock::lock() { AcquireSRWLockExclusive(srw(srw_)); }

void WakeLock::unlock() { ReleaseSRWLockExclusive(srw(srw_)); }

void WakeCondition::notify_all() { WakeAllConditionVariable(condition(cv_)); }

void WakeCondition::sleep(WakeLock& lock, unsigned long ms) {
    SleepConditionVariableSRW(condition(cv_), srw(lock.srw_), ms, 0);
}

}  // namespace vexa::port
