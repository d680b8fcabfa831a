// The bulk data phase: the read phase a stream-in command leaves pending for the host's
// usbReadData calls, the write phase a stream-out command runs through usbWriteData, and
// abortTransfer.
//
// A read phase belongs to the thread that opened it. As a rule that thread keeps m_mutex until
// the phase ends, so no other thread or process can reach the pipes meanwhile. A phase opened by
// usbMessagaTx gives the mutex back at once; each of its reads takes the mutex for itself, and
// another thread's command can come between two of them and find the camera's data still
// queued: hosts that use usbMessagaTx from several threads must keep them apart themselves.
#include "dklink/dklink.h"
#include "platform/trace.h"
#include "platform/win32.h"
#include "rapi/rapi_object.h"

namespace dk {
namespace {

constexpr std::uint16_t kBulkInPipe = 1;
constexpr std::uint16_t kBulkOutPipe = 2;
constexpr std::uint32_t kRawData = 1;

void traceReadFlagNotSet() { _TraceMessage(" m_readDataRadyFlag != TRUE err"); }


// What one read of a counted phase did to it.
enum class PhaseStep { Continues, Completed, Failed };

// Counts one read of `length` bytes toward the pending counted phase. A read that completes the
// phase, and one that failed (its bytes are lost, so every later piece would be shifted), end
// it; a failed read also resets bulk-in so that the rest of the camera's data does not become
// the next command's reply.
PhaseStep countRead(RapiObject& object, std::uint32_t length, std::uint32_t result) {
    // Judged against what is left, so that no length can wrap the count and keep the phase open.
    const bool completes = length >= object.m_total_data_length - object.m_readLength;
    if (result == dkOK && !completes) {
        object.m_readLength += length;
        return PhaseStep::Continues;
    }
    object.m_readDataRadyFlag = 0;
    object.m_total_data_length = 0;
    object.m_readLength = 0;
    if (result != dkOK) {
        object.DKUSB_SendResetBulkIn();
        return PhaseStep::Failed;
    }
    return PhaseStep::Completed;
}

}  // namespace

void RapiObject::openReadPhase(std::uint32_t length, PhaseMutex mutex) {
    m_phaseOwner = std::this_thread::get_id();
    m_phaseHoldsMutex = mutex == PhaseMutex::Held;
    m_readLength = 0;
    m_total_data_length = length;
    m_readDataRadyFlag = 1;
}

bool RapiObject::phasePending() const {
    return m_readDataRadyFlag == 1 && m_total_data_length != 0;
}

bool RapiObject::ownsPendingPhase() const {
    return phasePending() && m_phaseOwner.load() == std::this_thread::get_id();
}

void RapiObject::endOwnReadPhase() {
    if (ownsPendingPhase()) abortTransfer(kBulkInPipe);
}

void RapiObject::endAbandonedPhase() {
    // Only the phase's own thread could have let go of the mutex it kept, and it did so by
    // ending: the rest of its data is still queued on bulk-in.
    if (!phasePending() || !m_phaseHoldsMutex || ownsPendingPhase()) return;
    m_readDataRadyFlag = 0;
    m_total_data_length = 0;
    m_readLength = 0;
    DKUSB_SendResetBulkIn();
}

bool RapiObject::takeMutexForTransfer(const char* failureTrace) {
    const DWORD waited = WaitForSingleObject(m_mutex, kTimeOutForLLFunctionIsFinished);
    if (waited == WAIT_OBJECT_0) return true;
    _TraceMessage("%s", failureTrace);
    if (waited == WAIT_ABANDONED) {
        endAbandonedPhase();
        releaseAccess();
    }
    return false;
}

std::uint32_t RapiObject::usbReadData(void* buffer, std::uint32_t length) {
    _TraceMessage(
        "======================= dkLLCommObject::usbReadData is called=========================");
    // The owner of a phase that keeps m_mutex reads without waiting. A phase of another thread
    // that does not keep the mutex is never read by this thread. Everything else waits for the
    // mutex as a read without a phase does, and looks at the phase again once it has it.
    const bool ownPhase = ownsPendingPhase();
    const bool phaseKeepsMutex = ownPhase && m_phaseHoldsMutex;
    if (!ownPhase && phasePending() && !m_phaseHoldsMutex) {
        traceReadFlagNotSet();
        return dkLLERROR_NOT_READY;
    }
    if (!phaseKeepsMutex &&
        !takeMutexForTransfer(" m_total_data_length == 0 && WaitForSingleObject(m_mutex, "
                              "kTimeOutForLLFunctionIsFinished) err")) {
        return dkLLERROR_BUSY;
    }
    const bool counted = phasePending();
    if (m_readDataRadyFlag != 1 || (counted && !ownsPendingPhase())) {
        traceReadFlagNotSet();
        if (!phaseKeepsMutex) releaseAccess();
        return dkLLERROR_NOT_READY;
    }
    _TraceMessage("\tdkLLCommObject::enter usbReadData");
    const std::uint32_t result = DKUSB_GetData(buffer, length, kDataPhaseTimeout, kRawData);
    if (!counted) {
        // An uncounted read (after a usbMessagaTx that announced nothing) leaves the flag set.
        _TraceMessage(" @@@@ dkLLCommObject::usbReadData Complete\t1 ");
        releaseAccess();
    } else {
        const PhaseStep step = countRead(*this, length, result);
        if (step == PhaseStep::Completed) {
            _TraceMessage(
                " @@@ dkLLCommObject::usbReadData Complete 2 "
                "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@");
        }
        // The mutex taken for this read goes back now; the one the phase kept, when it ends.
        if (!phaseKeepsMutex || step != PhaseStep::Continues) releaseAccess();
    }
    _TraceMessage(
        "======================= dkLLCommObject::usbReadData exit =========================");
    return result;
}

std::uint32_t RapiObject::_ReadData(void* buffer, std::uint32_t length) {
    if (m_readDataRadyFlag != 1) {
        traceReadFlagNotSet();
        return dkLLERROR_NOT_READY;
    }
    _TraceMessage(
        "======================= dkLLCommObject::usbReadData is called=========================");
    const std::uint32_t result = DKUSB_GetData(buffer, length, kDataPhaseTimeout, kRawData);
    if (!phasePending()) {
        _TraceMessage(" @@@@ dkLLCommObject::_ReadData Complete\t1 ");
    } else if (countRead(*this, length, result) == PhaseStep::Completed) {
        _TraceMessage(" @@@ dkLLCommObject::_ReadData Complete 2");
    }
    _TraceMessage(
        "======================= dkLLCommObject::usbReadData exit =========================");
    return result;
}

std::uint32_t RapiObject::usbWriteData(const void* data, std::uint32_t length, void* reply,
                                       std::uint32_t replyLength) {
    _TraceMessage(
        "======================= dkLLCommObject::usbWriteData is called=========================");
    // The announcing command owns m_mutex already, so for it this wait succeeds at once. A
    // thread with a read phase pending is refused as every other operation is.
    if (ownsPendingPhase()) {
        _TraceMessage("WaitForSingleObject err");
        return dkLLERROR_BUSY;
    }
    if (!takeMutexForTransfer("WaitForSingleObject err")) return dkLLERROR_BUSY;
    if (m_writeDataRadyFlag != 1) {
        _TraceMessage("m_writeDataRadyFlag != TRUE err");
        return released(dkLLERROR_NOT_READY);
    }
    m_writeDataRadyFlag = 0;
    if ((data == nullptr && length != 0) || (reply == nullptr && replyLength != 0)) {
        return released(dkLLERROR_INVALID_PARAMETER);
    }
    const std::uint32_t result = DKUSB_PutData(data, length, reply, replyLength, kDataPhaseTimeout);
    _TraceMessage(
        "======================= dkLLCommObject::usbWriteData is exit=========================");
    return released(result);
}

std::uint32_t RapiObject::abortTransfer(std::uint16_t pipe) {
    std::uint32_t result = dkLLERROR_COMMUNICATION;
    // Another thread's phase is not this thread's to end.
    const bool othersPhase = phasePending() && !ownsPendingPhase();
    if (!othersPhase && pipe == kBulkInPipe) {
        m_readDataRadyFlag = 0;
        result = DKUSB_SendResetBulkIn() == dkOK ? dkOK : dkLLERROR_COMMUNICATION;
    } else if (!othersPhase && pipe == kBulkOutPipe) {
        m_writeDataRadyFlag = 0;
        result = DKUSB_SendResetBulkOut() == dkOK ? dkOK : dkLLERROR_COMMUNICATION;
    }
    if (result != dkOK) {
        _TraceMessage("DKUSB_SendShutDownRequest error in dklUSBDisconnectCamera().");
    }
    // The release below gives back the mutex a phase of this thread kept; a phase that goes on
    // (only pipe 1 ends it) then reads as one that does not keep the mutex.
    if (ownsPendingPhase()) m_phaseHoldsMutex = false;
    releaseAccess();
    return result;
}

}  // namespace dk
