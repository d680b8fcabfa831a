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

// Not yet implemented: until its command family is built, each command below fails with
// dkLLERROR_COMMUNICATION and touches nothing.
namespace {
constexpr std::uint32_t kNotYetImplemented = dkLLERROR_COMMUNICATION;
}  // namespace

std::uint32_t RapiObject::setUILock(std::uint32_t) { return kNotYetImplemented; }
std::uint32_t RapiObject::resetUILock() { return kNotYetImplemented; }
std::uint32_t RapiObject::setDevelopParamSetting(std::uint32_t, const void*) {
    return kNotYetImplemented;
}
std::uint32_t RapiObject::getDevelopParamSetting(std::uint32_t, void*) {
    return kNotYetImplemented;
}
std::uint32_t RapiObject::releaseControlEx(std::uint32_t, std::uint32_t, const void*, std::uint32_t,
                                           void*) {
    return kNotYetImplemented;
}
std::uint32_t RapiObject::releaseControlGetViewFinderData(std::uint32_t*) {
    return kNotYetImplemented;
}
std::uint32_t RapiObject::releaseControlGetReleaseData(std::uint32_t, std::uint32_t,
                                                       std::uint32_t*) {
    return kNotYetImplemented;
}
std::uint32_t RapiObject::usbMessageTxRx(const void*, std::uint32_t, void*, std::uint32_t) {
    return kNotYetImplemented;
}
std::uint32_t RapiObject::usbMessagaTx(const void*, std::uint32_t, std::uint32_t*) {
    return kNotYetImplemented;
}
std::uint32_t RapiObject::sendPrintCommand1002() { return kNotYetImplemented; }
std::uint32_t RapiObject::sendPrintCommand1003() { return kNotYetImplemented; }
std::uint32_t RapiObject::sendPrintCommand1005() { return kNotYetImplemented; }
std::uint32_t RapiObject::sendPrintValue1006(std::uint32_t) { return kNotYetImplemented; }
std::uint32_t RapiObject::sendPrintValue1007(std::uint32_t) { return kNotYetImplemented; }
std::uint32_t RapiObject::putPrintData(std::uint32_t, const void*) { return kNotYetImplemented; }
std::uint32_t RapiObject::getPrintData(std::uint32_t*) { return kNotYetImplemented; }
std::uint32_t RapiObject::getCustomizeDataInfo(void*, std::uint32_t, void*) {
    return kNotYetImplemented;
}
std::uint32_t RapiObject::getCustomizeData(std::uint32_t, std::uint32_t*) {
    return kNotYetImplemented;
}
std::uint32_t RapiObject::setCustomizeData(std::uint32_t, std::uint32_t, std::uint32_t,
                                           std::uint32_t, const void*) {
    return kNotYetImplemented;
}

}  // namespace dk
