// Print: a print session, its copies and paper values, the print data, and printing it. The
// camera records every print request it carries out, in order.
#include "sim/remote_api.h"
#include "sim/wire.h"

namespace dk::sim {
namespace {

constexpr std::uint32_t kMostCopies = 99;

void record(CommandContext& camera, const Request& request) {
    camera.state().print.requests.push_back(request.id);
}

Answer beginSession(CommandContext& camera, const Request& request) {
    camera.state().print.session = true;
    record(camera, request);
    return Answer::ok();
}

Answer endSession(CommandContext& camera, const Request& request) {
    camera.state().print.session = false;
    record(camera, request);
    return Answer::ok();
}

// Prints the print data, `copies` times; an event carries the number of sheets printed so far.
Answer print(CommandContext& camera, const Request& request) {
    PrintState& print = camera.state().print;
    if (!print.session || print.data.empty()) return Answer::error(kErrorBadValue);
    print.sheets += print.copies;
    record(camera, request);
    Bytes event;
    wire::append32(event, print.sheets);
    camera.raiseEvent(eventIdOf(request.id), event);
    return Answer::ok();
}

Answer setCopies(CommandContext& camera, const Request& request) {
    const std::uint32_t copies = wire::load32(request.payload, 0);
    if (copies == 0 || copies > kMostCopies) return Answer::error(kErrorBadValue);
    camera.state().print.copies = copies;
    record(camera, request);
    return Answer::ok();
}

Answer setPaper(CommandContext& camera, const Request& request) {
    camera.state().print.paper = wire::load32(request.payload, 0);
    record(camera, request);
    return Answer::ok();
}

Answer putPrintData(CommandContext& camera, const Request& request) {
    camera.state().print.data.assign(request.payload.begin(), request.payload.end());
    record(camera, request);
    return Answer::ok();
}

// Payload: the block size (not read). The data: the print data as stored.
Answer getPrintData(CommandContext& camera, const Request& request) {
    record(camera, request);
    return Answer::streamed(camera.state().print.data);
}

constexpr Command kCommands[] = {
    {0x12001002, Exchange::NonStream, 0, 0, beginSession, nullptr},
    {0x12001003, Exchange::NonStream, 0, 0, endSession, nullptr},
    {0x11001005, Exchange::NonStream, 0, 0, print, nullptr},
    {0x11001006, Exchange::NonStream, 4, 0, setCopies, nullptr},
    {0x11001007, Exchange::NonStream, 4, 0, setPaper, nullptr},
    {0x11001004, Exchange::NonStream, kAnySize, 0, putPrintData, nullptr},
    {0x11001001, Exchange::StreamIn, 4, 0, getPrintData, nullptr},
};

}  // namespace

std::span<const Command> printCommands() { return kCommands; }

}  // namespace dk::sim
