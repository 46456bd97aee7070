#include "common/interrupt.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace korvan {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollInterval = std::chrono::milliseconds(5);
// work units between two looks at the clock (about a microsecond of work)
constexpr double kWorkPerClockRead = 1e3;

InterruptPoll installed_poll = nullptr;
// (per thread: the poll's bookkeeping is this thread's, and a thread that
// run_in_parallel() started only looks at the flag)
thread_local double pending_work = 0;
thread_local Clock::time_point last_poll{};
thread_local bool is_worker = false;
std::atomic<bool> stop_workers{false};

}  // namespace

InterruptPoll set_interrupt_poll(InterruptPoll poll) {
  const InterruptPoll previous = installed_poll;
  installed_poll = poll;
  pending_work = 0;
  last_poll = Clock::now();
  return previous;
}

void interruption_point(double work) {
  if (is_worker) {
    if (stop_workers.load(std::memory_order_relaxed)) throw Interrupted();
    return;
  }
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
  if (stop) {
    stop_workers.store(true, std::memory_order_relaxed);
    throw Interrupted();
  }
}

void check_interrupt_now() {
  if (is_worker) {
    if (stop_workers.load(std::memory_order_relaxed)) throw Interrupted();
    return;
  }
  if (installed_poll == nullptr) return;
  pending_work = 0;
  const bool stop = installed_poll();
  last_poll = Clock::now();
  if (stop) throw Interrupted();
}

void run_in_parallel(int parts, const std::function<void(int)>& body) {
  if (parts <= 1) {
    body(0);
    return;
  }
  std::vector<std::exception_ptr> errors(static_cast<std::size_t>(parts));
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(parts) - 1);
  stop_workers.store(false, std::memory_order_relaxed);
  const auto part = [&](int p) {
    try {
      body(p);
    } catch (...) {
      errors[static_cast<std::size_t>(p)] = std::current_exception();
      stop_workers.store(true, std::memory_order_relaxed);
    }
  };
  for (int p = 1; p < parts; ++p) {
    try {
      threads.emplace_back([&part, p] {
        is_worker = true;
        part(p);
      });
    } catch (...) {
      // no thread for this part: this thread runs it
      part(p);
    }
  }
  part(0);
  for (std::thread& t : threads) t.join();
  stop_workers.store(false, std::memory_order_relaxed);
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace korvan
