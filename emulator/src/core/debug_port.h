// The core's face for a debugger (gdb_server.h): registers, memory as the core sees it, and
// breakpoints. The core holds itself halted and asks the Debugger what next; emulated time stands
// still meanwhile.
#ifndef EMULATOR_CORE_DEBUG_PORT_H
#define EMULATOR_CORE_DEBUG_PORT_H

#include <cstddef>
#include <cstdint>

#include "context.h"

namespace emu {

struct RunStats {
  Time emulated = 0;
  double wall_seconds = 0;
  uint64_t instructions = 0;
  uint64_t idle_skips = 0;
  Time skipped = 0;
  Time slept = 0;                    // the core asleep in WFI or WFE
  uint64_t warped_ticks = 0;         // SysTick periods applied without running them on the core
  uint64_t warped_instructions = 0;  // the instructions those periods hold, not in `instructions`
  uint64_t exceptions = 0;
  double ratio() const { return wall_seconds > 0 ? to_ms(emulated) / 1000.0 / wall_seconds : 0.0; }
};

class DebugPort {
 public:
  virtual ~DebugPort() = default;
  // A core register by its Unicorn id; the PC without the Thumb bit.
  virtual uint32_t reg(int id) = 0;
  virtual void set_reg(int id, uint32_t value) = 0;
  // Bytes read from `address` on: RAM and flash directly, peripheral registers through their
  // models with the side effects a core read has. Returns how many were readable.
  virtual size_t read(uint32_t address, uint8_t *out, size_t n) = 0;
  virtual bool write(uint32_t address, const uint8_t *in, size_t n) = 0;
  virtual bool breakpoint(uint32_t address, bool set) = 0;
  virtual const RunStats &stats() const = 0;
};

enum class HaltReason : uint8_t { attach, breakpoint, step, interrupt, fault };
enum class Resume : uint8_t { go, step, kill, detach };

class Debugger {
 public:
  virtual ~Debugger() = default;
  // The core is halted: serve requests until the debugger resumes, steps, kills or detaches.
  virtual Resume halted(DebugPort &port, HaltReason why) = 0;
  // Asked every few milliseconds of wall time while the core runs: true halts it (Ctrl-C).
  virtual bool interrupt_requested() = 0;
};

}  // namespace emu

#endif  // EMULATOR_CORE_DEBUG_PORT_H
