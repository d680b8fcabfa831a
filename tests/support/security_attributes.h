// Security attributes as the access mutex's creator builds them, for tests of the platform layer.
#pragma once

#include "platform/win32.h"

namespace dk::test {

inline PSID allocateSid(const SID_IDENTIFIER_AUTHORITY& authority, BYTE count, DWORD sub0,
                        DWORD sub1 = 0) {
    PSID sid = nullptr;
    if (!AllocateAndInitializeSid(&authority, count, sub0, sub1, 0, 0, 0, 0, 0, 0, &sid)) {
        return nullptr;
    }
    return sid;
}

// The steps of building security attributes that grant everyone and the administrators full
// access. Each returns whether it succeeded; the destructor releases what was built.
class AttributeBuilder {
public:
    ~AttributeBuilder() {
        if (everyone) FreeSid(everyone);
        if (admins) FreeSid(admins);
        if (acl) LocalFree(acl);
        if (descriptor) LocalFree(descriptor);
    }

    bool build() {
        everyone = allocateSid(SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID);
        if (!everyone) return false;
        admins = allocateSid(SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID,
                             DOMAIN_ALIAS_RID_ADMINS);
        if (!admins) return false;
        EXPLICIT_ACCESS_A entries[2] = {};
        for (int i = 0; i < 2; ++i) {
            entries[i].grfAccessPermissions = 0x1FFFFF;
            entries[i].grfAccessMode = SET_ACCESS;
            entries[i].grfInheritance = NO_INHERITANCE;
            entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
        }
        entries[0].Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
        entries[0].Trustee.ptstrName = static_cast<char*>(everyone);
        entries[1].Trustee.TrusteeType = TRUSTEE_IS_GROUP;
        entries[1].Trustee.ptstrName = static_cast<char*>(admins);
        const HMODULE module = LoadLibraryA("AdvAPI32.dll");
        if (!module) return false;
        const auto setEntries =
            reinterpret_cast<SetEntriesInAclA_t>(GetProcAddress(module, "SetEntriesInAclA"));
        const DWORD result =
            setEntries ? setEntries(2, entries, nullptr, &acl) : ERROR_PROC_NOT_FOUND;
        FreeLibrary(module);
        if (result != ERROR_SUCCESS) return false;
        // One byte in: the descriptor need not be aligned.
        descriptor = LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH + 1);
        if (!descriptor) return false;
        void* unaligned = static_cast<char*>(descriptor) + 1;
        if (!InitializeSecurityDescriptor(unaligned, SECURITY_DESCRIPTOR_REVISION)) return false;
        if (!SetSecurityDescriptorDacl(unaligned, TRUE, acl, FALSE)) return false;
        attributes = {12, unaligned, FALSE};
        return true;
    }

    PSID everyone = nullptr;
    PSID admins = nullptr;
    PACL acl = nullptr;
    void* descriptor = nullptr;
    SECURITY_ATTRIBUTES attributes = {};
};

}  // namespace dk::test
