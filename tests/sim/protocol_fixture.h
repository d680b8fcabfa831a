// A simulated camera driven through its USB model the way the driver stand-in drives it, for
// tests that check its protocol against byte layouts they build themselves.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "sim/camera.h"
#include "sim/camera_protocol.h"
#include "sim/control.h"
#include "sim/protocol_control.h"
#include "support/completion_probe.h"
#include "support/wire.h"

namespace dk::sim {

using Probe = test::CompletionProbe<Status>;
using test::wire::concat;
using test::wire::get32;
using test::wire::le32;
using test::wire::rapiRequest;
using test::wire::usbFrame;

constexpr std::uint16_t kNonStream = 0x0201;
constexpr std::uint16_t kStreamIn = 0x0202;
constexpr std::uint16_t kStreamOut = 0x0203;
constexpr std::uint32_t kUnknown = 0x80000001;
constexpr std::uint32_t kBadRequest = 0x80000002;
constexpr std::uint32_t kBadValue = 0x80000003;

// A register read or write as the driver stand-in makes it.
inline Setup registerSetup(bool read, std::uint16_t code, std::uint16_t length) {
    return {static_cast<std::uint8_t>(read ? 0xC0 : 0x40),
            static_cast<std::uint8_t>(length > 1 ? 0x04 : 0x0C), code, 0, length};
}

inline std::uint16_t categoryOf(const Bytes& frame) {
    return static_cast<std::uint16_t>(frame.at(4) | frame.at(5) << 8);
}

inline Bytes payloadOf(const Bytes& frame) { return Bytes(frame.begin() + 64, frame.end()); }

inline std::string textAt(const Bytes& bytes, std::size_t at) {
    return std::string(reinterpret_cast<const char*>(bytes.data() + at));
}

class CameraProtocolTest : public ::testing::Test {
public:
    // The reply frame of a stream-in request, and the data that followed it (read until
    // nothing is queued).
    struct StreamInAnswer {
        Bytes frame;
        Bytes data;
    };

protected:
    void TearDown() override { dk::clock::reset(); }

    // The camera's answer to a register read, or nullopt when it stalled.
    std::optional<Bytes> readRegister(std::uint16_t code, std::uint16_t length) {
        Bytes buffer(length);
        const ControlOutcome outcome =
            port->control(registerSetup(true, code, length), buffer, 3000);
        if (outcome.status != Status::Ok) return std::nullopt;
        buffer.resize(outcome.transferred);
        return buffer;
    }

    Status writeRegister(std::uint16_t code, Bytes data) {
        const auto length = static_cast<std::uint16_t>(data.size());
        return port->control(registerSetup(false, code, length), data, 3000).status;
    }

    std::uint8_t wakeUp() { return readRegister(85, 1).value().at(0); }

    // One queued transfer of `endpoint`, whole (a read never spans two); empty when none is.
    Bytes take(Endpoint endpoint) {
        if (control.queued(endpoint) == 0) return {};
        Bytes buffer(0x10000);
        Probe probe;
        port->submit(endpoint, buffer, probe.callback());
        EXPECT_EQ(probe.calls(), 1);
        buffer.resize(probe.transferred());
        return buffer;
    }

    std::vector<Bytes> takeAll(Endpoint endpoint) {
        std::vector<Bytes> all;
        while (control.queued(endpoint) != 0) all.push_back(take(endpoint));
        return all;
    }

    // Bytes the camera took of a bulk-out transfer.
    std::uint32_t bulkOut(Bytes data) {
        Probe probe;
        port->submit(Endpoint::BulkOut, data, probe.callback());
        EXPECT_EQ(probe.status(), Status::Ok);
        return probe.transferred();
    }

    // Writes `request` in a frame of `category` with request 16; returns the first answer.
    Bytes send(std::uint16_t category, const Bytes& request) {
        EXPECT_EQ(writeRegister(16, usbFrame(category, 0, request)), Status::Ok);
        return take(Endpoint::BulkIn);
    }

    // The reply of a non-stream request, out of its frame.
    Bytes nonStream(std::uint32_t id, const Bytes& payload = {}, std::uint32_t tag = 0x7A6) {
        const Bytes frame = send(kNonStream, rapiRequest(id, tag, payload));
        EXPECT_EQ(categoryOf(frame), 0x0301);
        EXPECT_EQ(get32(frame, 0), frame.size() - 64);
        return payloadOf(frame);
    }

    StreamInAnswer streamIn(const Bytes& request) {
        StreamInAnswer answer{send(kStreamIn, request), {}};
        for (const Bytes& transfer : takeAll(Endpoint::BulkIn)) {
            answer.data.insert(answer.data.end(), transfer.begin(), transfer.end());
        }
        return answer;
    }

    // A stream-out request: the announcement's result, and the answer to its data frame (the
    // frame's payload: the reply).
    std::pair<std::uint32_t, Bytes> streamOut(const Bytes& request) {
        const Bytes dataFrame = usbFrame(0x0403, 0, request);
        EXPECT_EQ(writeRegister(16, usbFrame(kStreamOut,
                                             static_cast<std::uint32_t>(dataFrame.size()))),
                  Status::Ok);
        const Bytes answer = take(Endpoint::BulkIn);
        EXPECT_EQ(categoryOf(answer), 0x0303);
        bulkOut(dataFrame);
        return {test::wire::get32(answer, 6), payloadOf(take(Endpoint::BulkIn))};
    }

    // Non-stream requests in turn, each with the errCode its reply must carry.
    struct RequestCase {
        const char* name;
        std::uint32_t id;
        Bytes payload;
        std::uint32_t errCode;
    };
    void expectErrCodes(std::span<const RequestCase> cases) {
        for (const RequestCase& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(get32(nonStream(c.id, c.payload), 16), c.errCode);
        }
    }

    // Gives the camera a fresh protocol whose card is `storage`.
    void useStorage(const StorageOptions& storage) {
        control.setProtocol(std::make_unique<CameraProtocol>(storage));
    }

    Camera camera{"protocol"};
    CameraControl control{camera};
    ProtocolControl sim{camera};
    std::unique_ptr<Port> port = camera.open();
};

class ConnectedCamera : public CameraProtocolTest {
protected:
    void SetUp() override { ASSERT_EQ(wakeUp(), 0x43); }
};

}  // namespace dk::sim
