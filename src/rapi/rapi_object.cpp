#include "rapi/rapi_object.h"

namespace dk {

bool RapiObject::acquireAccess() {
    return WaitForSingleObject(m_mutex, kTimeOutForLLFunctionIsFinished) != WAIT_TIMEOUT;
}

void RapiObject::releaseAccess() { ReleaseMutex(m_mutex); }

// Not yet implemented: until its command family is built, each command below fails with
// dkLLERROR_COMMUNICATION and touches nothing.
namespace {
constexpr std::uint32_t kNotYetImplemented = dkLLERROR_COMMUNICATION;
}  // namespace

std::uint32_t RapiObject::getDriveList(DriveList*, std::uint16_t*) { return kNotYetImplemented; }
std::uint32_t RapiObject::sendPathRecord(const char*, std::uint32_t, std::uint32_t) {
    return kNotYetImplemented;
}
std::uint32_t RapiObject::getDir(const char*, std::uint32_t*) { return kNotYetImplemented; }
std::uint32_t RapiObject::createDir(const char*) { return kNotYetImplemented; }
std::uint32_t RapiObject::removeDir(const char*) { return kNotYetImplemented; }
std::uint32_t RapiObject::getFile(const char*, std::uint32_t*) { return kNotYetImplemented; }
std::uint32_t RapiObject::getJpegParsingHeader(const char*, std::uint32_t*) {
    return kNotYetImplemented;
}
std::uint32_t RapiObject::putFile(const char*, std::uint32_t, std::uint32_t, const void*) {
    return kNotYetImplemented;
}
std::uint32_t RapiObject::deleteFiles(const char*) { return kNotYetImplemented; }
std::uint32_t RapiObject::setFileAttributes(const char*, std::uint16_t) {
    return kNotYetImplemented;
}
std::uint32_t RapiObject::setFileTimes(const char*, std::int32_t) { return kNotYetImplemented; }
std::uint32_t RapiObject::usbReadData(void*, std::uint32_t) { return kNotYetImplemented; }
std::uint32_t RapiObject::usbWriteData(const void*, std::uint32_t, void*, std::uint32_t) {
    return kNotYetImplemented;
}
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
std::uint32_t RapiObject::abortTransfer(std::uint16_t) { return kNotYetImplemented; }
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
std::uint32_t RapiObject::openFile(const char*, std::uint32_t*) { return kNotYetImplemented; }
std::uint32_t RapiObject::readFile(std::uint32_t, std::uint32_t, std::uint32_t*) {
    return kNotYetImplemented;
}
std::uint32_t RapiObject::seekFile(std::uint32_t, std::uint32_t, std::uint32_t) {
    return kNotYetImplemented;
}
std::uint32_t RapiObject::closeFile(std::uint32_t) { return kNotYetImplemented; }
std::uint32_t RapiObject::putFileEx(const char*, std::uint32_t, std::uint32_t, std::uint32_t,
                                    const void*) {
    return kNotYetImplemented;
}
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
