// The simulated camera's protocol, driven through its USB model the way the driver stand-in
// drives it, and checked against byte layouts the tests build themselves.
#include "sim/camera_protocol.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "sim/protocol_fixture.h"

namespace dk::sim {
namespace {

// ----- handshake -----

TEST_F(CameraProtocolTest, WakeUpConnectsUntilShutdown) {
    EXPECT_FALSE(sim.connected());
    // The fixture starts unconnected. The first wake-up answers 0x43 and connects, and a repeat
    // while connected answers 0x41, so the two codes tell a new connection from an existing one.
    EXPECT_EQ(wakeUp(), 0x43);
    EXPECT_TRUE(sim.connected());
    EXPECT_EQ(wakeUp(), 0x41);

    // Reading register 102 for 68 bytes is the shutdown request. The reply is a 64-byte frame
    // header followed by a 32-bit status at offset 64, and zero there means the connection was
    // dropped.
    const Bytes shutdown = readRegister(102, 68).value();
    EXPECT_EQ(shutdown.size(), 68u);
    EXPECT_EQ(get32(shutdown, 64), 0u);
    EXPECT_FALSE(sim.connected());
    // After a shutdown the next wake-up connects anew and answers 0x43 again, not 0x41.
    EXPECT_EQ(wakeUp(), 0x43);

    // A refused shutdown keeps the connection.
    sim.setShutDownStatus(0x102);
    // The configured status comes back at offset 64 in place of zero, and the camera stays
    // connected.
    EXPECT_EQ(get32(readRegister(102, 68).value(), 64), 0x102u);
    EXPECT_TRUE(sim.connected());
}

TEST_F(CameraProtocolTest, IdentificationOffersValuesThatNegotiationStores) {
    // Identification is register 1 read as 88 bytes: the model text sits at offset 16, and six
    // 32-bit words fill offsets 64 to 88.
    const Bytes id = readRegister(1, 88).value();
    ASSERT_EQ(id.size(), 88u);
    EXPECT_EQ(textAt(id, 16), "Tovik Alpha 10");
    // The last four of these six words, {1, 0x10000, 64, 0}, are what register 4 reports before
    // any negotiation, so identification offers the values that negotiation later replaces.
    EXPECT_EQ(Bytes(id.begin() + 64, id.end()), le32({0x00020002, 0, 1, 0x10000, 64, 0}));
    // payloadOf drops the 64-byte header of the 80-byte register 4 reply, leaving 16 bytes, or
    // four words.
    EXPECT_EQ(payloadOf(readRegister(4, 80).value()), le32({1, 0x10000, 64, 0}));

    // Set negotiation needs a connection.
    const Bytes values = usbFrame(0x0000, 0, le32({5, 6, 7, 8}));
    EXPECT_EQ(writeRegister(17, values), Status::Stalled);
    EXPECT_EQ(wakeUp(), 0x43);
    EXPECT_EQ(writeRegister(17, values), Status::Ok);
    // The answer to a negotiation arrives on bulk-in as a 0x0302 frame whose single word is the
    // status, zero here. The camera stores the values only after that.
    EXPECT_EQ(take(Endpoint::BulkIn), usbFrame(0x0302, 0, le32({0})));
    EXPECT_EQ(payloadOf(readRegister(4, 80).value()), le32({5, 6, 7, 8}));

    // A refusal (here of a frame that is not a negotiation frame) ends the connection.
    EXPECT_EQ(writeRegister(17, usbFrame(0x0201, 0, le32({9, 9, 9, 9}))), Status::Ok);
    // The refusal ends the connection but keeps the earlier stored values {5, 6, 7, 8}.
    EXPECT_EQ(get32(take(Endpoint::BulkIn), 64), kBadRequest);
    EXPECT_FALSE(sim.connected());
    EXPECT_EQ(sim.state().negotiation, (std::array<std::uint32_t, 4>{5, 6, 7, 8}));
}

TEST_F(CameraProtocolTest, RequestsOfAnotherShapeAreStalled) {
    EXPECT_EQ(wakeUp(), 0x43);
    // 88 bytes is the largest length among the cases, so the buffer never limits a request.
    Bytes buffer(88);
    struct Case {
        const char* name;
        sim::Setup setup;
    };
    // Each case changes one thing about a request the camera would otherwise take: its code, its
    // direction, its length, or the raw setup's value or index fields.
    const Case cases[] = {
        {"unknown request code", registerSetup(true, 99, 4)},
        {"identification read as a write", registerSetup(false, 1, 88)},
        {"identification of another length", registerSetup(true, 1, 87)},
        {"wake-up with the block request", {0xC0, 0x04, 85, 0, 1}},
        {"a register index", {0xC0, 0x04, 1, 1, 88}},
        {"request 16 shorter than a frame header", registerSetup(false, 16, 63)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A stall is immediate, so the 3000 ms bound is never reached.
        EXPECT_EQ(port->control(c.setup, buffer, 3000).status, Status::Stalled);
    }

    struct FrameCase {
        const char* name;
        Bytes frame;
    };
    // Byte 0 is overwritten with 17, so the frame's declared dataLength no longer matches the
    // payload it carries.
    Bytes lying = usbFrame(kNonStream, 0, rapiRequest(0x12000001, 1));
    lying[0] = 17;
    const FrameCase frames[] = {
        {"dataLength not the payload's", lying},
        {"a category no request has", usbFrame(0x0301, 0, rapiRequest(0x12000001, 1))},
        {"a request shorter than its header", usbFrame(kNonStream, 0, le32({2, 0x12000001}))},
        {"an announcement with a payload", usbFrame(kStreamOut, 100, le32({0}))},
    };
    for (const FrameCase& c : frames) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(writeRegister(16, c.frame), Status::Stalled);
    }
    // A stalled frame queues no reply, so nothing is waiting on bulk-in after all four cases.
    EXPECT_EQ(control.queued(Endpoint::BulkIn), 0u);

    // No request is taken from a host that is not connected.
    readRegister(102, 68);
    EXPECT_EQ(writeRegister(16, usbFrame(kNonStream, 0, rapiRequest(0x12000001, 1))),
              Status::Stalled);
}

// ----- RemoteAPI requests -----

TEST_F(ConnectedCamera, PropertyReplyEchoesTheTagAndCarriesTheRecord) {
    sim.update([](CameraState& state) { state.ownerName = "Mika"; });
    // The third argument is the tag the reply must echo.
    const Bytes reply = nonStream(0x12000001, {}, 0xCAFE);
    // 92 bytes is the 20-byte reply header plus the 72-byte property record, the same data size
    // the next test lists for 0x12000001.
    ASSERT_EQ(reply.size(), 92u);
    // The header holds MessageKind 2, the identifier with its top nibble turned from 1 to 2,
    // MessageLength 92, the tag and errCode 0. The record's first two words follow it.
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 28),
              le32({2, 0x22000001, 92, 0xCAFE, 0, 0x80000000, 0x01000200}));
    // Inside the record the model text starts at byte 28 of the reply and the owner name at byte
    // 60.
    EXPECT_EQ(textAt(reply, 28), "Tovik Alpha 10");
    EXPECT_EQ(textAt(reply, 60), "Mika");
}

// Every reply has the size of its command, whatever its outcome.
TEST_F(ConnectedCamera, RepliesHaveTheirCommandsSize) {
    struct Case {
        std::uint32_t id;
        Bytes payload;
        std::size_t dataSize;
    };
    // Data sizes are fixed per command. Setting commands, such as 0x12000004 with its three words,
    // get no data back, while reads get their value, for example 0x12000008 returns 4 bytes.
    const Case cases[] = {
        {0x12000001, {}, 72},          {0x12000003, {}, 12},
        {0x12000004, le32({1, 0, 0}), 0}, {0x12000005, {'x', 0}, 0},
        {0x12000006, {}, 12},          {0x12000007, Bytes(12, 'p'), 0},
        {0x12000008, {}, 4},           {0x12000009, le32({0}), 0},
        {0x1200000A, {}, 4},           {0x1200001D, {}, 4},
        {0x1200001F, {}, 816},         {0x12000020, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const Bytes reply = nonStream(c.id, c.payload, 5);
        ASSERT_EQ(reply.size(), 20 + c.dataSize);
        // For example 0x1200001F with tag 5 gives {2, 0x2200001F, 836, 5, 0}: the top nibble
        // becomes 2, and the length is 20 plus 816.
        EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 20),
                  le32({2, (c.id & 0x0FFFFFFF) | 0x20000000,
                        static_cast<std::uint32_t>(20 + c.dataSize), 5, 0}));
    }
}

TEST_F(ConnectedCamera, UnknownOrMalformedRequestsAreAnsweredWithAnErrorCode) {
    struct Case {
        const char* name;
        Bytes request;
        Bytes reply;  // the whole reply expected
    };
    // Byte 0 of a request is the low byte of MessageKind, so this request declares kind 3.
    Bytes kindThree = rapiRequest(0x12000008, 4);
    kindThree[0] = 3;
    Bytes longer = rapiRequest(0x12000008, 4);
    // Byte 8 is the low byte of MessageLength, so the request claims 17 bytes it does not have.
    longer[8] = 17;
    // An error reply keeps its command's size, so 0x12000008 replies carry a zeroed data word, 24
    // bytes in all. An unknown identifier gets only the bare 20-byte header, and only the top
    // nibble of its identifier changes.
    const Case cases[] = {
        {"unknown identifier", rapiRequest(0x12345678, 4), le32({2, 0x22345678, 20, 4, kUnknown})},
        {"a stream-in command sent non-stream", rapiRequest(0x1100000A, 4),
         le32({2, 0x2100000A, 20, 4, kUnknown})},
        {"MessageKind not 2", kindThree, le32({2, 0x22000008, 24, 4, kBadRequest, 0})},
        {"MessageLength not the request's", longer, le32({2, 0x22000008, 24, 4, kBadRequest, 0})},
        {"payload of the wrong size", rapiRequest(0x12000009, 4, {1, 0, 0}),
         le32({2, 0x22000009, 20, 4, kBadRequest})},
        {"buzzer value out of range", rapiRequest(0x12000009, 4, le32({2})),
         le32({2, 0x22000009, 20, 4, kBadValue})},
        {"owner name without its NUL", rapiRequest(0x12000005, 4, {'a', 'b'}),
         le32({2, 0x22000005, 20, 4, kBadRequest})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(payloadOf(send(kNonStream, c.request)), c.reply);
    }
    // The buzzer keeps its default of 1 because both attempts to set it were refused. Refused
    // requests raise no events.
    EXPECT_EQ(sim.state().buzzer, 1u);
    EXPECT_TRUE(sim.events().empty());
}

TEST_F(ConnectedCamera, SettingsReadBackRaiseEventsAndPersistAcrossOpens) {
    // The name has 40 characters, more than the 31 the camera keeps.
    const std::string longName(40, 'n');
    const Bytes prefix = {'T', 'V', 'K', '_', 0, 0, 0, 0, 0, 0, 0, 9};
    nonStream(0x12000005, concat({Bytes(longName.begin(), longName.end()), {0}}));
    nonStream(0x12000007, prefix);
    nonStream(0x12000009, le32({0}));

    // Closing and reopening the port shows that the values live in the camera, not in the session.
    port.reset();
    port = camera.open();
    // The 40-character name reads back cut to 31 characters.
    EXPECT_EQ(textAt(nonStream(0x12000001), 60), std::string(31, 'n'));
    const Bytes prefixReply = nonStream(0x12000006);
    // The prefix reads back exactly as written, after the 20-byte header.
    EXPECT_EQ(Bytes(prefixReply.begin() + 20, prefixReply.end()), prefix);
    EXPECT_EQ(get32(nonStream(0x12000008), 20), 0u);

    // One event per change, carrying the new value, each in one packet.
    Bytes ownerField(32, 0);
    std::fill_n(ownerField.begin(), 31, 'n');
    // An event is MessageKind 3, the identifier with top nibble 3, and MessageLength 12 plus its
    // data. Here that gives 12+32=44, 12+12=24 and 12+4=16.
    const std::vector<Bytes> expected = {
        concat({le32({3, 0x32000005, 44}), ownerField}),
        concat({le32({3, 0x32000007, 24}), prefix}),
        le32({3, 0x32000009, 16, 0}),
    };
    EXPECT_EQ(sim.events(), expected);
    // With no packet sizes chosen, each event arrives on the interrupt endpoint as one packet.
    EXPECT_EQ(takeAll(Endpoint::InterruptIn), expected);
}

TEST_F(ConnectedCamera, ClockRunsOnTheVirtualClockFromTheValueSet) {
    // Speed 0 freezes virtual time, so only the explicit advances move the camera's clock.
    dk::clock::setSpeed(0);
    nonStream(0x12000004, le32({1000000000, 0, 0}));
    dk::clock::advance(5999);
    // 5999 ms adds whole seconds only, so the clock reads 1000000005, not 1000000006.
    EXPECT_EQ(get32(nonStream(0x12000003), 20), 1000000005u);
    // The event carries the value that was set, not the time at which it is read.
    EXPECT_EQ(sim.events(), (std::vector<Bytes>{le32({3, 0x32000004, 24, 1000000000, 0, 0})}));
}

TEST_F(ConnectedCamera, FunctionInformationAnnouncesBlockSizeAndFollowUp) {
    // 836 bytes is the 20-byte header plus 816 bytes of data.
    const Bytes info = nonStream(0x1200001F);
    ASSERT_EQ(info.size(), 836u);
    // The table starts 652 bytes into the data. It holds a 16-bit little-endian count, 28 here,
    // followed by that many 32-bit words.
    const std::size_t table = 20 + 652;
    EXPECT_EQ(info[table] | info[table + 1] << 8, 28);
    EXPECT_EQ(get32(info, table + 2), 0x80002000u);
    // Index 27 is the last of the 28 words.
    EXPECT_EQ(get32(info, table + 2 + 4 * 27), 0x80000000u);
    EXPECT_EQ(get32(info, table + 2 + 4 * 1), 0u);

    // The follow-up counter moves only on 0x12000020, not on the information request itself.
    EXPECT_EQ(sim.state().followUps, 0u);
    nonStream(0x12000020);
    EXPECT_EQ(sim.state().followUps, 1u);
}

TEST_F(ConnectedCamera, StreamInAnnouncesTheLengthThenSendsTheDataInBlocks) {
    // The stream-in reply is a 0x0302 frame whose streamParam is the data length. With the default
    // single drive that is 4 bytes: "A:", its NUL and a closing NUL.
    EXPECT_EQ(send(kStreamIn, rapiRequest(0x1100000A, 1)), usbFrame(0x0302, 4));
    EXPECT_EQ(takeAll(Endpoint::BulkIn), (std::vector<Bytes>{{'A', ':', 0, 0}}));

    sim.update([](CameraState& state) {
        state.drives = {"A:", "B:", "CF"};
        state.capabilities[0] = 0x80000004;
    });
    // Three drive names with their NULs take 9 bytes, and the closing NUL makes 10.
    EXPECT_EQ(send(kStreamIn, rapiRequest(0x1100000A, 1)), usbFrame(0x0302, 10));
    // With this capability word the 10 bytes come in blocks of 4, 4 and 2, whereas the default
    // sent all 4 bytes as one transfer.
    EXPECT_EQ(takeAll(Endpoint::BulkIn),
              (std::vector<Bytes>{{'A', ':', 0, 'B'}, {':', 0, 'C', 'F'}, {0, 0}}));

    // No data phase for a request the camera cannot serve: the errCode rides in streamParam.
    EXPECT_EQ(send(kStreamIn, rapiRequest(0x12000001, 1)), usbFrame(0x0301, kUnknown));
    EXPECT_EQ(control.queued(Endpoint::BulkIn), 0u);
}

TEST_F(ConnectedCamera, StreamOutTakesTheDataFrameInPiecesAndRepliesOnce) {
    const Bytes data = {'c', 'u', 's', 't', 'o'};
    // The payload words are the mode 2, the item 7, the parameter 9 and the data length 5,
    // followed by the 5 data bytes, as the state checks below confirm.
    const Bytes request = rapiRequest(0x12000024, 0x51, concat({le32({2, 7, 9, 5}), data}));
    const Bytes dataFrame = usbFrame(0x0403, 0, request);
    // The announcement carries only the size of the data frame that follows. The camera
    // acknowledges it with an empty 0x0303 frame.
    ASSERT_EQ(writeRegister(16, usbFrame(kStreamOut, static_cast<std::uint32_t>(dataFrame.size()))),
              Status::Ok);
    EXPECT_EQ(take(Endpoint::BulkIn), usbFrame(0x0303, 0));

    EXPECT_EQ(bulkOut(Bytes(dataFrame.begin(), dataFrame.begin() + 50)), 50u);
    // Half a frame produces no reply yet.
    EXPECT_EQ(control.queued(Endpoint::BulkIn), 0u);
    EXPECT_EQ(bulkOut(Bytes(dataFrame.begin() + 50, dataFrame.end())), dataFrame.size() - 50);
    // One reply comes only once the frame is complete. It is 28 bytes: the header with tag 0x51,
    // then the item 7 and the length 5.
    EXPECT_EQ(take(Endpoint::BulkIn),
              usbFrame(0x0303, 0, le32({2, 0x22000024, 28, 0x51, 0, 7, 5})));

    const CameraState state = sim.state();
    ASSERT_TRUE(state.customize.contains(7));
    EXPECT_EQ(state.customize.at(7).data, data);
    EXPECT_EQ(state.customize.at(7).mode, 2u);
    EXPECT_EQ(state.customize.at(7).param, 9u);
    EXPECT_EQ(sim.events(), (std::vector<Bytes>{le32({3, 0x32000024, 24, 2, 7, 5})}));

    // With no announcement bulk-out bytes are dropped unanswered.
    EXPECT_EQ(bulkOut(dataFrame), dataFrame.size());
    EXPECT_EQ(control.queued(Endpoint::BulkIn), 0u);
}

TEST_F(ConnectedCamera, StreamOutRefusesSizesAndFramesItCannotTake) {
    struct Case {
        std::uint32_t frameSize;
        std::uint32_t result;
    };
    // The accepted frame sizes run from 80 through 64+0x20000 inclusive. One byte outside either
    // end is refused with kBadValue in the acknowledgement.
    const Case cases[] = {{79, kBadValue}, {80, 0}, {64 + 0x20000, 0}, {64 + 0x20001, kBadValue}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frameSize);
        ASSERT_EQ(writeRegister(16, usbFrame(kStreamOut, c.frameSize)), Status::Ok);
        EXPECT_EQ(take(Endpoint::BulkIn), usbFrame(0x0303, c.result));
    }

    // A data frame the camera cannot read is answered by a bare frame carrying the errCode.
    const Bytes notADataFrame = usbFrame(0x0201, 0, rapiRequest(0x12000024, 1, le32({0, 1, 0, 0})));
    writeRegister(16, usbFrame(kStreamOut, static_cast<std::uint32_t>(notADataFrame.size())));
    // The announcement alone is acknowledged normally. The error only comes after the data.
    EXPECT_EQ(take(Endpoint::BulkIn), usbFrame(0x0303, 0));
    bulkOut(notADataFrame);
    EXPECT_EQ(take(Endpoint::BulkIn), usbFrame(0x0303, kBadRequest));
    // The customisation table keeps its defaults, so the failed frame stored nothing.
    EXPECT_EQ(sim.state().customize, CameraState::defaultCustomize());
}

TEST_F(ConnectedCamera, ResetsDropWhatIsInFlight) {
    send(kStreamIn, rapiRequest(0x1100000A, 1));
    // The stream-in data is left waiting on bulk-in for the reset to drop.
    EXPECT_EQ(control.queued(Endpoint::BulkIn), 1u);
    // Writing 64 zero bytes to register 5 is a reset that drops the queued bulk-in data.
    EXPECT_EQ(writeRegister(5, Bytes(64, 0)), Status::Ok);
    EXPECT_EQ(control.queued(Endpoint::BulkIn), 0u);

    const Bytes dataFrame = usbFrame(0x0403, 0, rapiRequest(0x12000024, 1, le32({0, 1, 0, 0})));
    writeRegister(16, usbFrame(kStreamOut, static_cast<std::uint32_t>(dataFrame.size())));
    take(Endpoint::BulkIn);
    // Ten bytes leave a data frame half received.
    bulkOut(Bytes(dataFrame.begin(), dataFrame.begin() + 10));

    // A refused reset keeps the half frame; an accepted one drops it.
    sim.setResetBulkOutStatus(7);
    // Register 6 read as 68 bytes is the bulk-out reset. Its status at offset 64 is whatever the
    // fault set.
    EXPECT_EQ(get32(readRegister(6, 68).value(), 64), 7u);
    sim.setResetBulkOutStatus(0);
    EXPECT_EQ(get32(readRegister(6, 68).value(), 64), 0u);
    // After the accepted reset the rest of the frame is no longer part of a frame, so it gets no
    // reply and stores nothing.
    bulkOut(Bytes(dataFrame.begin() + 10, dataFrame.end()));
    EXPECT_EQ(control.queued(Endpoint::BulkIn), 0u);
    EXPECT_EQ(sim.state().customize, CameraState::defaultCustomize());
}

// ----- faults -----

TEST_F(CameraProtocolTest, WakeUpFaultsAnswerWithoutChangingState) {
    dk::clock::setSpeed(0);
    // With no time window given, every wake-up gets this answer and nothing connects.
    sim.answerWakeUp(0x45);
    EXPECT_EQ(wakeUp(), 0x45);
    EXPECT_EQ(wakeUp(), 0x45);
    EXPECT_FALSE(sim.connected());

    // The window opens with the first answer, not with the call.
    sim.answerWakeUp(0x49, 2000);
    // Ten seconds pass before the first answer, yet the 2000 ms window has not started.
    dk::clock::advance(10000);
    EXPECT_EQ(wakeUp(), 0x49);
    dk::clock::advance(1999);
    EXPECT_EQ(wakeUp(), 0x49);
    // 2000 ms after the first faulty answer, normal answers resume: 0x43 connects and 0x41
    // confirms it.
    dk::clock::advance(1);
    EXPECT_EQ(wakeUp(), 0x43);
    EXPECT_EQ(wakeUp(), 0x41);
}

TEST_F(ConnectedCamera, NegotiationStatusFaultRefusesAndEndsTheConnection) {
    sim.setNegotiationStatus(1);
    EXPECT_EQ(writeRegister(17, usbFrame(0x0000, 0, le32({5, 6, 7, 8}))), Status::Ok);
    // The refusal comes back as the status word of the 0x0302 reply, here 1.
    EXPECT_EQ(take(Endpoint::BulkIn), usbFrame(0x0302, 0, le32({1})));
    EXPECT_FALSE(sim.connected());
    // The identification defaults remain stored because a refused negotiation stores nothing.
    EXPECT_EQ(sim.state().negotiation, (std::array<std::uint32_t, 4>{1, 0x10000, 64, 0}));
}

// Each fault changes the next reply only; the request after it is answered as usual.
TEST_F(ConnectedCamera, ReplyFaultsChangeOnlyTheNextReply) {
    // This is the normal 24-byte reply to 0x12000008 with tag 1, carrying the default buzzer value
    // 1.
    const Bytes reply = le32({2, 0x22000008, 24, 1, 0, 1});
    struct Case {
        const char* name;
        std::function<void(ProtocolControl&)> inject;
        Bytes frame;
    };
    const Bytes full = usbFrame(0x0301, 0, reply);
    const Case cases[] = {
        {"four bytes short", [](ProtocolControl& c) { c.shortenNextFrame(4); },
         Bytes(full.begin(), full.end() - 4)},
        {"wrong category", [](ProtocolControl& c) { c.setNextFrameCategory(0x0302); },
         usbFrame(0x0302, 0, reply)},
        {"wrong reply identifier", [](ProtocolControl& c) { c.setNextReplyId(0x22000009); },
         usbFrame(0x0301, 0, le32({2, 0x22000009, 24, 1, 0, 1}))},
        {"refused", [](ProtocolControl& c) { c.refuseNextRequest(0x99); },
         usbFrame(0x0301, 0, le32({2, 0x22000008, 24, 1, 0x99, 0}))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.inject(sim);
        // The first send shows the fault, and the second shows that the fault applied only once.
        EXPECT_EQ(send(kNonStream, rapiRequest(0x12000008, 1)), c.frame);
        EXPECT_EQ(send(kNonStream, rapiRequest(0x12000008, 1)), full);
    }

    // A refused request changes nothing.
    sim.refuseNextRequest(0x99);
    // errCode sits at offset 16 of the reply, after MessageKind, identifier, MessageLength and
    // tag.
    EXPECT_EQ(get32(nonStream(0x12000009, le32({0})), 16), 0x99u);
    EXPECT_EQ(sim.state().buzzer, 1u);
    EXPECT_TRUE(sim.events().empty());
}

TEST_F(ConnectedCamera, EventsAreCutIntoThePacketsATestChooses) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> sizes;
        std::vector<std::size_t> packets;
    };
    // The last chosen size repeats for the rest of the event, and an empty list means one packet.
    // For example the 44-byte owner event cut at {12} gives 12+12+12+8.
    const Case cases[] = {
        {"one packet", {}, {44}},
        {"short start", {8, 64}, {8, 36}},
        {"twelve-byte pieces", {12}, {12, 12, 12, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim.setEventPackets(c.sizes);
        nonStream(0x12000005, {'x', 0});
        const std::vector<Bytes> packets = takeAll(Endpoint::InterruptIn);
        ASSERT_EQ(packets.size(), c.packets.size());
        Bytes joined;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            EXPECT_EQ(packets[i].size(), c.packets[i]);
            joined.insert(joined.end(), packets[i].begin(), packets[i].end());
        }
        // However it is cut, the packets join into the recorded event, whose MessageLength stays
        // 44.
        EXPECT_EQ(joined, sim.events().back());
        EXPECT_EQ(get32(joined, 8), 44u);
    }
    // After a short start the second packet begins with the event's MessageLength.
    sim.setEventPackets({8, 64});
    nonStream(0x12000009, le32({0}));
    // The 16-byte event cut at {8, 64} puts kind and identifier in the first packet and
    // MessageLength with the value in the second.
    EXPECT_EQ(takeAll(Endpoint::InterruptIn),
              (std::vector<Bytes>{le32({3, 0x32000009}), le32({16, 0})}));
}

TEST_F(ConnectedCamera, GarbledEventsAndNoEventsWithoutAHost) {
    // Garbles queue up and apply one per event in order: the first event gets a zero length, the
    // second an oversized one, and the third is normal.
    sim.garbleNextEvent(EventGarble::ZeroLength);
    sim.garbleNextEvent(EventGarble::Oversize);
    nonStream(0x12000009, le32({0}));
    nonStream(0x12000009, le32({1}));
    nonStream(0x12000009, le32({0}));
    const std::vector<Bytes> packets = takeAll(Endpoint::InterruptIn);
    const std::vector<Bytes> expected = {
        le32({3, 0x32000009, 0, 0}),
        concat({le32({3, 0x32000009, 80, 1}), Bytes(64, 0)}),
        le32({3, 0x32000009, 16, 0}),
    };
    EXPECT_EQ(packets, expected);

    // A shutdown leaves no host, so a raised event is neither queued nor recorded, and the count
    // stays at the three earlier events.
    readRegister(102, 68);
    sim.raiseEvent(0x30000001, le32({1}));
    EXPECT_EQ(control.queued(Endpoint::InterruptIn), 0u);
    EXPECT_EQ(sim.events().size(), 3u);
}

TEST_F(ConnectedCamera, UnplugEndsTheConnectionButKeepsTheSettings) {
    nonStream(0x12000009, le32({0}));
    control.unplug();
    EXPECT_FALSE(sim.connected());
    // An unplug ends the port, so a new one must be opened after replugging.
    control.replug();
    port = camera.open();
    EXPECT_EQ(wakeUp(), 0x43);
    // The buzzer value 0 set before the unplug survives it.
    EXPECT_EQ(get32(nonStream(0x12000008), 20), 0u);
}

}  // namespace
}  // namespace dk::sim
