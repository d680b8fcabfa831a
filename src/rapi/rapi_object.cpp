#include "rapi/rapi_object.h"

namespace dk {

RapiObject::Access RapiObject::waitForAccess() {
    if (ownsPendingPhase()) return Access::OwnPhasePending;
    // Only a time-out stops the operation: an abandoned mutex is owned now, and a wait that
    // fails at once (no mutex before the first connect) lets it run unlocked.
    const DWORD waited = WaitForSingleObject(m_mutex, kTimeOutForLLFunctionIsFinished);
    if (waited == WAIT_TIMEOUT) return Access::TimedOut;
    if (waited == WAIT_ABANDONED) endAbandonedPhase();
    return Access::Gained;
}

bool RapiObject::acquireAccess() { return waitForAccess() == Access::Gained; }

void RapiObject::releaseAccess() { ReleaseMutex(m_mutex); }

std::uint32_t RapiObject::released(std::uint32_t result) {
    releaseAccess();
    return result;
}

}  // namespace dk
