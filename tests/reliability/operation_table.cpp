/*
 * Builds the table of camera operations that the reliability sweeps step through, in slot order.
 * Each entry pairs a `prepare` step with the `call` itself. The two share one OperationRun:
 * `prepare` leaves a unique camera path, an open file handle or an announced phase length in it,
 * and `call` reads that back, so `prepare` must run first on the same run. The table is built once
 * and kept for the life of the program.
 */
#include "reliability/operation_table.h"

#include <atomic>
#include <cstring>

namespace dk::reliability {
namespace {

using u32 = std::uint32_t;

// Notification callback that drops every event and returns 0. It is handed to `connect` (slot 0)
// and `setNotificationCallback` (slot 17).
std::uint32_t DKLL_CALLBACK ignoreEvent(u32, const void*, u32, std::uintptr_t) { return 0; }

// Gives each call a camera path that no earlier call in this process has produced, so leftovers
// from earlier runs never collide with a new one.
std::string uniqueName(const char* stem) {
    // One counter serves all stems and is atomic, so runs on several threads still get distinct
    // numbers. For example, uniqueName("F") then uniqueName("D") give "A:\F1" and "A:\D2".
    static std::atomic<int> serial{0};
    return std::string("A:\\") + stem + std::to_string(++serial);
}

// The `prepare` for operations that need nothing set up first.
bool ready(OperationRun&) { return true; }

// A file of 64 bytes at run.name.
bool makeFile(OperationRun& run) {
    // Gives, for example, "A:\F5.BIN". The name is kept in run.name so the call can act on this
    // very file.
    run.name = uniqueName("F") + ".BIN";
    // Only the first three bytes are set and the other 61 are zero; all 64 bytes are written.
    const std::uint8_t data[64] = {1, 2, 3};
    return run.object->putFile(run.name.c_str(), sizeof data, 0, data) == dkOK;
}

// Makes a fresh directory for removeDir (slot 8) to remove.
bool makeDirectory(OperationRun& run) {
    run.name = uniqueName("D");
    return run.object->createDir(run.name.c_str()) == dkOK;
}

// Leaves the opened handle in run.handle for readFile, seekFile and closeFile (slots 42 to 44).
bool openPicture(OperationRun& run) { return run.object->openFile(kPicture, &run.handle) == dkOK; }

// A read phase of the picture, pending for call.
bool openPhase(OperationRun& run) {
    // Opens a read phase on the picture without reading it, so the call meets a pending phase. It
    // fails when the announced length is 0, since there would be nothing to read or abort.
    return run.object->getFile(kPicture, &run.length) == dkOK && run.length > 0;
}

// Returns the raw result instead of a bool, so it serves as the call of slot 28 and, compared with
// dkOK, inside the `prepare` of slot 30.
u32 shoot(OperationRun& run) {
    u32 reply[2] = {};
    return run.object->releaseControlEx(2, 0, nullptr, sizeof reply, reply);
}

// Each slot number equals the entry's index in the vector. Entries whose `prepare` undoes a state,
// such as disconnect before connect or closePort before openPort, let the call act from the
// opposite state to the one the run starts in.
std::vector<Operation> makeTable() {
    std::vector<Operation> table = {
        {0, "connect", Shape::Connection,
         [](OperationRun& run) { return run.object->disconnect() == dkOK; },
         [](OperationRun& run) { return run.object->connect(0, ignoreEvent, 0); }},
        {1, "disconnect", Shape::Connection, ready,
         [](OperationRun& run) { return run.object->disconnect(); }},
        {2, "noOperation", Shape::Local, ready,
         [](OperationRun& run) { return run.object->noOperation(0); }},
        {3, "getDriveList", Shape::StreamIn, ready,
         [](OperationRun& run) {
             // A zeroed buffer of 4 + 13 * 4 = 56 bytes is passed as the DriveList, with the count
             // set to 4.
             std::uint8_t record[4 + 13 * 4] = {};
             std::uint16_t count = 4;
             return run.object->getDriveList(reinterpret_cast<DriveList*>(record), &count);
         }},
        {4, "waitForIdle", Shape::Local, ready,
         [](OperationRun& run) { return run.object->waitForIdle(0, 0, 0); }},
        {5, "sendPathRecord", Shape::NonStream, ready,
         [](OperationRun& run) { return run.object->sendPathRecord(kPicture, 0, 0); }},
        {6, "getDir", Shape::StreamIn, ready,
         [](OperationRun& run) {
             // Split into two literals so the hex escape does not swallow the characters after it.
             // The embedded NULs stay in the array, which is static.
             static const char subtrees[] = "\x01" "A:\\\0\0";
             return run.object->getDir(subtrees, &run.length);
         }},
        {7, "createDir", Shape::NonStream,
         [](OperationRun& run) {
             // Only picks a new name, so createDir makes a directory that does not exist yet.
             run.name = uniqueName("N");
             return true;
         },
         [](OperationRun& run) { return run.object->createDir(run.name.c_str()); }},
        {8, "removeDir", Shape::NonStream, makeDirectory,
         [](OperationRun& run) { return run.object->removeDir(run.name.c_str()); }},
        {9, "getFile", Shape::StreamIn, ready,
         [](OperationRun& run) { return run.object->getFile(kPicture, &run.length); }},
        {10, "getJpegParsingHeader", Shape::StreamIn, ready,
         [](OperationRun& run) { return run.object->getJpegParsingHeader(kPicture, &run.length); }},
        {11, "putFile", Shape::StreamOut,
         [](OperationRun& run) {
             // As for createDir, only the name is chosen. The file is created by the call.
             run.name = uniqueName("P") + ".BIN";
             return true;
         },
         [](OperationRun& run) {
             // 300 bytes are sent: the first three set, the rest zero.
             const std::uint8_t data[300] = {9, 8, 7};
             return run.object->putFile(run.name.c_str(), sizeof data, 0, data);
         }},
        {12, "deleteFiles", Shape::NonStream, makeFile,
         [](OperationRun& run) { return run.object->deleteFiles(pathList(run.name).c_str()); }},
        {13, "setFileAttributes", Shape::NonStream, makeFile,
         [](OperationRun& run) { return run.object->setFileAttributes(pathList(run.name).c_str(), 0x21); }},
        {14, "setFileTimes", Shape::NonStream, makeFile,
         [](OperationRun& run) {
             // pathList adds the second NUL, so the call gets a list of one file.
             return run.object->setFileTimes(pathList(run.name).c_str(), 1100000000);
         }},
        {15, "getCameraInfo", Shape::NonStream, ready,
         [](OperationRun& run) {
             u32 battery = 0;
             return run.object->getCameraInfo(kInfoBatteryStatus, &battery);
         }},
        {16, "setCameraInfo", Shape::NonStream, ready,
         [](OperationRun& run) {
             // Writes 0 as the buzzer setting.
             u32 buzzer = 0;
             return run.object->setCameraInfo(kInfoBuzzerSetting, &buzzer);
         }},
        {17, "setNotificationCallback", Shape::Local, ready,
         [](OperationRun& run) { return run.object->setNotificationCallback(ignoreEvent, 7); }},
        {18, "getModelDescrip", Shape::NonStream, ready,
         [](OperationRun& run) {
             ModelDescrip model{};
             return run.object->getModelDescrip(&model);
         }},
        {19, "usbReadData", Shape::PhaseRead, openPhase,
         [](OperationRun& run) {
             // Reads at most 4096 bytes of the pending phase. An announced 10000 reads 4096, and
             // an announced 300 reads all 300.
             std::vector<std::uint8_t> piece(std::min<u32>(run.length, 4096));
             return run.object->usbReadData(piece.data(), static_cast<u32>(piece.size()));
         }},
        {20, "usbWriteData", Shape::Local, ready,
         [](OperationRun& run) {
             const std::uint8_t data[4] = {};
             std::uint8_t reply[28] = {};
             // Sends 4 zero bytes and takes a reply of up to 28 bytes.
             return run.object->usbWriteData(data, sizeof data, reply, sizeof reply);
         }},
        {21, "openPort", Shape::Local,
         [](OperationRun& run) { return run.object->closePort() == dkOK; },
         [](OperationRun& run) { return run.object->openPort(run.path.c_str()); }},
        {22, "closePort", Shape::Local, ready,
         [](OperationRun& run) { return run.object->closePort(); }},
        {23, "setUILock", Shape::NonStream, ready,
         [](OperationRun& run) { return run.object->setUILock(1); }},
        {24, "resetUILock", Shape::NonStream,
         [](OperationRun& run) { return run.object->setUILock(1) == dkOK; },
         [](OperationRun& run) { return run.object->resetUILock(); }},
        {25, "setDevelopParamSetting", Shape::NonStream, ready,
         [](OperationRun& run) {
             const std::uint8_t block[16] = {1, 2, 3};
             return run.object->setDevelopParamSetting(sizeof block, block);
         }},
        {26, "getDevelopParamSetting", Shape::NonStream, ready,
         [](OperationRun& run) {
             std::uint8_t block[16] = {};
             return run.object->getDevelopParamSetting(sizeof block, block);
         }},
        {27, "getCameraPropertyFlags", Shape::NonStream, ready,
         [](OperationRun& run) {
             u32 flags = 0;
             return run.object->getCameraPropertyFlags(&flags);
         }},
        {28, "releaseControlEx", Shape::NonStream,
         [](OperationRun& run) { return run.object->setUILock(1) == dkOK; }, shoot},
        {29, "releaseControlGetViewFinderData", Shape::StreamIn, ready,
         [](OperationRun& run) { return run.object->releaseControlGetViewFinderData(&run.length); }},
        {30, "releaseControlGetReleaseData", Shape::StreamIn,
         [](OperationRun& run) { return run.object->setUILock(1) == dkOK && shoot(run) == dkOK; },
         [](OperationRun& run) { return run.object->releaseControlGetReleaseData(0, 0, &run.length); }},
        {31, "abortTransfer", Shape::PhaseRead, openPhase,
         [](OperationRun& run) { return run.object->abortTransfer(1); }},
        {32, "usbMessageTxRx", Shape::NonStream, ready,
         [](OperationRun& run) {
             const u32 property[4] = {2, 0x12000001, 16, 1};
             std::uint8_t reply[20 + 72] = {};
             // The four 32-bit words go as they stand, 16 bytes, with room for a 20 + 72 = 92 byte
             // reply.
             return run.object->usbMessageTxRx(property, sizeof property, reply, sizeof reply);
         }},
        {33, "usbMessagaTx", Shape::StreamIn, ready,
         [](OperationRun& run) {
             // The 24 zero bytes are exactly the six header words (6 × 4), which the memcpy then
             // fills.
             std::vector<std::uint8_t> message(24);
             const u32 header[6] = {2, 0x11000001, 0, 2, 0, 8192};
             std::memcpy(message.data(), header, sizeof header);
             // sizeof kPicture counts the terminating NUL, so 30 bytes follow the header.
             message.insert(message.end(), kPicture, kPicture + sizeof kPicture);
             // The first byte of the third header word takes the total size: 24 + 30 = 54. Only a
             // size below 256 fits in this one byte.
             message[8] = static_cast<std::uint8_t>(message.size());
             return run.object->usbMessagaTx(message.data(), static_cast<u32>(message.size()),
                                             &run.length);
         }},
        {34, "sendPrintCommand1002", Shape::NonStream, ready,
         [](OperationRun& run) { return run.object->sendPrintCommand1002(); }},
        {35, "sendPrintCommand1003", Shape::NonStream,
         [](OperationRun& run) { return run.object->sendPrintCommand1002() == dkOK; },
         [](OperationRun& run) { return run.object->sendPrintCommand1003(); }},
        {36, "sendPrintCommand1005", Shape::NonStream,
         [](OperationRun& run) {
             const std::uint8_t data[4] = {'D', 'P', 'O', 'F'};
             // 1005 is sent after a 1002 and after four bytes of print data have been put.
             return run.object->sendPrintCommand1002() == dkOK &&
                    run.object->putPrintData(sizeof data, data) == dkOK;
         },
         [](OperationRun& run) { return run.object->sendPrintCommand1005(); }},
        {37, "sendPrintValue1006", Shape::NonStream, ready,
         [](OperationRun& run) { return run.object->sendPrintValue1006(2); }},
        {38, "sendPrintValue1007", Shape::NonStream, ready,
         [](OperationRun& run) { return run.object->sendPrintValue1007(3); }},
        {39, "putPrintData", Shape::NonStream, ready,
         [](OperationRun& run) {
             // An 8-byte block: four letters, then four zeros.
             const std::uint8_t data[8] = {'D', 'P', 'O', 'F'};
             return run.object->putPrintData(sizeof data, data);
         }},
        {40, "getPrintData", Shape::StreamIn,
         [](OperationRun& run) {
             const std::uint8_t data[8] = {'D', 'P', 'O', 'F'};
             // Puts print data first, so getPrintData has something to return.
             return run.object->putPrintData(sizeof data, data) == dkOK;
         },
         [](OperationRun& run) { return run.object->getPrintData(&run.length); }},
        {41, "openFile", Shape::NonStream, ready,
         [](OperationRun& run) { return run.object->openFile(kPicture, &run.handle); }},
        {42, "readFile", Shape::StreamIn, openPicture,
         [](OperationRun& run) { return run.object->readFile(run.handle, 5000, &run.length); }},
        {43, "seekFile", Shape::NonStream, openPicture,
         [](OperationRun& run) { return run.object->seekFile(run.handle, 100, 0); }},
        {44, "closeFile", Shape::NonStream, openPicture,
         [](OperationRun& run) { return run.object->closeFile(run.handle); }},
        {45, "putFileEx", Shape::StreamOut, makeFile,
         [](OperationRun& run) {
             // Writes 100 bytes to a file that makeFile has just created.
             const std::uint8_t data[100] = {5};
             return run.object->putFileEx(run.name.c_str(), sizeof data, 3, 0, data);
         }},
        {46, "getCustomizeDataInfo", Shape::NonStream, ready,
         [](OperationRun& run) {
             std::uint8_t header[20] = {};
             // Three entries of 16 bytes, 48 in all, to match the count of 3 passed with them.
             std::uint8_t entries[3 * 16] = {};
             return run.object->getCustomizeDataInfo(header, 3, entries);
         }},
        {47, "getCustomizeData", Shape::StreamIn, ready,
         [](OperationRun& run) { return run.object->getCustomizeData(2, &run.length); }},
        {48, "setCustomizeData", Shape::StreamOut, ready,
         [](OperationRun& run) {
             const std::uint8_t item[200] = {4, 4};
             return run.object->setCustomizeData(0, 6, sizeof item, 1, item);
         }},
    };
    return table;
}

}  // namespace

// The path, one added NUL and the NUL that c_str supplies, so "A:\F1.BIN" becomes a list holding
// that one path.
std::string pathList(const std::string& path) { return path + std::string(1, '\0'); }

const std::vector<Operation>& operations() {
    // Built on the first call only, and C++ makes this initialisation safe across threads. The
    // returned reference stays valid until the program ends.
    static const std::vector<Operation> table = makeTable();
    return table;
}

}  // namespace dk::reliability
