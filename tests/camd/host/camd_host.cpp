// A host process for the cross-process tests: one communication object, driven by commands on
// standard input, one line each, answered by the operation's result on standard output.
//
//   root DIR       named objects live under DIR (the test's private object root)
//   open PATH      openPort
//   connect        connect, without a callback
//   owner          getCameraInfo of the owner name
//   flags          getCameraPropertyFlags
//   idle           waitForIdle
//   disconnect     disconnect
//   close          closePort
//   quit           deletes the object and ends the process
#include <cstdio>
#include <iostream>
#include <string>

#include "dklink/dklink.h"
#include "platform/test_hooks.h"

int main() {
    dkLLCommObject* object = DKLL_GetObject();
    if (object == nullptr) return 1;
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
