// Interrupting long compiled work. The core knows nothing of R: the layer that
// calls it installs a poll (a plain function that says whether the user asked
// to stop), and the core's long loops call interruption_point() at bounded
// intervals. When the poll says stop, interruption_point() throws Interrupted,
// which unwinds through the core (every buffer is owned by an object, so
// nothing leaks and nothing half-built is left behind) to the caller's frame,
// which turns it into its own kind of interrupt.
//
// With no poll installed (the standalone core, its tests) interruption_point()
// returns at once. The poll is asked at most every kPollInterval of wall time,
// so its own cost stays negligible; the clock decides only when to ask, never
// what a computation returns.
#pragma once

#include <exception>
#include <functional>

namespace korvan {

/// Thrown by interruption_point() when the installed poll asks to stop.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "korvan: interrupted by the user"; }
};

/// A poll: true when the work should stop. It must not throw or jump.
using InterruptPoll = bool (*)();

/// Installs `poll` (nullptr: none) and returns the previous one.
InterruptPoll set_interrupt_poll(InterruptPoll poll);

/// Asks the poll, at most once per interval of wall time (about 5 ms, counted
/// from the end of the last poll, however long that took), and throws
/// Interrupted when it says stop. `work` is the work done since the last call
/// in units of about a nanosecond (a few flops): the clock is read only once
/// that adds up to about a microsecond, so a call in a tight loop costs a
/// counter's increment.
void interruption_point(double work = 1e3);

/// Asks the poll now (no interval), throwing Interrupted when it says stop.
void check_interrupt_now();

/// Runs body(0), …, body(parts − 1) at once, body(0) on this thread and the
/// others on threads of their own, and returns when all have ended. The
/// poll is asked on this thread only: interruption_point() on the other
/// threads throws Interrupted once this one was told to stop, or once any
/// part has failed, so that every part ends early. The first part's
/// exception, if any, else the first other one, is rethrown here, after all
/// have ended. The parts must share nothing they write.
void run_in_parallel(int parts, const std::function<void(int)>& body);

}  // namespace korvan
