// The 49 operations of the table as the reliability sweeps call them: each with what it needs
// made ready first (without faults), the call itself, and the shape of its traffic with the
// camera, which decides the faults that reach it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dklink/dklink.h"

namespace dk::reliability {

enum class Shape {
    Local,       // talks to no camera (or only opens or closes the device)
    NonStream,   // a request frame and a reply frame
    StreamIn,    // a request frame, a bare reply frame with the data's length, a read data phase
    StreamOut,   // an announcement, its answer, the data frame and its reply
    Connection,  // connect and disconnect: the handshake, or the shutdown request
    PhaseRead,   // usbReadData and abortTransfer(1) on a phase opened beforehand
};

// What one run works on: the object (connected to the camera before `prepare`), the camera's
// device path, and what `prepare` left for `call`.
struct OperationRun {
    dkLLCommObject* object = nullptr;
    std::string path;
    std::uint32_t length = 0;  // the length a read phase announced (StreamIn, PhaseRead)
    std::uint32_t handle = 0;  // a file opened by `prepare`
    std::string name;          // a camera path unique to this run
};

struct Operation {
    int slot;
    const char* name;
    Shape shape;
    // Makes ready what the call needs; false when that failed (the run is then reported).
    std::function<bool(OperationRun&)> prepare;
    // The operation itself. A StreamIn operation leaves the announced length in run.length.
    std::function<std::uint32_t(OperationRun&)> call;
};

// The picture every camera of the sweeps holds.
inline constexpr char kPicture[] = "A:\\DCIM\\100TOVIK\\IMG_0002.JPG";

// Every slot, in slot order.
const std::vector<Operation>& operations();

// The path list of one path (the path, its NUL, one more NUL).
std::string pathList(const std::string& path);

}  // namespace dk::reliability
