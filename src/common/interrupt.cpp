#include "common/interrupt.h"

#include <chrono>

namespace korvan {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollInterval = std::chrono::milliseconds(5);
// work units between two looks at the clock (about a microsecond of work)
constexpr double kWorkPerClockRead = 1e3;

InterruptPoll installed_poll = nullptr;
double pending_work = 0;
Clock::time_point last_poll{};

}  // namespace

InterruptPoll set_interrupt_poll(InterruptPoll poll) {
  const InterruptPoll previous = installed_poll;
  installed_poll = poll;
  pending_work = 0;
  last_poll = Clock::now();
  return previous;
}

void interruption_point(double work) {
  if (installed_poll == nullptr) return;
  pending_work += work;
  if (pending_work < kWorkPerClockRead) return;
  pending_work = 0;
  if (Clock::now() - last_poll < kPollInterval) return;
  const bool stop = installed_poll();
  // the interval runs from the end of the poll: a poll slower than the
  // interval (R's poll allocates, and under gctorture every allocation is a
  // full collection) is still followed by an interval of work, not by
  // another poll at the next look at the clock
  last_poll = Clock::now();
  if (stop) throw Interrupted();
}

void check_interrupt_now() {
  if (installed_poll == nullptr) return;
  pending_work = 0;
  const bool stop = installed_poll();
  last_poll = Clock::now();
  if (stop) throw Interrupted();
}

}  // namespace korvan
