// System version, time zone, local memory, security objects, modules and the trace routine.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>

#include "platform/security.h"
#include "platform/test_hooks.h"
#include "platform/trace.h"
#include "platform/win32.h"
#include "support/platform_fixture.h"
#include "support/security_attributes.h"

namespace {

using dk::platform::test::SecurityStep;
using dk::test::allocateSid;
using dk::test::AttributeBuilder;

class SystemTest : public dk::test::PlatformTest {};

// The default answer is version 5.1. `setSystemVersion` replaces it until `resetSystem` runs, and
// `resetSystem` restores 5.1, as the final check of minor version 1 shows.
TEST_F(SystemTest, VersionIsFiveOneUnlessATestSaysOtherwise) {
    OSVERSIONINFOA info = {};
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_TRUE(GetVersionExA(&info));
    EXPECT_EQ(info.dwMajorVersion, 5u);
    EXPECT_EQ(info.dwMinorVersion, 1u);

    dk::platform::test::setSystemVersion(6, 0);
    ASSERT_TRUE(GetVersionExA(&info));
    EXPECT_EQ(info.dwMajorVersion, 6u);
    EXPECT_EQ(info.dwMinorVersion, 0u);
    // A third argument of true makes `GetVersionExA` fail even though the version itself is set
    // back to 5.1.
    dk::platform::test::setSystemVersion(5, 1, true);
    EXPECT_FALSE(GetVersionExA(&info));

    dk::platform::test::resetSystem();
    info.dwOSVersionInfoSize = sizeof info - 1;  // the size member must be right
    EXPECT_FALSE(GetVersionExA(&info));
    // An undersized `dwOSVersionInfoSize` is refused with `ERROR_INVALID_PARAMETER` rather than
    // filling part of the structure.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_TRUE(GetVersionExA(&info));
    EXPECT_EQ(info.dwMinorVersion, 1u);
}

TEST_F(SystemTest, TimezoneIsTheHostsStandardOffsetUnlessSet) {
    // Both zone sets are initialised first, so the two `_timezone` values compare like with like.
    crt::_tzset();
    ::tzset();
    EXPECT_EQ(crt::_timezone(), ::timezone);
    // The value is in seconds west of UTC, so -9 * 3600 = -32400 means nine hours east.
    dk::platform::test::setTimezone(-9 * 3600);
    EXPECT_EQ(crt::_timezone(), -9 * 3600);
    dk::platform::test::resetSystem();
    EXPECT_EQ(crt::_timezone(), ::timezone);
}

TEST_F(SystemTest, LocalMemoryIsZeroedCountedAndFreedOnlyOnce) {
    // `LPTR` asks for zero-filled memory, so all 20 bytes must read 0. The live-block count of 1
    // assumes the fixture started at zero.
    auto* block = static_cast<unsigned char*>(LocalAlloc(LPTR, 20));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(block[i], 0);
    EXPECT_EQ(dk::platform::test::localAllocCount(), 1u);
    // Success returns null and the live count drops back to 0.
    EXPECT_EQ(LocalFree(block), nullptr);
    EXPECT_EQ(dk::platform::test::localAllocCount(), 0u);
    // A pointer that is not a live block is handed back, untouched.
    EXPECT_EQ(LocalFree(block), block);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    int local = 0;
    // A stack address was never allocated, so it is refused the same way as a freed block.
    EXPECT_EQ(LocalFree(&local), &local);
    EXPECT_EQ(LocalFree(nullptr), nullptr);
    // Only the flags the layer supports are honoured, so a movable request yields no block at all.
    EXPECT_EQ(LocalAlloc(0x0002 /* movable */, 8), nullptr);
}

// ----- security objects ---------------------------------------------------------------------

TEST_F(SystemTest, SidsHaveTheWindowsLayout) {
    const PSID everyone = allocateSid(SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID);
    const PSID admins = allocateSid(SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                    DOMAIN_ALIAS_RID_ADMINS);
    ASSERT_NE(everyone, nullptr);
    ASSERT_NE(admins, nullptr);
    const unsigned char world[] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    const unsigned char builtinAdmins[] = {1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 2, 0, 0};
    // The bytes are compared against the expected layout exactly, including authority and
    // subauthority order.
    EXPECT_EQ(std::memcmp(everyone, world, sizeof world), 0);
    EXPECT_EQ(std::memcmp(admins, builtinAdmins, sizeof builtinAdmins), 0);
    EXPECT_EQ(FreeSid(everyone), nullptr);
    EXPECT_EQ(FreeSid(admins), nullptr);
    // A second free of the same SID returns it unchanged, just as `LocalFree` does.
    EXPECT_EQ(FreeSid(admins), admins);  // freed already
    void* local = LocalAlloc(LPTR, 16);
    // A live block from `LocalAlloc` is still refused by `FreeSid`, so `FreeSid` accepts only
    // blocks the SID allocator made. The block is then released with `LocalFree`.
    EXPECT_EQ(FreeSid(local), local);  // not a SID
    LocalFree(local);
}

TEST_F(SystemTest, AttributesGrantEveryoneWhenEveryStepSucceeds) {
    AttributeBuilder builder;
    ASSERT_TRUE(builder.build());
    EXPECT_TRUE(dk::platform::grantsEveryone(&builder.attributes));
    // Building loads the security module, and the handle count of 0 shows it was released before
    // `build` returned.
    EXPECT_EQ(dk::platform::test::openHandleCount(), 0u);  // the module was freed again
    EXPECT_FALSE(dk::platform::grantsEveryone(nullptr));

    // Without a DACL the descriptor means default security; a null DACL lets everyone in.
    SetSecurityDescriptorDacl(builder.attributes.lpSecurityDescriptor, FALSE, builder.acl, FALSE);
    // With the DACL-present flag FALSE, the stored ACL pointer is ignored and the check answers
    // false.
    EXPECT_FALSE(dk::platform::grantsEveryone(&builder.attributes));
    SetSecurityDescriptorDacl(builder.attributes.lpSecurityDescriptor, TRUE, nullptr, FALSE);
    EXPECT_TRUE(dk::platform::grantsEveryone(&builder.attributes));
    // A DACL pointer this layer did not build is never read.
    int foreign[8] = {};
    SetSecurityDescriptorDacl(builder.attributes.lpSecurityDescriptor, TRUE,
                              reinterpret_cast<PACL>(foreign), FALSE);
    EXPECT_FALSE(dk::platform::grantsEveryone(&builder.attributes));
}

TEST_F(SystemTest, EachSecurityStepCanBeMadeToFail) {
    struct Case {
        SecurityStep step;
        DWORD error;
    };
    const Case cases[] = {
        {SecurityStep::AllocateAndInitializeSid, ERROR_NOT_ENOUGH_MEMORY},
        {SecurityStep::LoadLibrary, ERROR_MOD_NOT_FOUND},
        {SecurityStep::GetProcAddress, ERROR_PROC_NOT_FOUND},
        {SecurityStep::SetEntriesInAcl, ERROR_NOT_ENOUGH_MEMORY},
        {SecurityStep::InitializeSecurityDescriptor, ERROR_INVALID_PARAMETER},
        {SecurityStep::SetSecurityDescriptorDacl, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.step));
        dk::platform::test::failSecurityStep(c.step);
        {
            AttributeBuilder builder;
            // Clearing the last error first proves that the code checked below was set by the
            // failing step.
            SetLastError(ERROR_SUCCESS);
            EXPECT_FALSE(builder.build());
            EXPECT_EQ(GetLastError(), c.error);
        }
        // The injected failure is used up by the first build, so a fresh builder succeeds again.
        AttributeBuilder again;  // the failure was for one call only
        EXPECT_TRUE(again.build());
    }
    // A count of 2 makes the next two `LoadLibraryA` calls fail whatever thread makes them. One
    // fails on another thread, one fails here, and the third succeeds.
    dk::platform::test::failSecurityStep(SecurityStep::LoadLibrary, 2);
    std::thread([] { EXPECT_EQ(LoadLibraryA("advapi32.dll"), nullptr); }).join();
    EXPECT_EQ(LoadLibraryA("advapi32.dll"), nullptr);
    const HMODULE module = LoadLibraryA("advapi32.dll");
    EXPECT_NE(module, nullptr);
    // Freeing the module leaves the open-handle count at zero for later checks.
    FreeLibrary(module);
}

TEST_F(SystemTest, ModulesAreFoundByNameWithoutRegardToCase) {
    // The module name is matched without regard to case, with or without its extension.
    for (const char* name : {"AdvAPI32.dll", "ADVAPI32.DLL", "advapi32"}) {
        const HMODULE module = LoadLibraryA(name);
        ASSERT_NE(module, nullptr) << name;
        EXPECT_EQ(dk::platform::test::openHandleCount(), 1u);
        EXPECT_NE(GetProcAddress(module, "SetEntriesInAclA"), nullptr);
        // Procedure names must match exactly, so the lowercase spelling is not found.
        EXPECT_EQ(GetProcAddress(module, "setentriesinacla"), nullptr);  // procedures: exact
        EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
        EXPECT_TRUE(FreeLibrary(module));
        // After the only handle is released, a second free fails because the handle no longer
        // exists.
        EXPECT_FALSE(FreeLibrary(module));
        EXPECT_EQ(GetProcAddress(module, "SetEntriesInAclA"), nullptr);  // unloaded
    }
    EXPECT_EQ(LoadLibraryA("kernel32.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(SystemTest, AclTakesOnlySidTrustees) {
    const PSID everyone = allocateSid(SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID);
    const HMODULE module = LoadLibraryA("advapi32.dll");
    const auto setEntries =
        reinterpret_cast<SetEntriesInAclA_t>(GetProcAddress(module, "SetEntriesInAclA"));
    ASSERT_NE(setEntries, nullptr);
    EXPLICIT_ACCESS_A entry = {};
    entry.grfAccessMode = GRANT_ACCESS;
    // Name trustees are refused outright; only the SID form is accepted.
    entry.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
    entry.Trustee.ptstrName = const_cast<char*>("Everyone");
    PACL acl = nullptr;
    EXPECT_EQ(setEntries(1, &entry, nullptr, &acl), ERROR_INVALID_PARAMETER);
    int notASid = 0;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry.Trustee.ptstrName = reinterpret_cast<char*>(&notASid);
    EXPECT_EQ(setEntries(1, &entry, nullptr, &acl), ERROR_INVALID_PARAMETER);
    // A rejected call leaves the output ACL pointer null.
    EXPECT_EQ(acl, nullptr);
    entry.Trustee.ptstrName = static_cast<char*>(everyone);
    ASSERT_EQ(setEntries(1, &entry, nullptr, &acl), ERROR_SUCCESS);
    // The SID and the new ACL are both counted as local allocations, so the ACL is released with
    // `LocalFree`.
    EXPECT_EQ(dk::platform::test::localAllocCount(), 2u);  // the SID and the ACL
    EXPECT_EQ(LocalFree(acl), nullptr);
    FreeSid(everyone);
    FreeLibrary(module);
}

// ----- trace --------------------------------------------------------------------------------

TEST_F(SystemTest, TraceLinesAreCapturedWholeAndCutAt128Bytes) {
    // Text traced before any capture exists is not recorded, as the empty check below confirms.
    _TraceMessage("before any capture");
    dk::platform::test::TraceCapture capture;
    EXPECT_TRUE(capture.lines().empty());
    _TraceMessage("CreateMutex Name(%s) in dklUSBConnectCamera", "DKCLLUSB_BLOCK_MUTEXsim:cam0");
    _TraceMessage("FAIL, ReadData WaitForMultipleObjects() dwIndex = %ld", 258L);
    // The capture collects lines from every thread, not only the one that created it. The bytes
    // are passed through unchanged.
    std::thread([] { _TraceMessage("\x81\x99 from another thread"); }).join();
    // Each line gets the "DKLLUSB: " prefix and ends with "\n\r" in that order.
    EXPECT_EQ(capture.lines().at(0),
              "DKLLUSB: CreateMutex Name(DKCLLUSB_BLOCK_MUTEXsim:cam0) in dklUSBConnectCamera\n\r");
    EXPECT_TRUE(capture.contains("FAIL, ReadData WaitForMultipleObjects() dwIndex = 258"));
    EXPECT_EQ(capture.count("\x81\x99 from another thread"), 1u);

    // 9 bytes of prefix, the text, 2 bytes of ending: the text is cut to the 116 characters that
    // fit beside them and the terminating NUL; the ending always stays.
    for (const std::size_t textLength : {115u, 116u, 117u, 300u}) {
        SCOPED_TRACE(textLength);
        capture.clear();
        const std::string text(textLength, 'x');
        _TraceMessage("%s", text.c_str());
        const std::string line = capture.lines().at(0);
        // 127 - 9 - 2 = 116. Lengths 115 and 116 are kept whole, while 117 and 300 are both cut to
        // 116.
        const std::size_t kept = std::min<std::size_t>(textLength, 127 - 9 - 2);
        EXPECT_EQ(line, "DKLLUSB: " + std::string(kept, 'x') + "\n\r");
        // The line stays at most 127 bytes, which leaves room for the NUL in a 128-byte buffer.
        EXPECT_LE(line.size(), 127u);
    }
}

}  // namespace
