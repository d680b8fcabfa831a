// A recording relay for USB/IP seeds: it passes one connection between a client and a server on
// loopback and records both sides, the client's bytes whole and the server's bytes cut at each
// client message (what the server sent after message k and before message k + 1).
#pragma once

#include <cstdint>
#include <thread>
#include <vector>

#include "support/frames.h"

namespace dk::fuzz {

class UsbipProxy {
public:
    struct Recording {
        Bytes client;                // what the client sent
        std::vector<Bytes> answers;  // answers[k]: what the server sent after message k
    };

    explicit UsbipProxy(std::uint16_t serverPort);
    ~UsbipProxy();
    UsbipProxy(const UsbipProxy&) = delete;
    UsbipProxy& operator=(const UsbipProxy&) = delete;

    std::uint16_t port() const { return port_; }
    // Once the client has closed its connection: what passed.
    Recording finish();

private:
    void relay();

    std::uint16_t serverPort_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    std::thread thread_;
    Recording recording_;
};

}  // namespace dk::fuzz
