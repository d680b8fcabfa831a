/*
 * Turns the library's result codes into dklink's failures. describeResult gives a code's library
 * name; failing that, it gives the code's hex value and, once setCameraErrorsDocumented(true) has
 * been called, the documented meaning. exitFor sorts a code into an exit class, and check throws a
 * Failure carrying both unless the code is dkOK.
 */
#include "failure.h"

#include <cstdio>
#include <cstring>

#include "camera_meanings.h"
#include "dklink/dklink.h"

namespace dklink::cli {
namespace {

// Shared by every describeResult call: main sets it once before running the command, so
// descriptions made earlier never carry a meaning.
bool cameraErrorsDocumented = false;

}  // namespace

void setCameraErrorsDocumented(bool documented) { cameraErrorsDocumented = documented; }

std::string describeResult(std::uint32_t code) {
    if (const char* name = dkResultName(code)) return name;
    char text[32];
    // The 15-character prefix, eight hex digits and the terminator need 24 bytes, so 32 never
    // truncates; e.g. 0x1234 gives "camera error 0x00001234".
    std::snprintf(text, sizeof text, "camera error 0x%08X", static_cast<unsigned>(code));
    std::string out = text;
    if (cameraErrorsDocumented) {
        if (const char* meaning = cameraErrorMeaning(code)) out += std::string(" (") + meaning + ")";
    }
    return out;
}

Exit exitFor(std::uint32_t code) {
    // Any code not listed here falls to Camera, so a new library code the switch does not name is
    // reported as a camera error.
    switch (code) {
        case dkOK: return Exit::Ok;
        case dkLLERROR_BUSY: return Exit::Busy;
        case dkLLERROR_PORT_NOT_OPEN:
        case dkLLERROR_CANNOT_WAKE_UP:
        case dkLLERROR_PORT_IS_IN_USE:
        case dkLLERROR_WAKEUP_FAILED:
        case dkLLERROR_UNSUPPORTED_VERSION: return Exit::Device;
        case dkLLERROR_NOT_READY:
        case dkLLERROR_COMMUNICATION:
        case dkLLERROR_MEMORY:
        case dkLLERROR_NEGOTIATION:
        case dkLLERROR_TRANSFER_FAILED: return Exit::Communication;
        default: return Exit::Camera;  // dkLLERROR_INVALID_PARAMETER and the camera's own codes
    }
}

void check(std::uint32_t code, const std::string& what) {
    if (code != dkOK) throw Failure(exitFor(code), what + ": " + describeResult(code));
}

void failLocal(const std::string& what, int error) {
    // `error` is an errno value; the message reads e.g. "opening X: No such file or directory".
    throw Failure(Exit::LocalFile, what + ": " + std::strerror(error));
}

}  // namespace dklink::cli
