// Who the calling process runs as, on Windows: the user's SID in its text form ("S-1-5-21-...").
#include "platform/user.h"

#include <memory>
#include <vector>

#include "platform/win32.h"

#include <sddl.h>

namespace dk::platform {

std::string currentUserIdentity() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    const std::unique_ptr<void, BOOL (*)(HANDLE)> owned(token, [](HANDLE h) {
        return CloseHandle(h);
    });
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        return {};
    }
    char* text = nullptr;
    if (!ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        return {};
    }
    std::string identity(text);
    LocalFree(text);
    return identity;
}

}  // namespace dk::platform
