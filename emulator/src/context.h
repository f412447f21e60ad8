// What every peripheral model shares: virtual time, the event bookkeeping that lets the run loop
// skip idle stretches, and the record of verdicts the run ends with. A verdict has one of three
// severities: a fault (the run cannot be right; it sets the exit status), a warning (outside what
// the reference manual or the datasheet guarantees, or observable on some boards or to the user)
// and a note (differs from this board's usual configuration, within the manual's rules and with
// nothing observable changed).
#ifndef EMULATOR_CONTEXT_H
#define EMULATOR_CONTEXT_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "fault_kinds.h"

namespace emu {

// Virtual time in quanta of 1/8.4 GHz: 8.4 GHz is the least common multiple of the 16 MHz HSI,
// the 25 MHz crystal and the 84 MHz PLL output, so every clock of this board divides it and cycle
// counts convert to time without drift.
using Time = uint64_t;
inline constexpr Time kQuantaPerSecond = 8'400'000'000ULL;
inline constexpr Time kQuantaPerMs = 8'400'000ULL;
inline constexpr Time kQuantaPerUs = 8'400ULL;
inline constexpr Time kNever = UINT64_MAX;

// Quanta per cycle of a clock; 0 Hz gives kNever (a stopped clock never ticks).
inline Time quanta_per_cycle(uint64_t hz) {
  return hz == 0 ? kNever : (kQuantaPerSecond + hz / 2) / hz;
}
inline double to_ms(Time t) {
  return static_cast<double>(t) / static_cast<double>(kQuantaPerMs);
}
inline uint64_t to_us(Time t) {
  return t / kQuantaPerUs;
}

struct Fault {
  FaultKind kind = FaultKind::none;
  uint32_t pc = 0;       // the faulting instruction, or the start of its block if imprecise
  uint32_t address = 0;  // the data address or jump target concerned, when there is one
  std::string what;
  Time when = 0;
  bool imprecise = false;  // the instruction could not be told apart within the block
};

enum TraceFlags : uint8_t { kTraceBus = 1U << 0, kTraceRegs = 1U << 1, kTraceSerial = 1U << 2 };

struct Context {
  Time now = 0;
  // Bumped by every access that changed a model's state. A polling loop that runs an iteration
  // with the CPU registers, RAM and this counter unchanged is provably idle.
  uint64_t io_version = 0;
  // Set when a model's next event time may have changed; the run loop then asks them again.
  bool events_dirty = true;
  uint32_t pc = 0;  // block being executed, for fault reports
  bool stop = false;
  std::vector<Fault> faults;
  std::vector<std::string> warnings;
  std::vector<std::string> notes;
  // Exceptions the core has entered so far: a model can tell that one came in between two of
  // the firmware's accesses.
  uint64_t exceptions_entered = 0;
  // Whether an interrupt could be taken at the current instruction (none masked by PRIMASK or
  // FAULTMASK, one enabled); empty where no core runs.
  std::function<bool()> interruptible;
  uint8_t trace = 0;
  FILE *trace_out = stderr;

  void fault(FaultKind kind, uint32_t address, const std::string &what, bool stop_run);
  // Records `what` once; repeated identical warnings are dropped.
  void warn(const std::string &what);
  // Likewise for a note.
  void note(const std::string &what);
  void changed() {
    ++io_version;
    events_dirty = true;
  }

  // The verdicts recorded so far and whether the run was to stop: what an access on the
  // debugger's behalf takes back when it turns out to be the debugger's error, not the core's.
  // The models' state it cannot take back: it only tells whether an access changed it.
  struct Verdicts {
    size_t faults, warnings, notes;
    bool stop;
    uint64_t io_version;
  };
  Verdicts verdicts() const {
    return {faults.size(), warnings.size(), notes.size(), stop, io_version};
  }
  bool faulted_since(const Verdicts &mark) const { return faults.size() != mark.faults; }
  bool changed_since(const Verdicts &mark) const { return io_version != mark.io_version; }
  void take_back(const Verdicts &mark) {
    faults.resize(mark.faults);
    warnings.resize(mark.warnings);
    notes.resize(mark.notes);
    stop = mark.stop;
  }
};

std::string hex32(uint32_t value);

}  // namespace emu

#endif  // EMULATOR_CONTEXT_H
