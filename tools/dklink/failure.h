// How dklink ends: its exit statuses, and the failures that carry one, in words.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace dklink::cli {

// The exit status of each class of failure (README.md lists them).
enum class Exit : int {
    Ok = 0,
    Other = 1,          // anything not below (an internal error)
    Usage = 2,          // bad arguments or values
    Device = 3,         // the device cannot be opened or woken, or is in use
    Camera = 4,         // the camera refused the request, or answered something else
    Communication = 5,  // a transfer failed, timed out, or brought wrong data
    Busy = 6,           // another host kept the device for 30 s
    LocalFile = 7,      // a file or folder of this machine could not be read or written
    Interrupted = 130,  // Ctrl-C (SIGINT) or SIGTERM
};

class Failure : public std::runtime_error {
public:
    Failure(Exit status, const std::string& message) : std::runtime_error(message), status_(status) {}
    Exit status() const { return status_; }

private:
    Exit status_;
};

// Whether the camera's own error codes are documented (the simulated camera's are); they are
// then described with their meaning.
void setCameraErrorsDocumented(bool documented);

// A result code in words: the library's name for it, or the camera's error with its hex value
// and, where documented, its meaning.
std::string describeResult(std::uint32_t code);
// The class of failure a non-zero result code belongs to.
Exit exitFor(std::uint32_t code);

// Throws a Failure "`what`: <the result in words>" unless `code` is dkOK.
void check(std::uint32_t code, const std::string& what);

// A failure of this machine's files: "`what`: <strerror(error)>".
[[noreturn]] void failLocal(const std::string& what, int error);

}  // namespace dklink::cli
