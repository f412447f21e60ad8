// What the core asks of the chip around it. The core knows flash, RAM and its own registers; every
// other address belongs to the system-on-chip, reached through MmioBus, and the exceptions the
// core takes are decided by the system control space, reached through SystemControl. Neither
// side holds the other's concrete type.
#ifndef EMULATOR_CORE_MMIO_BUS_H
#define EMULATOR_CORE_MMIO_BUS_H

#include <cstdint>

#include "context.h"
#include "peripheral.h"

namespace emu {

class MmioBus {
 public:
  virtual ~MmioBus() = default;

  // The register blocks, in the order the core maps them; each is read and written through its
  // Peripheral interface at word-aligned offsets.
  virtual unsigned region_count() const = 0;
  virtual Peripheral &region(unsigned index) = 0;
  // STM32 blocks known by name but not modelled: the name, or nullptr.
  virtual const char *unmodelled(uint32_t address) const = 0;

  // The next moment any block changes on its own (kNever: none), the next one of a block other
  // than the core's own timer (work still under way), and catching every block up to ctx.now.
  virtual Time next_event() const = 0;
  virtual Time device_event() const = 0;
  virtual void advance() = 0;
  // The first moment watch() could find the chip silent for too long, were nothing to happen
  // until then.
  virtual Time quiet_deadline() const { return kNever; }

  // Called before every block with its address: false when the chip saw no activity for too
  // long (the fault is recorded; the run ends).
  virtual bool watch(uint32_t pc) = 0;
};

// The architecture's exception numbers the emulator takes.
inline constexpr unsigned kExcNmi = 2, kExcSvc = 11, kExcPendSv = 14, kExcSysTick = 15;

// The NVIC, SCB and SysTick as exception entry and the idle proof need them.
// The two lines the core looks at before every block, the pending set and the FPU grant, are
// plain state here rather than calls, since a call per block shows in the run's speed.
class SystemControl {
 public:
  virtual ~SystemControl() = default;
  // Any exception pending (each bit an exception number).
  bool exception_pending() const { return pending_ != 0; }
  // CPACR grants access to CP10 and CP11.
  bool fpu_access() const { return fpu_access_; }

  // Highest-priority pending exception (0 if none) and its priority.
  virtual unsigned pending(uint32_t *priority) const = 0;
  void clear_pending(unsigned exc) { pending_ &= ~(1U << exc); }
  virtual uint32_t prigroup() const = 0;
  virtual uint32_t vtor() const = 0;
  // CPACR sets CP10 and CP11 differently.
  virtual bool fpu_fields_differ() const = 0;
  // SysTick counts and raises its exception.
  virtual bool tick_interrupts() const = 0;
  // The time between two SysTick exceptions while it counts on unchanged (kNever: it does not).
  virtual Time tick_period() const = 0;
  // SysTick alone: its next n exceptions while it counts on unchanged, the last at or before
  // ctx.now, and its next event (what the whole bus does when nothing else is due).
  virtual void advance_ticks(uint64_t n) = 0;
  virtual Time next_tick() const = 0;

 protected:
  uint32_t pending_ = 0;
  bool fpu_access_ = false;
};

}  // namespace emu

#endif  // EMULATOR_CORE_MMIO_BUS_H
