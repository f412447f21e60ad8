// Host virtual clock: microseconds of virtual time, the 1 ms SysTick tick, HAL_Delay, interrupt
// masking, the stop-for-ever loops and the run harness.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "hal_host.h"
#include "internal.h"

namespace hal_host {
namespace {

constexpr uint64_t kTickPeriodUs = 1000;

struct Event {
  uint64_t when_us;
  void (*fn)(void *);
  void *ctx;
};

struct Run {
  std::jmp_buf jump;
  uint64_t deadline_us;
  RunEnd end;
  const char *halted_at;
};

struct ClockState {
  uint64_t now_us = 0;
  uint64_t next_tick_us = kForever;  // kForever until HAL_Init arms SysTick
  bool irq_enabled = true;
  TickHandler tick_handler = &HAL_IncTick;
  std::vector<Event> events;  // sorted by time, earliest last
  bool realtime = false;
  std::chrono::steady_clock::time_point wall_start{};
  uint64_t wall_start_us = 0;
  Run *run = nullptr;
};

ClockState &clock_state() {
  static ClockState state;
  return state;
}

std::atomic<bool> g_stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "request_stop runs in a signal handler");

// A build may start the tick elsewhere, e.g. just before its 32-bit wrap (set_tick does it at run
// time).
#ifndef FW_TICK_START
#define FW_TICK_START 0U
#endif

// The HAL's tick counter, as HAL_IncTick advances it.
uint32_t g_tick = FW_TICK_START;

[[noreturn]] void end_run(RunEnd end, const char *where) {
  Run *run = clock_state().run;
  run->end = end;
  run->halted_at = where;
  std::longjmp(run->jump, 1);
}

void pace_to_wall_clock(uint64_t virtual_us) {
  const ClockState &s = clock_state();
  if (!s.realtime) {
    return;
  }
  const auto due = s.wall_start + std::chrono::microseconds(virtual_us - s.wall_start_us);
  if (due > std::chrono::steady_clock::now()) {
    std::this_thread::sleep_until(due);
  }
}

// The next moment at which something other than the caller's own wait happens.
uint64_t next_moment(uint64_t target_us) {
  const ClockState &s = clock_state();
  uint64_t next = std::min(target_us, s.next_tick_us);
  if (!s.events.empty()) {
    next = std::min(next, s.events.back().when_us);
  }
  if (s.run != nullptr) {
    next = std::min(next, s.run->deadline_us);
  }
  return next;
}

void run_due_events() {
  ClockState &s = clock_state();
  while (!s.events.empty() && s.events.back().when_us <= s.now_us) {
    const Event event = s.events.back();
    s.events.pop_back();
    event.fn(event.ctx);
  }
}

}  // namespace

namespace detail {

void reset_clock() {
  ClockState &s = clock_state();
  s.now_us = 0;
  s.next_tick_us = kForever;
  s.irq_enabled = true;
  s.tick_handler = &HAL_IncTick;
  s.events.clear();
  s.realtime = false;
  g_tick = FW_TICK_START;
  g_stop_requested.store(false);
}

void arm_tick() {
  ClockState &s = clock_state();
  s.next_tick_us = s.now_us + kTickPeriodUs;
}

void advance_to_next_tick() {
  const ClockState &s = clock_state();
  if (s.next_tick_us == kForever) {
    // Nothing will ever move the tick: the board would wait here for good.
    halt("a wait on a tick that is not running");
  }
  advance_us(s.next_tick_us - s.now_us);
}

void halt(const char *where) {
  ClockState &s = clock_state();
  if (s.run != nullptr) {
    end_run(RunEnd::halted, where);
  }
  std::fflush(stdout);
  std::fprintf(stderr, "hal_host: stopped for ever in %s at %.6f s of virtual time\n", where,
               static_cast<double>(s.now_us) / 1e6);
  std::exit(kHaltExitStatus);
}

}  // namespace detail

uint64_t now_us() {
  return clock_state().now_us;
}

void advance_us(uint64_t us) {
  ClockState &s = clock_state();
  const uint64_t target = us > kForever - s.now_us ? kForever : s.now_us + us;
  for (;;) {
    if (g_stop_requested.load() && s.run != nullptr) {
      end_run(RunEnd::stopped, nullptr);
    }
    run_due_events();
    if (s.run != nullptr && s.now_us >= s.run->deadline_us) {
      end_run(RunEnd::deadline, nullptr);
    }
    if (s.now_us >= target) {
      return;
    }
    s.now_us = next_moment(target);
    pace_to_wall_clock(s.now_us);
    if (s.now_us == s.next_tick_us) {
      s.next_tick_us += kTickPeriodUs;
      if (s.irq_enabled) {
        s.tick_handler();
      }
    }
  }
}

void set_tick(uint32_t tick) {
  g_tick = tick;
}

bool tick_running() {
  const ClockState &s = clock_state();
  return s.next_tick_us != kForever && s.irq_enabled;
}

bool irq_enabled() {
  return clock_state().irq_enabled;
}

void set_tick_handler(TickHandler handler) {
  clock_state().tick_handler = handler != nullptr ? handler : &HAL_IncTick;
}

void at_us(uint64_t when_us, void (*fn)(void *ctx), void *ctx) {
  std::vector<Event> &events = clock_state().events;
  const Event event{when_us, fn, ctx};
  // Earliest last; events at the same time run in the order they were scheduled.
  const auto pos =
      std::upper_bound(events.begin(), events.end(), event,
                       [](const Event &a, const Event &b) { return a.when_us >= b.when_us; });
  events.insert(pos, event);
}

void set_realtime(bool on) {
  ClockState &s = clock_state();
  s.realtime = on;
  s.wall_start = std::chrono::steady_clock::now();
  s.wall_start_us = s.now_us;
}

void request_stop() {
  g_stop_requested.store(true);
}

const char *run_end_name(RunEnd end) {
  switch (end) {
    case RunEnd::deadline:
      return "deadline";
    case RunEnd::halted:
      return "halted";
    case RunEnd::stopped:
      return "stopped";
    case RunEnd::returned:
      return "returned";
  }
  return "?";
}

RunResult run_for(void (*body)(void *ctx), void *ctx, uint64_t duration_us) {
  ClockState &s = clock_state();
  if (s.run != nullptr) {
    std::fprintf(stderr, "hal_host: run_for does not nest\n");
    std::abort();
  }
  // end_run() changes `run` between setjmp and longjmp: an automatic object would be
  // indeterminate after the jump, one of static storage is not (runs do not nest).
  static Run run;
  run = Run{};
  run.deadline_us = duration_us > kForever - s.now_us ? kForever : s.now_us + duration_us;
  run.end = RunEnd::returned;
  run.halted_at = nullptr;
  s.run = &run;
  if (setjmp(run.jump) == 0) {
    body(ctx);
  }
  s.run = nullptr;
  return RunResult{run.end, run.halted_at, s.now_us};
}

}  // namespace hal_host

// ---- the HAL's tick operations ------------------------------------------------------------------

extern "C" {

void HAL_IncTick(void) {
  hal_host::g_tick += 1U;
}

uint32_t HAL_GetTick(void) {
  return hal_host::g_tick;
}

// As on the board: busy-waits until the tick has moved Delay + 1 times past the tick at entry,
// which lasts at least Delay ms and at most one more. The difference is unsigned, so a wrap of
// the tick counter changes nothing.
void HAL_Delay(uint32_t Delay) {
  const size_t entry = hal_host::detail::record(hal_host::Op::Delay, hal_host::DelayArgs{Delay});
  (void)entry;
  const uint32_t tickstart = HAL_GetTick();
  uint32_t wait = Delay;
  if (wait < HAL_MAX_DELAY) {
    wait += 1U;
  }
  while (HAL_GetTick() - tickstart < wait) {
    if (!hal_host::tick_running()) {
      hal_host::detail::halt("HAL_Delay with the tick stopped");
    }
    hal_host::detail::advance_to_next_tick();
  }
}

void hal_host_disable_irq(void) {
  hal_host::clock_state().irq_enabled = false;
}

void hal_host_enable_irq(void) {
  hal_host::clock_state().irq_enabled = true;
}

void hal_host_halt(const char *where) {
  hal_host::detail::halt(where);
}

}  // extern "C"
