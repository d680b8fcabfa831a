/*
 * Frees the access mutex's security objects, each only when set, then nulls all four, so repeated
 * releases or a rebuild never free anything twice.
 */
#include "boundary/security_attrib.h"

namespace dk {

SecurityAttrib::~SecurityAttrib() { releaseAll(); }

void SecurityAttrib::releaseAll() {
    if (m_everyoneSid != nullptr) FreeSid(m_everyoneSid);
    if (m_adminSid != nullptr) FreeSid(m_adminSid);
    if (m_acl != nullptr) LocalFree(m_acl);
    if (m_securityDescriptor != nullptr) LocalFree(m_securityDescriptor);
    m_everyoneSid = nullptr;
    m_adminSid = nullptr;
    m_acl = nullptr;
    m_securityDescriptor = nullptr;
}

}  // namespace dk
