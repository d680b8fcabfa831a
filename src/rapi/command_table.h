// Every RemoteAPI command the library sends, as data: the command code (whose bits 31 and 30
// choose the exchange and which is never sent to the camera), the request identifier (the reply
// identifier follows from it), the payload and reply data sizes where they are fixed, and the
// exchange's time-out. The command operations state only what differs from these.
#pragma once

#include <cstdint>

namespace dk {

// NonStream is a request and its reply. StreamIn leaves a read phase pending for usbReadData, and
// StreamOut is followed by a write phase through usbWriteData.
enum class Exchange { NonStream, StreamIn, StreamOut };

// The exchange a command code chooses. Bit 31 is tested first: a code with both bits set is a
// stream-in command.
constexpr Exchange exchangeFor(std::uint32_t commandCode) {
    // 0x80000004 is StreamIn, 0x40000007 is StreamOut, and a small code such as 15 has neither bit
    // and is NonStream.
    if ((commandCode & 0x80000000u) != 0) return Exchange::StreamIn;
    if ((commandCode & 0x40000000u) != 0) return Exchange::StreamOut;
    return Exchange::NonStream;
}

// A size that the caller decides (a path, the host's block, ...).
inline constexpr std::uint32_t kSizeVaries = 0xFFFFFFFFu;

struct RapiCommand {
    // The name under which the exchange is traced. Callers pass it separately, so a command can be
    // traced under another's name.
    const char* operation;
    std::uint32_t commandCode;
    // Every nonzero identifier in the table has its top four bits equal to 1, which replyId turns
    // into 2.
    std::uint32_t requestId;
    std::uint32_t requestPayloadSize;  // after the 16-byte header
    std::uint32_t replyDataSize;       // after the 20-byte reply header; 0 for data-phase commands
    // Applies to the request's own exchange; a write data phase uses kDataPhaseTimeout instead.
    std::uint32_t timeout;             // ms

    // Example of replyId: request 0x12000001 gives reply 0x22000001, and 0x1100000A gives
    // 0x2100000A, because bits 0 to 27 are kept.
    constexpr Exchange exchange() const { return exchangeFor(commandCode); }
    // The reply identifier: the request identifier with its top four bits 2 instead of 1.
    constexpr std::uint32_t replyId() const { return (requestId & 0x0FFFFFFFu) | 0x20000000u; }
};

namespace command {

// clang-format off
//                                    operation                           code         request      payload      reply        time-out
inline constexpr RapiCommand GetLogicalDriveStrings       {"_rapiGetLogicalDriveStrings",      0x80000004u, 0x1100000Au, 0,           0,           15000};
// At 180000 ms (three minutes), this shares the longest time-out in the table with UsbMessageTxRx.
inline constexpr RapiCommand GetDir                       {"getDir",                           0x80000005u, 0x1100000Bu, kSizeVaries, 0,           180000};
inline constexpr RapiCommand GetFile                      {"getFile",                          0x80000006u, 0x11000001u, kSizeVaries, 0,           10000};
// Identical to GetFile in code, identifier and sizes; only the traced operation name differs.
inline constexpr RapiCommand GetJpegParsingHeader         {"getJpegParsingHeader",             0x80000006u, 0x11000001u, kSizeVaries, 0,           10000};
inline constexpr RapiCommand PutFile                      {"putFile",                          0x40000007u, 0x11000003u, kSizeVaries, 8,           15000};
// Identical to PutFile except for the operation name; both are stream-out commands (bit 30).
inline constexpr RapiCommand PutFileEx                    {"putFileEx",                        0x40000007u, 0x11000003u, kSizeVaries, 8,           15000};
// Plain small codes from here on have bits 31 and 30 clear, so they are non-stream exchanges.
inline constexpr RapiCommand DeleteFiles                  {"deleteFiles",                      8,           0x1100000Du, kSizeVaries, 0,           15000};
inline constexpr RapiCommand SetFileAttributes            {"setFileAttributes",                10,          0x1100000Eu, kSizeVaries, 0,           15000};
inline constexpr RapiCommand SetFileTimes                 {"setFileTimes",                     11,          0x1100000Fu, kSizeVaries, 0,           15000};
inline constexpr RapiCommand SendPathRecord               {"sendPathRecord",                   12,          0x12000011u, kSizeVaries, 0,           20000};
inline constexpr RapiCommand CreateDir                    {"createDir",                        13,          0x11000005u, kSizeVaries, 0,           10000};
inline constexpr RapiCommand RemoveDir                    {"removeDir",                        14,          0x11000006u, kSizeVaries, 0,           15000};
// The 72-byte reply matches kPropertySize in camera_info.cpp.
inline constexpr RapiCommand GetCameraProperty            {"_rapiGetCameraProperty",           15,          0x12000001u, 0,           72,          15000};
inline constexpr RapiCommand GetDriveInfo                 {"_rapiGetDriveInfo",                17,          0x11000009u, kSizeVaries, 8,           15000};
// The 12-byte reply and SetCameraTime's 12-byte payload match kCameraTimeSize.
inline constexpr RapiCommand GetCameraTime                {"_rapiGetCameraTime",               19,          0x12000003u, 0,           12,          15000};
inline constexpr RapiCommand SetCameraTime                {"_rapiSetCameraTime",               20,          0x12000004u, 12,          0,           15000};
// The payload is the owner name with its terminator, strlen + 1 bytes.
inline constexpr RapiCommand SetOwnerName                 {"_rapiSetOwnerName",                21,          0x12000005u, kSizeVaries, 0,           15000};
inline constexpr RapiCommand GetFileNamePrefix            {"_rapiGetFileNamePrefix",           22,          0x12000006u, 0,           12,          15000};
// The 12-byte payload and GetFileNamePrefix's 12-byte reply match kFileNamePrefixSize.
inline constexpr RapiCommand SetFileNamePrefix            {"_rapiSetFileNamePrefix",           23,          0x12000007u, 12,          0,           15000};
inline constexpr RapiCommand GetBuzzerSetting             {"_rapiGetBuzzerSetting",            24,          0x12000008u, 0,           4,           15000};
inline constexpr RapiCommand SetBuzzerSetting             {"_rapiSetBuzzerSetting",            25,          0x12000009u, 4,           0,           15000};
inline constexpr RapiCommand GetCurrentBatteryStatus      {"_rapiGetCurrentBatteryStatus",     26,          0x1200000Au, 0,           4,           15000};
// Both the payload and the reply size are left to the caller.
inline constexpr RapiCommand ReleaseControlEx             {"releaseControlEx",                 27,          0x12000013u, kSizeVaries, kSizeVaries, 15000};
// The low bits of stream codes continue the plain numbering: 0x1C is 28, between 27 and 30, with
// bit 31 marking stream-in.
inline constexpr RapiCommand ReleaseControlGetViewFinder  {"releaseControlGetViewFinderData",  0x8000001Cu, 0x12000018u, 8,           0,           10000};
inline constexpr RapiCommand ReleaseControlGetReleaseData {"releaseControlGetReleaseData",     0x8000001Du, 0x12000017u, 16,          0,           10000};
inline constexpr RapiCommand SetUILock                    {"setUILock",                        30,          0x1200001Bu, 4,           0,           15000};
inline constexpr RapiCommand ResetUILock                  {"resetUILock",                      31,          0x1200001Cu, 0,           0,           15000};
inline constexpr RapiCommand SetDevelopParamSetting       {"setDevelopParamSetting",           32,          0x12000019u, kSizeVaries, 0,           15000};
inline constexpr RapiCommand GetDevelopParamSetting       {"getDevelopParamSetting",           33,          0x1200001Au, kSizeVaries, kSizeVaries, 15000};
inline constexpr RapiCommand GetBodyID                    {"_rapiGetBodyID",                   34,          0x1200001Du, 0,           4,           15000};
// Its follow-up below shares code 35 but has its own identifier and carries no data either way.
inline constexpr RapiCommand GetCameraFunctionInfo        {"_rapiGetCameraFunctionInfo",       35,          0x1200001Fu, 0,           816,         15000};
inline constexpr RapiCommand SendFunctionInfoFollowUp     {"_rapiSendFunctionInfoFollowUp",    35,          0x12000020u, 0,           0,           15000};
// With request identifier 0, replyId() gives 0x20000000.
inline constexpr RapiCommand UsbMessageTxRx               {"usbMessageTxRx",                   60,          0,           kSizeVaries, kSizeVaries, 180000};
// 0x8000003D is stream-in, and its low bits, 61, fall between 60 and 62.
inline constexpr RapiCommand UsbMessagaTx                 {"usbMessagaTx",                     0x8000003Du, 0,           kSizeVaries, 0,           15000};
inline constexpr RapiCommand SendPrintCommand1002         {"sendPrintCommand1002",             62,          0x12001002u, 0,           0,           15000};
inline constexpr RapiCommand SendPrintCommand1003         {"sendPrintCommand1003",             63,          0x12001003u, 0,           0,           15000};
inline constexpr RapiCommand SendPrintCommand1005         {"sendPrintCommand1005",             64,          0x11001005u, 0,           0,           15000};
inline constexpr RapiCommand SendPrintValue1006           {"sendPrintValue1006",               65,          0x11001006u, 4,           0,           15000};
inline constexpr RapiCommand SendPrintValue1007           {"sendPrintValue1007",               66,          0x11001007u, 4,           0,           15000};
inline constexpr RapiCommand PutPrintData                 {"putPrintData",                     67,          0x11001004u, kSizeVaries, 0,           15000};
// Stream-in with a 4-byte payload; its low bits, 0x44 = 68, lie between 67 and 69.
inline constexpr RapiCommand GetPrintData                 {"getPrintData",                     0x80000044u, 0x11001001u, 4,           0,           10000};
inline constexpr RapiCommand OpenFile                     {"openFile",                         69,          0x11000012u, kSizeVaries, 4,           15000};
// The function-like ReadFile macro of platform/win32.h leaves this definition alone because the
// name is not followed by a parenthesis; writing command::ReadFile( would turn it into the routed
// call.
inline constexpr RapiCommand ReadFile                     {"readFile",                         0x80000046u, 0x11000015u, 12,          0,           10000};
inline constexpr RapiCommand SeekFile                     {"seekFile",                         71,          0x11000014u, 12,          0,           15000};
inline constexpr RapiCommand CloseFile                    {"closeFile",                        72,          0x11000013u, 4,           0,           15000};
// This entry and the next share the operation name, so traces of the header and entry requests
// read alike; they differ in code, identifier and reply size (20 and 16).
inline constexpr RapiCommand GetCustomizeDataInfoHeader   {"getCustomizeDataInfo",             73,          0x12000021u, 0,           20,          15000};
inline constexpr RapiCommand GetCustomizeDataInfoEntry    {"getCustomizeDataInfo",             74,          0x12000022u, 0,           16,          15000};
inline constexpr RapiCommand GetCustomizeData             {"getCustomizeData",                 0x8000004Bu, 0x12000023u, 16,          0,           10000};
// Bit 30 makes this stream-out; its 8-byte reply size equals kWritePhaseReplyDataSize.
inline constexpr RapiCommand SetCustomizeData             {"setCustomizeData",                 0x4000004Cu, 0x12000024u, kSizeVaries, 8,           15000};
// clang-format on

// The whole table, for code and tests that walk it.
inline constexpr const RapiCommand* kAll[] = {
    &GetLogicalDriveStrings, &GetDir, &GetFile, &GetJpegParsingHeader, &PutFile, &PutFileEx,
    &DeleteFiles, &SetFileAttributes, &SetFileTimes, &SendPathRecord, &CreateDir, &RemoveDir,
    &GetCameraProperty, &GetDriveInfo, &GetCameraTime, &SetCameraTime, &SetOwnerName,
    &GetFileNamePrefix, &SetFileNamePrefix, &GetBuzzerSetting, &SetBuzzerSetting,
    &GetCurrentBatteryStatus, &ReleaseControlEx, &ReleaseControlGetViewFinder,
    &ReleaseControlGetReleaseData, &SetUILock, &ResetUILock, &SetDevelopParamSetting,
    &GetDevelopParamSetting, &GetBodyID, &GetCameraFunctionInfo, &SendFunctionInfoFollowUp,
    &UsbMessageTxRx, &UsbMessagaTx, &SendPrintCommand1002, &SendPrintCommand1003,
    &SendPrintCommand1005, &SendPrintValue1006, &SendPrintValue1007, &PutPrintData,
    &GetPrintData, &OpenFile, &ReadFile, &SeekFile, &CloseFile, &GetCustomizeDataInfoHeader,
    &GetCustomizeDataInfoEntry, &GetCustomizeData, &SetCustomizeData,
};

}  // namespace command

// The write data phase's time-out, for its data frame and its reply alike.
inline constexpr std::uint32_t kDataPhaseTimeout = 30000;
// Size of the reply that ends a write data phase: the reply header and 8 bytes.
inline constexpr std::uint32_t kWritePhaseReplyDataSize = 8;

}  // namespace dk
