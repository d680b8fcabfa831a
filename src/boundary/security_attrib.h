// Owner of the access mutex's security objects: the two SIDs, the ACL built from them and the
// security descriptor that carries it.
#pragma once

#include "platform/win32.h"

namespace dk {

class SecurityAttrib {
public:
    SecurityAttrib() = default;
    ~SecurityAttrib();  // releases each member that is not null
    SecurityAttrib(const SecurityAttrib&) = delete;
    SecurityAttrib& operator=(const SecurityAttrib&) = delete;

    // Builds the four members and fills `out`; TRUE on success, FALSE after releasing whatever it
    // had built.
    BOOL CreateNewSecurityAttrib(SECURITY_ATTRIBUTES* out);

    PSID m_everyoneSid = nullptr;
    PSID m_adminSid = nullptr;
    PACL m_acl = nullptr;
    PSECURITY_DESCRIPTOR m_securityDescriptor = nullptr;

private:
    void releaseAll();
};

}  // namespace dk
