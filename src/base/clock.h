// The one clock of the process: every tick count, sleep and time-out of the library, the driver
// stand-in, the device backends and the simulated camera is measured on it.
//
// In production it runs at real speed. Tests may accelerate it (a 30,000 ms time-out then takes
// milliseconds), freeze it and move it by hand to show exact tick values, and give it an origin
// so that the 32-bit tick count wraps where a test wants.
//
// Virtual time is counted in milliseconds as a 64-bit value that never wraps ("now"); the 32-bit
// tick count of GetTickCount is its low 32 bits plus the origin.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace dk::clock {

// Virtual milliseconds since the process first used the clock; never wraps, never goes back.
std::uint64_t now();

// The 32-bit tick count (GetTickCount): origin + now(), wrapping.
std::uint32_t ticks();

// Sleeps for the given virtual milliseconds. With a frozen clock, sleeping advances the clock.
void sleep(std::uint32_t ms);

// Waits on `cv` (with `lock` held, as std::condition_variable::wait does) until `ready()` is true
// or virtual time reaches `deadline` (a value of now()). Returns ready()'s last value. A deadline
// of kForever never passes. Clock changes (advance, speed) wake every such wait.
inline constexpr std::uint64_t kForever = UINT64_MAX;
bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
               std::uint64_t deadline, const std::function<bool()>& ready);

// Deadline for a time-out of `ms` virtual milliseconds from now; 0xFFFFFFFF (INFINITE) is kForever.
std::uint64_t deadlineAfter(std::uint32_t ms);

// Real time left until `deadline`, at the current speed; a long wait for a frozen clock.
std::chrono::nanoseconds realTimeUntil(std::uint64_t deadline);

// Subscribes to clock changes (advance, speed, origin): `wake` is called, without any clock lock
// held, after every change, so that code waiting on its own condition variable can re-check its
// deadline. Returns an id for unsubscribe.
int subscribe(std::function<void()> wake);
// Once unsubscribe has returned, `wake` is not running and is never called again; so the caller
// must not hold a lock that its `wake` takes.
void unsubscribe(int id);

// ----- test control: internal, never reachable from the shared library's exports -----

// Virtual milliseconds per real millisecond: 1 is real time, 1000 makes 30 s take 30 ms, 0
// freezes the clock (then only advance() and sleep() move it).
void setSpeed(double virtualPerReal);
double speed();

// Moves virtual time forward by `ms` at once and wakes every waiter.
void advance(std::uint64_t ms);

// Sets the tick count that ticks() reports now (the origin is adjusted; now() is unchanged).
void setTicks(std::uint32_t tickCount);

// Restores real speed and the default origin (tests call it when they are done).
void reset();

}  // namespace dk::clock
