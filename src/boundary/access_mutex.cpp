// The access mutex: named after the device, so that every object and process working on the
// same device shares it, with security attributes that let processes of every user open it.
#include <cstdio>
#include <string>

#include "boundary/comm_object.h"
#include "platform/trace.h"

namespace dk {

namespace {

constexpr char kMutexNamePrefix[] = "DKCLLUSB_BLOCK_MUTEX";
constexpr DWORD kAllAccess = 0x1FFFFF;

// The prefix followed by the device name with every backslash made a space. A name too long for
// the customary 64-byte buffer gets a longer name rather than being cut or overflowing.
std::string accessMutexName(const char* deviceName) {
    std::string name = std::string(kMutexNamePrefix) + deviceName;
    for (char& c : name) {
        if (c == '\\') c = ' ';
    }
    return name;
}

EXPLICIT_ACCESS_A fullAccessFor(PSID sid, TRUSTEE_TYPE type) {
    EXPLICIT_ACCESS_A entry{};
    entry.grfAccessPermissions = kAllAccess;
    entry.grfAccessMode = SET_ACCESS;
    entry.grfInheritance = NO_INHERITANCE;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry.Trustee.TrusteeType = type;
    entry.Trustee.ptstrName = static_cast<char*>(sid);
    return entry;
}

}  // namespace

bool CommObject::createAccessMutex() {
    const std::string name = accessMutexName(m_deviceName);
    _TraceMessage("CreateMutex Name(%s) in dklUSBConnectCamera", name.c_str());
    const SECURITY_ATTRIBUTES* attributes = nullptr;
    if (m_security.CreateNewSecurityAttrib(&m_securityAttributes)) {
        _TraceMessage("CreateNewSecurityAttrib is OK");
        attributes = &m_securityAttributes;
    } else {
        _TraceMessage("CreateNewSecurityAttrib is NG");
    }
    m_mutex = CreateMutexA(attributes, FALSE, name.c_str());
    if (m_mutex == nullptr) {
        _TraceMessage("CreateMutex err error code(%lx)",
                      static_cast<unsigned long>(GetLastError()));
        return false;
    }
    _TraceMessage("CreateMutex pass1");
    return true;
}

BOOL SecurityAttrib::CreateNewSecurityAttrib(SECURITY_ATTRIBUTES* out) {
    // A connect retried after the mutex could not be created builds the attributes again: what
    // the earlier call built goes first, or every retry would leak it.
    releaseAll();
    EXPLICIT_ACCESS_A entries[2] = {};
    if (!AllocateAndInitializeSid(&SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID, 0, 0, 0,
                                  0, 0, 0, 0, &m_everyoneSid)) {
        std::printf("AllocateAndInitializeSid Error %u\n", static_cast<unsigned>(GetLastError()));
        return FALSE;
    }
    entries[0] = fullAccessFor(m_everyoneSid, TRUSTEE_IS_WELL_KNOWN_GROUP);
    if (!AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                  DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &m_adminSid)) {
        std::printf("AllocateAndInitializeSid Error %u\n", static_cast<unsigned>(GetLastError()));
        releaseAll();
        return FALSE;
    }
    entries[1] = fullAccessFor(m_adminSid, TRUSTEE_IS_GROUP);

    // The ACL routine is looked up at run time, as the system's security library provides it.
    DWORD aclResult = ERROR_PROC_NOT_FOUND;
    if (const HMODULE advapi = LoadLibraryA("AdvAPI32.dll"); advapi != nullptr) {
        const auto setEntries =
            reinterpret_cast<SetEntriesInAclA_t>(GetProcAddress(advapi, "SetEntriesInAclA"));
        aclResult = setEntries != nullptr ? setEntries(2, entries, nullptr, &m_acl)
                                          : ERROR_PROC_NOT_FOUND;
        FreeLibrary(advapi);
    }
    if (aclResult != ERROR_SUCCESS) {
        std::printf("SetEntriesInAcl Error %u\n", static_cast<unsigned>(GetLastError()));
        releaseAll();
        return FALSE;
    }
    m_securityDescriptor = LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH);
    if (m_securityDescriptor == nullptr) {
        std::printf("LocalAlloc Error %u\n", static_cast<unsigned>(GetLastError()));
        releaseAll();
        return FALSE;
    }
    if (!InitializeSecurityDescriptor(m_securityDescriptor, SECURITY_DESCRIPTOR_REVISION)) {
        std::printf("InitializeSecurityDescriptor Error %u\n",
                    static_cast<unsigned>(GetLastError()));
        releaseAll();
        return FALSE;
    }
    if (!SetSecurityDescriptorDacl(m_securityDescriptor, TRUE, m_acl, FALSE)) {
        std::printf("SetSecurityDescriptorDacl Error %u\n", static_cast<unsigned>(GetLastError()));
        releaseAll();
        return FALSE;
    }
    out->nLength = 12;
    out->lpSecurityDescriptor = m_securityDescriptor;
    out->bInheritHandle = FALSE;
    return TRUE;
}

}  // namespace dk
