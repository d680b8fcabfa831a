// The operation table as a host uses it: slot i of the table the object's first word points to
// is the i-th operation, called with the object and the slot's argument list. Hosts depend on
// this order, so it is checked by index, not through the class's own declarations.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "boundary/comm_object.h"
#include "dklink/dklink.h"
#include "support/slot_call.h"

namespace dk {
namespace {

using test::callSlot;

// An argument as a number: integers as they are, pointers as their address.
template <typename T>
std::uint64_t asNumber(T value) {
    // A pointer goes through uintptr_t and then widens to 64 bits, so pointers and integers
    // compare in one vector.
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<std::uintptr_t>(value);
    } else {
        return static_cast<std::uint64_t>(value);
    }
}

// A distinct value for argument `position` of slot `slot`, so that an argument arriving at the
// wrong place, or at the wrong operation, shows.
template <typename T>
T argumentFor(int slot, int position) {
    // For example, slot 4, position 2 gives 0x500 + 0x30 = 0x530; a pointer argument becomes
    // 0x53000. The largest case, slot 48, position 4, gives 0x3150, which still fits a 16-bit
    // argument.
    const auto value = static_cast<std::uintptr_t>(0x100 * (slot + 1) + 0x10 * (position + 1));
    if constexpr (std::is_pointer_v<T>) {
        // The shift makes a pointer non-null and keeps it from equalling any integer argument.
        return reinterpret_cast<T>(value << 8);
    } else {
        return static_cast<T>(value);
    }
}

template <typename... Args, std::size_t... Position>
std::tuple<Args...> argumentsFor([[maybe_unused]] int slot, std::index_sequence<Position...>) {
    return {argumentFor<Args>(slot, static_cast<int>(Position))...};
}

struct Call {
    std::string operation;
    std::vector<std::uint64_t> arguments;
    // Defaulted equality, so a whole recorded list compares in one expectation.
    bool operator==(const Call&) const = default;
};

// Every recorded operation returns this value, so seeing it shows that the call reached the
// recorder's override.
constexpr std::uint32_t kRecorded = 0x5107CA11;

// Records which operation each call reached and with what.
class RecordingObject final : public dkLLCommObject {
public:
    std::vector<Call> calls;

    // clang-format off
    std::uint32_t connect(std::uint16_t a, NotificationCallback b, std::uintptr_t c) override { return record("connect", a, b, c); }
    // Each override forwards its name and its arguments in declaration order. `override` makes any
    // signature that differs from the base class fail to compile.
    std::uint32_t disconnect() override { return record("disconnect"); }
    std::uint32_t noOperation(std::uint32_t a) override { return record("noOperation", a); }
    std::uint32_t getDriveList(DriveList* a, std::uint16_t* b) override { return record("getDriveList", a, b); }
    std::uint32_t waitForIdle(std::uint32_t a, std::uint32_t b, std::uint32_t c) override { return record("waitForIdle", a, b, c); }
    std::uint32_t sendPathRecord(const char* a, std::uint32_t b, std::uint32_t c) override { return record("sendPathRecord", a, b, c); }
    std::uint32_t getDir(const char* a, std::uint32_t* b) override { return record("getDir", a, b); }
    std::uint32_t createDir(const char* a) override { return record("createDir", a); }
    std::uint32_t removeDir(const char* a) override { return record("removeDir", a); }
    std::uint32_t getFile(const char* a, std::uint32_t* b) override { return record("getFile", a, b); }
    std::uint32_t getJpegParsingHeader(const char* a, std::uint32_t* b) override { return record("getJpegParsingHeader", a, b); }
    std::uint32_t putFile(const char* a, std::uint32_t b, std::uint32_t c, const void* d) override { return record("putFile", a, b, c, d); }
    std::uint32_t deleteFiles(const char* a) override { return record("deleteFiles", a); }
    std::uint32_t setFileAttributes(const char* a, std::uint16_t b) override { return record("setFileAttributes", a, b); }
    std::uint32_t setFileTimes(const char* a, std::int32_t b) override { return record("setFileTimes", a, b); }
    std::uint32_t getCameraInfo(std::uint32_t a, void* b) override { return record("getCameraInfo", a, b); }
    std::uint32_t setCameraInfo(std::uint32_t a, void* b) override { return record("setCameraInfo", a, b); }
    std::uint32_t setNotificationCallback(NotificationCallback a, std::uintptr_t b) override { return record("setNotificationCallback", a, b); }
    std::uint32_t getModelDescrip(ModelDescrip* a) override { return record("getModelDescrip", a); }
    std::uint32_t usbReadData(void* a, std::uint32_t b) override { return record("usbReadData", a, b); }
    std::uint32_t usbWriteData(const void* a, std::uint32_t b, void* c, std::uint32_t d) override { return record("usbWriteData", a, b, c, d); }
    std::uint32_t openPort(const char* a) override { return record("openPort", a); }
    std::uint32_t closePort() override { return record("closePort"); }
    std::uint32_t setUILock(std::uint32_t a) override { return record("setUILock", a); }
    std::uint32_t resetUILock() override { return record("resetUILock"); }
    std::uint32_t setDevelopParamSetting(std::uint32_t a, const void* b) override { return record("setDevelopParamSetting", a, b); }
    std::uint32_t getDevelopParamSetting(std::uint32_t a, void* b) override { return record("getDevelopParamSetting", a, b); }
    std::uint32_t getCameraPropertyFlags(std::uint32_t* a) override { return record("getCameraPropertyFlags", a); }
    std::uint32_t releaseControlEx(std::uint32_t a, std::uint32_t b, const void* c, std::uint32_t d, void* e) override { return record("releaseControlEx", a, b, c, d, e); }
    std::uint32_t releaseControlGetViewFinderData(std::uint32_t* a) override { return record("releaseControlGetViewFinderData", a); }
    std::uint32_t releaseControlGetReleaseData(std::uint32_t a, std::uint32_t b, std::uint32_t* c) override { return record("releaseControlGetReleaseData", a, b, c); }
    std::uint32_t abortTransfer(std::uint16_t a) override { return record("abortTransfer", a); }
    std::uint32_t usbMessageTxRx(const void* a, std::uint32_t b, void* c, std::uint32_t d) override { return record("usbMessageTxRx", a, b, c, d); }
    std::uint32_t usbMessagaTx(const void* a, std::uint32_t b, std::uint32_t* c) override { return record("usbMessagaTx", a, b, c); }
    std::uint32_t sendPrintCommand1002() override { return record("sendPrintCommand1002"); }
    std::uint32_t sendPrintCommand1003() override { return record("sendPrintCommand1003"); }
    std::uint32_t sendPrintCommand1005() override { return record("sendPrintCommand1005"); }
    std::uint32_t sendPrintValue1006(std::uint32_t a) override { return record("sendPrintValue1006", a); }
    std::uint32_t sendPrintValue1007(std::uint32_t a) override { return record("sendPrintValue1007", a); }
    std::uint32_t putPrintData(std::uint32_t a, const void* b) override { return record("putPrintData", a, b); }
    std::uint32_t getPrintData(std::uint32_t* a) override { return record("getPrintData", a); }
    std::uint32_t openFile(const char* a, std::uint32_t* b) override { return record("openFile", a, b); }
    std::uint32_t readFile(std::uint32_t a, std::uint32_t b, std::uint32_t* c) override { return record("readFile", a, b, c); }
    std::uint32_t seekFile(std::uint32_t a, std::uint32_t b, std::uint32_t c) override { return record("seekFile", a, b, c); }
    std::uint32_t closeFile(std::uint32_t a) override { return record("closeFile", a); }
    std::uint32_t putFileEx(const char* a, std::uint32_t b, std::uint32_t c, std::uint32_t d, const void* e) override { return record("putFileEx", a, b, c, d, e); }
    std::uint32_t getCustomizeDataInfo(void* a, std::uint32_t b, void* c) override { return record("getCustomizeDataInfo", a, b, c); }
    std::uint32_t getCustomizeData(std::uint32_t a, std::uint32_t* b) override { return record("getCustomizeData", a, b); }
    std::uint32_t setCustomizeData(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d, const void* e) override { return record("setCustomizeData", a, b, c, d, e); }
    // clang-format on

private:
    template <typename... Args>
    std::uint32_t record(const char* operation, Args... args) {
        // Converts each argument with asNumber, in order, so the list lines up with
        // Slot::arguments.
        calls.push_back({operation, {asNumber(args)...}});
        return kRecorded;
    }
};

// The value of a pointer to a virtual member function under the Itanium C++ ABI.
struct MemberPointerWords {
    std::uintptr_t pointer;
    // The two words of a member function pointer: the pointer or table offset, and the
    // this-adjustment.
    std::ptrdiff_t adjustment;
};

struct Slot {
    int slot;
    const char* operation;
    std::function<std::uint32_t(dkLLCommObject*)> callThroughTable;
    std::vector<std::uint64_t> arguments;
    MemberPointerWords member;
};

// One row of the table: the slot, its operation, and the argument list a host passes to it. The
// member pointer must have exactly that argument list, or the row does not compile.
template <typename... Args>
Slot slot(int index, const char* operation,
          std::type_identity_t<std::uint32_t (dkLLCommObject::*)(Args...)> member) {
    // Refuses to build where a member pointer is not exactly those two words, which the memcpy
    // below depends on.
    static_assert(sizeof member == sizeof(MemberPointerWords));
    Slot row{index, operation, {}, {}, {}};
    std::memcpy(&row.member, &member, sizeof member);
    // Computed once: the same tuple both fills the expected list and is captured by value for the
    // call, so the two cannot drift apart.
    const auto arguments = argumentsFor<Args...>(index, std::index_sequence_for<Args...>{});
    row.arguments = std::apply([](auto... a) { return std::vector<std::uint64_t>{asNumber(a)...}; },
                               arguments);
    // Calls by table index through callSlot, not through the member pointer, so this path checks
    // the table's layout on its own.
    row.callThroughTable = [index, arguments](dkLLCommObject* object) {
        return std::apply([&](auto... a) { return callSlot<Args...>(object, index, a...); },
                          arguments);
    };
    return row;
}

using C = dkLLCommObject;
using Callback = NotificationCallback;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u32p = std::uint32_t*;
using Path = const char*;
using In = const void*;
using Out = void*;

std::vector<Slot> operationTable() {
    // type_identity_t keeps the member pointer from deducing Args. Args come only from the
    // explicit list, and a member whose parameters differ does not convert.
    return {
        slot<u16, Callback, std::uintptr_t>(0, "connect", &C::connect),
        slot<>(1, "disconnect", &C::disconnect),
        slot<u32>(2, "noOperation", &C::noOperation),
        slot<DriveList*, u16*>(3, "getDriveList", &C::getDriveList),
        slot<u32, u32, u32>(4, "waitForIdle", &C::waitForIdle),
        slot<Path, u32, u32>(5, "sendPathRecord", &C::sendPathRecord),
        slot<Path, u32p>(6, "getDir", &C::getDir),
        slot<Path>(7, "createDir", &C::createDir),
        slot<Path>(8, "removeDir", &C::removeDir),
        slot<Path, u32p>(9, "getFile", &C::getFile),
        slot<Path, u32p>(10, "getJpegParsingHeader", &C::getJpegParsingHeader),
        slot<Path, u32, u32, In>(11, "putFile", &C::putFile),
        slot<Path>(12, "deleteFiles", &C::deleteFiles),
        slot<Path, u16>(13, "setFileAttributes", &C::setFileAttributes),
        slot<Path, std::int32_t>(14, "setFileTimes", &C::setFileTimes),
        slot<u32, Out>(15, "getCameraInfo", &C::getCameraInfo),
        slot<u32, Out>(16, "setCameraInfo", &C::setCameraInfo),
        slot<Callback, std::uintptr_t>(17, "setNotificationCallback", &C::setNotificationCallback),
        slot<ModelDescrip*>(18, "getModelDescrip", &C::getModelDescrip),
        slot<Out, u32>(19, "usbReadData", &C::usbReadData),
        slot<In, u32, Out, u32>(20, "usbWriteData", &C::usbWriteData),
        slot<Path>(21, "openPort", &C::openPort),
        slot<>(22, "closePort", &C::closePort),
        slot<u32>(23, "setUILock", &C::setUILock),
        slot<>(24, "resetUILock", &C::resetUILock),
        slot<u32, In>(25, "setDevelopParamSetting", &C::setDevelopParamSetting),
        slot<u32, Out>(26, "getDevelopParamSetting", &C::getDevelopParamSetting),
        slot<u32p>(27, "getCameraPropertyFlags", &C::getCameraPropertyFlags),
        slot<u32, u32, In, u32, Out>(28, "releaseControlEx", &C::releaseControlEx),
        slot<u32p>(29, "releaseControlGetViewFinderData", &C::releaseControlGetViewFinderData),
        slot<u32, u32, u32p>(30, "releaseControlGetReleaseData",
                             &C::releaseControlGetReleaseData),
        slot<u16>(31, "abortTransfer", &C::abortTransfer),
        slot<In, u32, Out, u32>(32, "usbMessageTxRx", &C::usbMessageTxRx),
        slot<In, u32, u32p>(33, "usbMessagaTx", &C::usbMessagaTx),
        slot<>(34, "sendPrintCommand1002", &C::sendPrintCommand1002),
        slot<>(35, "sendPrintCommand1003", &C::sendPrintCommand1003),
        slot<>(36, "sendPrintCommand1005", &C::sendPrintCommand1005),
        slot<u32>(37, "sendPrintValue1006", &C::sendPrintValue1006),
        slot<u32>(38, "sendPrintValue1007", &C::sendPrintValue1007),
        slot<u32, In>(39, "putPrintData", &C::putPrintData),
        slot<u32p>(40, "getPrintData", &C::getPrintData),
        slot<Path, u32p>(41, "openFile", &C::openFile),
        slot<u32, u32, u32p>(42, "readFile", &C::readFile),
        slot<u32, u32, u32>(43, "seekFile", &C::seekFile),
        slot<u32>(44, "closeFile", &C::closeFile),
        slot<Path, u32, u32, u32, In>(45, "putFileEx", &C::putFileEx),
        slot<Out, u32, Out>(46, "getCustomizeDataInfo", &C::getCustomizeDataInfo),
        slot<u32, u32p>(47, "getCustomizeData", &C::getCustomizeData),
        slot<u32, u32, u32, u32, In>(48, "setCustomizeData", &C::setCustomizeData),
    };
}

TEST(OperationTable, EverySlotReachesItsOperationWithItsArguments) {
    const std::vector<Slot> table = operationTable();
    // Indices 0 to 48 give 49 rows, and the library's slot count must match that.
    ASSERT_EQ(table.size(), static_cast<std::size_t>(kDkLLCommObjectSlotCount));
    RecordingObject recorder;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Slot& row = table[i];
        SCOPED_TRACE(row.operation);
        ASSERT_EQ(row.slot, static_cast<int>(i)) << "rows are in slot order";
        recorder.calls.clear();
        // kRecorded shows that slot i dispatched to one of the recorder's overrides. The next
        // check shows which one.
        EXPECT_EQ(row.callThroughTable(&recorder), kRecorded);
        // Exactly one call, under this row's name, with this row's arguments in order.
        EXPECT_EQ(recorder.calls, (std::vector<Call>{{row.operation, row.arguments}}));
    }
}

// Under the Itanium C++ ABI a pointer to a virtual member function holds the slot's offset in
// the table (plus one on x86, which marks it virtual; ARM marks it in the adjustment instead).
TEST(OperationTable, MemberPointersNameTheSameSlots) {
    for (const Slot& row : operationTable()) {
        SCOPED_TRACE(row.operation);
        // For example, slot 4 with 8-byte pointers is offset 32. The non-ARM branch then expects a
        // pointer word of 33 and an adjustment of 0.
        const std::uintptr_t offset = row.slot * sizeof(void*);
#if defined(__arm__) || defined(__aarch64__)
        EXPECT_EQ(row.member.pointer, offset);
        EXPECT_EQ(row.member.adjustment, 1);
#else
        EXPECT_EQ(row.member.pointer, 1 + offset);
        EXPECT_EQ(row.member.adjustment, 0);
#endif
    }
}

// The library's own object answers through the same table.
TEST(OperationTable, TheLibrarysObjectAnswersThroughItsTable) {
    dkLLCommObject* object = DKLL_GetObject();
    ASSERT_NE(object, nullptr);
    const auto* comm = static_cast<const CommObject*>(object);
    // On an object that is not connected, noOperation and waitForIdle still return dkOK.
    EXPECT_EQ(callSlot<u32>(object, 2, 0xDEADu), dkOK);
    EXPECT_EQ((callSlot<u32, u32, u32>(object, 4, 1u, 2u, 3u)), dkOK);
    // Slot 21 opens the port, stores the device name and sets a device handle. Slot 22 then resets
    // the handle.
    EXPECT_EQ(callSlot<Path>(object, 21, "null:camera"), dkOK);
    EXPECT_STREQ(comm->m_deviceName, "null:camera");
    EXPECT_NE(comm->m_hDevice.load(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(callSlot<>(object, 22), dkOK);
    EXPECT_EQ(comm->m_hDevice.load(), INVALID_HANDLE_VALUE);
    // A failed open still leaves the requested name stored.
    EXPECT_EQ(callSlot<Path>(object, 21, "nowhere:camera"), dkLLERROR_PORT_NOT_OPEN);
    EXPECT_STREQ(comm->m_deviceName, "nowhere:camera");
    DKLL_DeleteObject(object);
}

}  // namespace
}  // namespace dk
