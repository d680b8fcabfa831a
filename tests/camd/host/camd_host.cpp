// A host process for the cross-process tests: one communication object, driven by commands on
// standard input, one line each, answered by the operation's result on standard output.
//
//   root DIR       named objects live under DIR (the test's private object root)
//   open PATH      openPort
//   connect        connect, without a callback
//   owner          getCameraInfo of the owner name
//   flags          getCameraPropertyFlags
//   idle           waitForIdle
//   put CAM HOST   putFile of the host file HOST's bytes to the camera path CAM, in pieces
//   get CAM        getFile of CAM: opens its read phase, which the next reads take
//   read N         usbReadData of the phase's next N bytes (fewer when fewer are left), kept
//   save HOST      writes the bytes read since the last get to the host file HOST (0 or 1)
//   disconnect     disconnect
//   close          closePort
//   quit           deletes the object and ends the process
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "dklink/dklink.h"
#include "platform/test_hooks.h"

namespace {

// The largest piece one putFile or usbReadData call moves.
constexpr std::size_t kPiece = 65536;

std::uint32_t putFile(dkLLCommObject* object, const std::string& cameraPath,
                      const std::string& hostPath) {
    std::ifstream in(hostPath, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    // Offset 0 replaces the file; every later piece updates it.
    for (std::size_t at = 0; at == 0 || at < bytes.size(); at += kPiece) {
        const auto size = static_cast<std::uint32_t>(std::min(kPiece, bytes.size() - at));
        const std::uint32_t result = object->putFile(cameraPath.c_str(), size,
                                                     static_cast<std::uint32_t>(at),
                                                     bytes.data() + at);
        if (result != dkOK) return result;
    }
    return dkOK;
}

}  // namespace

int main() {
    dkLLCommObject* object = DKLL_GetObject();
    if (object == nullptr) return 1;
    std::vector<std::uint8_t> phase;  // the bytes read of the last get's phase
    std::uint32_t phaseLength = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto space = line.find(' ');
        const std::string command = line.substr(0, space);
        const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
        std::uint32_t result = 0;
        if (command == "root") {
            dk::platform::test::setObjectRoot(argument);
        } else if (command == "open") {
            result = object->openPort(argument.c_str());
        } else if (command == "connect") {
            result = object->connect(0, nullptr, 0);
        } else if (command == "owner") {
            char owner[32] = {};
            result = object->getCameraInfo(kInfoOwnerName, owner);
        } else if (command == "flags") {
            std::uint32_t flags = 0;
            result = object->getCameraPropertyFlags(&flags);
        } else if (command == "idle") {
            result = object->waitForIdle(0, 0, 0);
        } else if (command == "put") {
            const auto split = argument.find(' ');
            result = putFile(object, argument.substr(0, split), argument.substr(split + 1));
        } else if (command == "get") {
            phase.clear();
            result = object->getFile(argument.c_str(), &phaseLength);
        } else if (command == "read") {
            std::size_t left = std::min<std::size_t>(std::stoul(argument),
                                                     phaseLength - phase.size());
            while (result == dkOK && left > 0) {
                const std::size_t piece = std::min(left, kPiece);
                const std::size_t at = phase.size();
                phase.resize(at + piece);
                result = object->usbReadData(phase.data() + at, static_cast<std::uint32_t>(piece));
                left -= piece;
            }
        } else if (command == "save") {
            std::ofstream out(argument, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(phase.data()),
                      static_cast<std::streamsize>(phase.size()));
            result = out.good() ? 0 : 1;
        } else if (command == "disconnect") {
            result = object->disconnect();
        } else if (command == "close") {
            result = object->closePort();
        } else if (command == "quit") {
            break;
        } else {
            std::printf("unknown command\n");
            std::fflush(stdout);
            continue;
        }
        std::printf("%u\n", result);
        std::fflush(stdout);
    }
    DKLL_DeleteObject(object);
    return 0;
}
