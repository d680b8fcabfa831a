// The camera's error codes: the errCode of a reply, and the camera's result where a frame
// carries one instead of a reply. All lie in the camera's own range, 0x80000001 and up; none is
// one of the library's result codes. sim/README.md says when each is given.
#pragma once

#include <cstdint>

namespace dk::sim {

inline constexpr std::uint32_t kErrorUnknownRequest = 0x80000001;  // no such identifier
inline constexpr std::uint32_t kErrorBadRequest = 0x80000002;      // malformed request or frame
inline constexpr std::uint32_t kErrorBadValue = 0x80000003;        // a value out of range
inline constexpr std::uint32_t kErrorNoSuchFile = 0x80000004;      // the path's last name
inline constexpr std::uint32_t kErrorNoSuchDirectory = 0x80000005;  // a drive or directory
inline constexpr std::uint32_t kErrorNotEmpty = 0x80000006;
inline constexpr std::uint32_t kErrorExists = 0x80000007;
inline constexpr std::uint32_t kErrorBadHandle = 0x80000008;
inline constexpr std::uint32_t kErrorDiskFull = 0x80000009;
inline constexpr std::uint32_t kErrorPathRefused = 0x8000000A;  // it would leave the storage
inline constexpr std::uint32_t kErrorTooManyOpen = 0x8000000B;
inline constexpr std::uint32_t kErrorReadOnly = 0x8000000C;    // read-only file, access denied
inline constexpr std::uint32_t kErrorWrongKind = 0x8000000D;   // a file for a directory, or back
inline constexpr std::uint32_t kErrorNotJpeg = 0x8000000E;
inline constexpr std::uint32_t kErrorTooLarge = 0x8000000F;    // more than one data phase holds
inline constexpr std::uint32_t kErrorIo = 0x80000010;          // the host folder failed
inline constexpr std::uint32_t kErrorLocked = 0x80000011;      // shooting needs the controls lock
inline constexpr std::uint32_t kErrorUnknownItem = 0x80000012;     // no customize item of the id
inline constexpr std::uint32_t kErrorNoMoreEntries = 0x80000013;   // past the last customize entry

}  // namespace dk::sim
