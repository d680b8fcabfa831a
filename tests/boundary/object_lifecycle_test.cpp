// The two exports and the entry point: a new object's members, its destruction, and the traces
// both emit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "boundary/comm_object.h"
#include "dklink/dklink.h"
#include "exports/exports.h"
#include "platform/test_hooks.h"

namespace dk {
namespace {

namespace hooks = platform::test;
using Texts = std::vector<std::string>;

// Compares every element of a fixed-size char array with zero; taking the array by reference keeps
// N as its full length.
template <std::size_t N>
bool allZero(const char (&field)[N]) {
    return std::all_of(field, field + N, [](char c) { return c == 0; });
}

TEST(ObjectLifecycle, NewObjectHoldsNothingAndTracesNothing) {
    hooks::TraceCapture trace;
    dkLLCommObject* object = DKLL_GetObject();
    ASSERT_NE(object, nullptr);
    EXPECT_TRUE(trace.texts().empty());
    // Reads members through CommObject, the library's concrete type behind the exported object.
    const auto* comm = static_cast<const CommObject*>(object);

    EXPECT_EQ(comm->m_notificationCB, nullptr);
    EXPECT_EQ(comm->m_userData, 0u);
    // Thread and device handles start at INVALID_HANDLE_VALUE, while mutex handles start at null,
    // so each one must be compared with its own empty value.
    EXPECT_EQ(comm->m_hDevice.load(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(comm->m_notifyContext, nullptr);
    for (const std::uint32_t value : comm->m_negotiationData.values) EXPECT_EQ(value, 0u);
    EXPECT_EQ(comm->m_total_data_length, 0u);
    EXPECT_EQ(comm->m_readLength, 0u);
    EXPECT_EQ(comm->m_queueHead, nullptr);
    EXPECT_EQ(comm->m_queueTail, nullptr);
    EXPECT_EQ(comm->m_hInterruptThread, INVALID_HANDLE_VALUE);
    EXPECT_EQ(comm->m_hNotificationThread, INVALID_HANDLE_VALUE);
    EXPECT_EQ(comm->m_hQueueMutex, nullptr);
    EXPECT_EQ(comm->m_functionInfoValid, 0u);
    EXPECT_TRUE(allZero(comm->m_portName));
    EXPECT_EQ(comm->m_readDataRadyFlag, 0u);
    EXPECT_EQ(comm->m_writeDataRadyFlag, 0u);
    EXPECT_TRUE(allZero(comm->m_deviceName));
    EXPECT_EQ(comm->m_mutex, nullptr);
    EXPECT_EQ(comm->m_security.m_everyoneSid, nullptr);
    EXPECT_EQ(comm->m_security.m_adminSid, nullptr);
    EXPECT_EQ(comm->m_security.m_acl, nullptr);
    EXPECT_EQ(comm->m_security.m_securityDescriptor, nullptr);
    EXPECT_EQ(comm->m_hThreadExit, INVALID_HANDLE_VALUE);
    DKLL_DeleteObject(object);
}

TEST(ObjectLifecycle, NoObjectWhenItsStorageCannotBeAllocated) {
    hooks::TraceCapture trace;
    // The object's storage is the first allocation. injectionHit confirms that the null result
    // came from the injected failure, and it is not traced.
    hooks::failNth(hooks::Resource::Allocation, 1);
    EXPECT_EQ(DKLL_GetObject(), nullptr);
    EXPECT_TRUE(hooks::injectionHit(hooks::Resource::Allocation));
    hooks::clearFailures();
    EXPECT_TRUE(trace.texts().empty());
}

TEST(ObjectLifecycle, DeletingNullOnlyTraces) {
    hooks::TraceCapture trace;
    // A null object is still announced; nothing else happens.
    DKLL_DeleteObject(nullptr);
    EXPECT_EQ(trace.texts(), Texts{"delete dkLLCommObject"});
}

TEST(ObjectLifecycle, DeletingANeverConnectedObjectReportsTheMissingMutex) {
    dkLLCommObject* object = DKLL_GetObject();
    ASSERT_NE(object, nullptr);
    hooks::TraceCapture trace;
    DKLL_DeleteObject(object);
    // A never-connected object has a null m_mutex, so closing it fails and that failure is traced.
    EXPECT_EQ(trace.texts(),
              (Texts{"delete dkLLCommObject", "deCloseHandle err in DKLL_DeleteObject"}));
}

// Deletion closes the access mutex and releases the security objects the object owns.
TEST(ObjectLifecycle, DeletingReleasesTheMutexAndTheSecurityObjects) {
    // Counts taken before the object exists: after deletion, the mutex handle, the SIDs, the ACL
    // and the descriptor must all be gone.
    const std::size_t handlesAtStart = hooks::openHandleCount();
    const std::size_t localBlocksAtStart = hooks::localAllocCount();
    dkLLCommObject* object = DKLL_GetObject();
    ASSERT_NE(object, nullptr);
    auto* comm = static_cast<CommObject*>(object);
    comm->m_mutex = CreateMutexA(nullptr, FALSE, nullptr);
    ASSERT_NE(comm->m_mutex, nullptr);
    SecurityAttrib& security = comm->m_security;
    ASSERT_TRUE(AllocateAndInitializeSid(&SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID, 0,
                                         0, 0, 0, 0, 0, 0, &security.m_everyoneSid));
    ASSERT_TRUE(AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                         DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                         &security.m_adminSid));
    security.m_acl = static_cast<PACL>(LocalAlloc(LPTR, 64));
    security.m_securityDescriptor = LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH);
    ASSERT_NE(security.m_acl, nullptr);
    ASSERT_NE(security.m_securityDescriptor, nullptr);

    hooks::TraceCapture trace;
    DKLL_DeleteObject(object);
    // With a real mutex, the close succeeds, so only the deletion line appears.
    EXPECT_EQ(trace.texts(), Texts{"delete dkLLCommObject"});
    EXPECT_EQ(hooks::openHandleCount(), handlesAtStart);
    EXPECT_EQ(hooks::localAllocCount(), localBlocksAtStart);
}

TEST(EntryPoint, TracesEachReasonAndReturnsTrue) {
    struct Case {
        DWORD reason;
        Texts lines;
    };
    // Each of the four known reasons traces one line. Other values, 4 and 0xFFFFFFFF here, trace
    // nothing. Every call returns TRUE.
    const Case cases[] = {
        {DLL_PROCESS_ATTACH, {"DllMain: DLL_PROCESS_ATTACH."}},
        {DLL_PROCESS_DETACH, {"DllMain: DLL_PROCESS_DETACH."}},
        {DLL_THREAD_ATTACH, {"DllMain: DLL_THREAD_ATTACH."}},
        {DLL_THREAD_DETACH, {"DllMain: DLL_THREAD_DETACH."}},
        {4, {}},
        {0xFFFFFFFFu, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        hooks::TraceCapture trace;
        EXPECT_EQ(DllMain(nullptr, c.reason, nullptr), TRUE);
        EXPECT_EQ(trace.texts(), c.lines);
    }
}

// The line buffer holds 127 characters and a NUL: a longer text is cut so that the prefix, the
// start of the text and the ending fit.
TEST(Trace, ALineTooLongForTheBufferIsCut) {
    dkLLCommObject* object = DKLL_GetObject();
    ASSERT_NE(object, nullptr);
    // 7 + 120 = 127 characters. The whole text would be "DKLLUSB: " (9) + "PortName(" (9) + 127 +
    // ")." (2) = 147 characters, so only its first 125 are kept, followed by "\n\r".
    const std::string name = "script:" + std::string(120, 'n');  // the longest name accepted
    hooks::TraceCapture trace;
    // The open fails, but the port name is traced first, and that first line is the one checked.
    EXPECT_EQ(object->openPort(name.c_str()), dkLLERROR_PORT_NOT_OPEN);
    ASSERT_FALSE(trace.lines().empty());
    const std::string line = trace.lines().front();
    EXPECT_EQ(line.size(), 127u);
    const std::string text = "PortName(" + name + ").";
    EXPECT_EQ(line, ("DKLLUSB: " + text).substr(0, 125) + "\n\r");
    DKLL_DeleteObject(object);
}

}  // namespace
}  // namespace dk
