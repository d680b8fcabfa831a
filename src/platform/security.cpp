// SIDs, ACLs, security descriptors and the built-in module table.
#include "platform/security.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/blocks.h"
#include "platform/injection.h"
#include "platform/kernel.h"

using dk::platform::test::SecurityStep;

namespace dk::platform {
namespace {

// ----- SIDs: the binary layout of Windows (revision, count, authority, sub-authorities) -------

constexpr BYTE kSidRevision = 1;
constexpr BYTE kMaxSubAuthorities = 8;
constexpr std::size_t kSidHeaderSize = 8;
// At most 8 + 4 × 8 = 40 bytes; each AclEntry reserves this much, whatever the SID's real length.
constexpr std::size_t kMaxSidSize = kSidHeaderSize + 4 * kMaxSubAuthorities;
constexpr std::array<BYTE, 12> kWorldSid = {kSidRevision, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};

// ----- ACLs: a LocalAlloc block (released with LocalFree) holding a header and the entries ----

constexpr DWORD kAclMagic = 0x4C434144;  // "DACL"

// Starts the LocalAlloc block that setEntriesInAcl builds; `count` AclEntry records follow it
// directly, with no padding between them.
struct AclHeader {
    DWORD magic;
    DWORD count;
};

// Copied in and out of the block with memcpy, so an ACL is a flat array of these fixed-size
// records; only the first sidSize bytes of `sid` are meaningful.
struct AclEntry {
    DWORD access;
    ACCESS_MODE mode;
    DWORD inheritance;
    DWORD sidSize;
    std::array<BYTE, kMaxSidSize> sid;

    std::span<const BYTE> sidBytes() const { return std::span(sid).first(sidSize); }
};

// The entries of an ACL this layer built; nothing is read from a pointer that is not one.
std::optional<std::vector<AclEntry>> readAcl(const ACL* acl) {
    const std::size_t size = blockSize(acl, BlockKind::Local);
    AclHeader header{};
    if (size < sizeof header) return std::nullopt;
    std::memcpy(&header, acl, sizeof header);
    // The count is checked by division rather than by multiplying count by the entry size, so a
    // huge count cannot wrap. For example, a block of header plus 2 entries admits a count of at
    // most 2, and a count of 0xFFFFFFFF is refused.
    if (header.magic != kAclMagic || (size - sizeof header) / sizeof(AclEntry) < header.count) {
        return std::nullopt;
    }
    // The entries are copied out, so the result does not refer to the caller's block after it
    // returns.
    std::vector<AclEntry> entries(header.count);
    std::memcpy(entries.data(), reinterpret_cast<const BYTE*>(acl) + sizeof header,
                header.count * sizeof(AclEntry));
    return entries;
}

// ----- security descriptors: the caller's 20 zero-initialised bytes, laid out as
//   [0] revision, [1] zero, [2..3] control flags (little-endian), [4..] the DACL pointer.

constexpr std::size_t kControlOffset = 2;
constexpr std::size_t kDaclOffset = 4;
constexpr WORD kDaclPresent = 0x0004;
constexpr WORD kDaclDefaulted = 0x0008;
static_assert(kDaclOffset + sizeof(PACL) <= SECURITY_DESCRIPTOR_MIN_LENGTH);

struct Descriptor {
    BYTE revision = 0;
    WORD control = 0;
    PACL dacl = nullptr;
};

Descriptor loadDescriptor(const void* bytes) {
    const auto* p = static_cast<const BYTE*>(bytes);
    Descriptor descriptor;
    descriptor.revision = p[0];
    // Little-endian: bytes 0x04, 0x00 at offsets 2 and 3 give 0x0004, which is kDaclPresent.
    descriptor.control = static_cast<WORD>(p[kControlOffset] | p[kControlOffset + 1] << 8);
    // The pointer may be unaligned inside the caller's block.
    std::memcpy(&descriptor.dacl, p + kDaclOffset, sizeof descriptor.dacl);
    return descriptor;
}

void storeDescriptor(void* bytes, const Descriptor& descriptor) {
    auto* p = static_cast<BYTE*>(bytes);
    // The whole minimum length is zeroed first, so any byte not written below reads as zero on the
    // next load.
    std::memset(p, 0, SECURITY_DESCRIPTOR_MIN_LENGTH);
    p[0] = descriptor.revision;
    p[kControlOffset] = static_cast<BYTE>(descriptor.control);
    p[kControlOffset + 1] = static_cast<BYTE>(descriptor.control >> 8);
    std::memcpy(p + kDaclOffset, &descriptor.dacl, sizeof descriptor.dacl);
}

// ----- SetEntriesInAclA, reached only through the module table --------------------------------

DWORD setEntriesInAcl(DWORD count, EXPLICIT_ACCESS_A* entries, PACL oldAcl, PACL* newAcl) {
    // Every outcome, success included, ends in SetLastError(result) below, so ERROR_SUCCESS is set
    // on success.
    DWORD result = ERROR_SUCCESS;
    if (securityStepFails(SecurityStep::SetEntriesInAcl)) {
        result = ERROR_NOT_ENOUGH_MEMORY;
    } else if (newAcl == nullptr || (count > 0 && entries == nullptr)) {
        result = ERROR_INVALID_PARAMETER;
    } else if (oldAcl != nullptr) {  // no caller merges into an existing ACL
        result = ERROR_NOT_SUPPORTED;
    }
    std::vector<AclEntry> built;
    // The loop stops at the first rejected entry, because `continue` rechecks `result`. On any
    // failure nothing is allocated and *newAcl is left as it was.
    for (DWORD i = 0; result == ERROR_SUCCESS && i < count; ++i) {
        const EXPLICIT_ACCESS_A& entry = entries[i];
        const PSID sid = entry.Trustee.ptstrName;
        // Only SIDs this layer allocated are read.
        const std::size_t sidSize = blockSize(sid, BlockKind::Sid);
        // A size of 0 marks a pointer that is not one of this layer's SIDs. Only TRUSTEE_IS_SID
        // trustees without multiple trustees are accepted.
        if (entry.Trustee.TrusteeForm != TRUSTEE_IS_SID || entry.Trustee.pMultipleTrustee ||
            sidSize == 0) {
            result = ERROR_INVALID_PARAMETER;
            continue;
        }
        AclEntry& out = built.emplace_back();
        out.access = entry.grfAccessPermissions;
        out.mode = entry.grfAccessMode;
        out.inheritance = entry.grfInheritance;
        out.sidSize = static_cast<DWORD>(sidSize);
        std::memcpy(out.sid.data(), sid, sidSize);
    }
    if (result == ERROR_SUCCESS) {
        // A count of 0 still succeeds and yields a header-only ACL, which readAcl reads as empty.
        const AclHeader header{kAclMagic, static_cast<DWORD>(built.size())};
        auto* acl = static_cast<BYTE*>(
            LocalAlloc(LPTR, sizeof header + built.size() * sizeof(AclEntry)));
        if (acl == nullptr) {
            result = ERROR_NOT_ENOUGH_MEMORY;
        } else {
            std::memcpy(acl, &header, sizeof header);
            // The caller owns the result and releases it with LocalFree; readAcl later accepts it
            // by its LocalAlloc block size.
            std::memcpy(acl + sizeof header, built.data(), built.size() * sizeof(AclEntry));
            *newAcl = reinterpret_cast<PACL>(acl);
        }
    }
    SetLastError(result);
    return result;
}

// ----- modules -------------------------------------------------------------------------------

struct Export {
    std::string_view name;
    FARPROC address;
};

struct Module {
    std::string_view name;  // lowercase
    std::span<const Export> exports;
    // Incremented by LoadLibraryA and decremented by FreeLibrary. A handle is valid only while
    // this is above 0.
    unsigned references = 0;  // guarded by ModuleTable::mutex
};

// Its exact type, so that a caller casting the address back calls what it names.
constexpr SetEntriesInAclA_t kSetEntriesInAcl = &setEntriesInAcl;

struct ModuleTable {
    // The function is stored as FARPROC and handed out unchanged by GetProcAddress, so casting it
    // back to SetEntriesInAclA_t restores kSetEntriesInAcl.
    const std::array<Export, 1> advApi32Exports = {
        Export{"SetEntriesInAclA", reinterpret_cast<FARPROC>(kSetEntriesInAcl)},
    };
    std::mutex mutex;
    // An HMODULE is the address of one of these entries.
    std::array<Module, 1> modules = {Module{"advapi32.dll", advApi32Exports}};

    // The loaded module a handle names; null for anything else (nothing is read through it).
    Module* loaded(HMODULE handle) {
        for (Module& module : modules) {
            // The handle is compared as an address and never dereferenced. A module whose
            // references have dropped to 0 is refused, so GetProcAddress and FreeLibrary fail with
            // ERROR_INVALID_HANDLE after the last FreeLibrary.
            if (static_cast<void*>(&module) == handle && module.references > 0) return &module;
        }
        return nullptr;
    }
};

ModuleTable& moduleTable() {
    static ModuleTable table;
    return table;
}

bool sameNameIgnoringCase(std::string_view a, std::string_view b) {
    // Folds only ASCII letters, and ranges::equal also requires equal lengths, so "ADVAPI32.DLL"
    // matches but "advapi32" does not.
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        return lower(x) == lower(y);
    });
}

}  // namespace

bool grantsEveryone(const SECURITY_ATTRIBUTES* attributes) {
    // False for null attributes, a missing descriptor, an uninitialised revision, a DACL that is
    // not present, or a DACL pointer readAcl does not accept.
    if (attributes == nullptr || attributes->lpSecurityDescriptor == nullptr) return false;
    const Descriptor descriptor = loadDescriptor(attributes->lpSecurityDescriptor);
    if (descriptor.revision != SECURITY_DESCRIPTOR_REVISION ||
        (descriptor.control & kDaclPresent) == 0) {
        return false;
    }
    if (descriptor.dacl == nullptr) return true;  // a null DACL lets everyone in
    const auto entries = readAcl(descriptor.dacl);
    if (!entries) return false;
    bool granted = false;
    for (const AclEntry& entry : *entries) {
        // Entries for other SIDs, or with no access bits, are skipped.
        if (!std::ranges::equal(entry.sidBytes(), kWorldSid) || entry.access == 0) continue;
        // A deny for kWorldSid wins wherever it stands: a grant followed by a deny still returns
        // false.
        if (entry.mode == DENY_ACCESS) return false;
        // Other modes neither grant nor deny.
        if (entry.mode == GRANT_ACCESS || entry.mode == SET_ACCESS) granted = true;
    }
    return granted;
}

std::size_t loadedModuleCount() {
    ModuleTable& table = moduleTable();
    std::lock_guard guard(table.mutex);
    std::size_t count = 0;
    // This counts references, not modules: loading advapi32 twice gives 2.
    for (const Module& module : table.modules) count += module.references;
    return count;
}

}  // namespace dk::platform

using namespace dk::platform;

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE subAuthorityCount,
                              DWORD sub0, DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4,
                              DWORD sub5, DWORD sub6, DWORD sub7, PSID* sid) {
    // An injected failure is reported before any parameter is checked, so even bad arguments get
    // ERROR_NOT_ENOUGH_MEMORY while the step is set to fail.
    if (securityStepFails(SecurityStep::AllocateAndInitializeSid)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    if (authority == nullptr || sid == nullptr || subAuthorityCount == 0 ||
        subAuthorityCount > kMaxSubAuthorities) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // For example, 1 sub-authority gives 8 + 4 = 12 bytes, and the limit of 8 gives kMaxSidSize.
    const std::size_t size = kSidHeaderSize + 4 * std::size_t{subAuthorityCount};
    auto* bytes = static_cast<BYTE*>(allocateBlock(BlockKind::Sid, size));
    if (bytes == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    bytes[0] = kSidRevision;
    bytes[1] = subAuthorityCount;
    // The 6-byte authority fills bytes 2 to 7, completing the header.
    std::memcpy(bytes + 2, authority->Value, sizeof authority->Value);
    const std::array<DWORD, kMaxSubAuthorities> subs = {sub0, sub1, sub2, sub3,
                                                         sub4, sub5, sub6, sub7};
    for (std::size_t i = 0; i < subAuthorityCount; ++i) {
        for (std::size_t b = 0; b < 4; ++b) {
            // Each sub-authority is stored little-endian; arguments past subAuthorityCount are
            // ignored.
            bytes[kSidHeaderSize + 4 * i + b] = static_cast<BYTE>(subs[i] >> (8 * b));
        }
    }
    *sid = bytes;
    return TRUE;
}

PSID FreeSid(PSID sid) {
    // A null SID returns null without setting an error. A pointer freeBlock rejects is handed back
    // with ERROR_INVALID_HANDLE.
    if (sid == nullptr || freeBlock(sid, BlockKind::Sid)) return nullptr;
    SetLastError(ERROR_INVALID_HANDLE);
    return sid;
}

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
    if (securityStepFails(SecurityStep::InitializeSecurityDescriptor)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (descriptor == nullptr || revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Clears the control flags and the DACL pointer, so a reused descriptor starts empty.
    storeDescriptor(descriptor, Descriptor{static_cast<BYTE>(revision), 0, nullptr});
    return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL daclPresent, PACL dacl,
                               BOOL daclDefaulted) {
    if (securityStepFails(SecurityStep::SetSecurityDescriptorDacl)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (descriptor == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Descriptor updated = loadDescriptor(descriptor);
    // The revision byte is the only sign of initialisation; zeroed bytes have revision 0 and are
    // refused.
    if (updated.revision != SECURITY_DESCRIPTOR_REVISION) {  // not initialised
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Both flags are cleared on every call. daclPresent FALSE therefore removes an earlier DACL,
    // and daclDefaulted is kept only together with a present DACL.
    updated.control &= static_cast<WORD>(~(kDaclPresent | kDaclDefaulted));
    updated.dacl = nullptr;
    if (daclPresent) {
        updated.control |= kDaclPresent;
        if (daclDefaulted) updated.control |= kDaclDefaulted;
        // Only the pointer is stored, so the ACL must stay allocated while the descriptor is used.
        updated.dacl = dacl;
    }
    storeDescriptor(descriptor, updated);
    return TRUE;
}

HMODULE LoadLibraryA(LPCSTR name) {
    if (securityStepFails(SecurityStep::LoadLibrary)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // As on Windows, a name without an extension means a DLL.
    std::string wanted = name;
    // "advapi32" becomes "advapi32.dll". A name that already holds any dot is kept as is, so
    // "advapi32." matches nothing.
    if (wanted.find('.') == std::string::npos) wanted += ".dll";
    ModuleTable& table = moduleTable();
    std::lock_guard guard(table.mutex);
    for (Module& module : table.modules) {
        if (!sameNameIgnoringCase(module.name, wanted)) continue;
        // Each successful load adds one reference, which one FreeLibrary takes back.
        ++module.references;
        return &module;
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
    if (securityStepFails(SecurityStep::GetProcAddress)) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    ModuleTable& table = moduleTable();
    std::lock_guard guard(table.mutex);
    const Module* loaded = table.loaded(module);
    if (loaded == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Values below 0x10000 are ordinals, not names; no export here is reached by ordinal.
    if (reinterpret_cast<std::uintptr_t>(name) >= 0x10000) {
        for (const Export& entry : loaded->exports) {
            // Comparing the string_view with the C string requires an exact, case-sensitive match.
            if (entry.name == name) return entry.address;  // case-sensitive, as on Windows
        }
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

// No injected failure applies here, unlike LoadLibraryA and GetProcAddress.
BOOL FreeLibrary(HMODULE module) {
    ModuleTable& table = moduleTable();
    std::lock_guard guard(table.mutex);
    Module* loaded = table.loaded(module);
    if (loaded == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // This cannot go below zero, because loaded() accepts only modules with references above 0.
    --loaded->references;
    return TRUE;
}
