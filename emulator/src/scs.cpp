/*
 * Models the Cortex-M4 system control space: register reads and writes by offset, the SysTick
 * timer and the pending system exceptions. The counter is not stepped: arm() stores a start time
 * and value, current_value() derives the count from the time elapsed, and next_fire_ holds the
 * moment of the next zero. advance() handles that moment once ctx_.now reaches it and marks
 * SysTick pending; pending() then picks the exception to take. A change of clock goes through
 * rebase(), so that the count carries over at the new rate.
 */
#include "scs.h"

#include <cstdio>

namespace emu {
namespace {

constexpr uint32_t SysTick_CTRL_ENABLE = 1U << 0;
constexpr uint32_t SysTick_CTRL_TICKINT = 1U << 1;
constexpr uint32_t SysTick_CTRL_CLKSOURCE = 1U << 2;
constexpr uint32_t SysTick_CTRL_COUNTFLAG = 1U << 16;
// No exact 10 ms reference value for the HCLK/8 clock: NOREF clear, SKEW set, TENMS for 2 MHz.
constexpr uint32_t SysTick_CALIB = 0x40000000U | 19999U;
constexpr uint32_t kCpuid = 0x410FC241U;  // Cortex-M4 r0p1
constexpr uint32_t SCB_ICSR_PENDSTSET = 1U << 26;
constexpr uint32_t SCB_ICSR_PENDSTCLR = 1U << 25;
constexpr uint32_t SCB_ICSR_PENDSVSET = 1U << 28;
constexpr uint32_t SCB_ICSR_PENDSVCLR = 1U << 27;
constexpr uint32_t SCB_ICSR_NMIPENDSET = 1U << 31;
constexpr uint32_t SCB_AIRCR_VECTKEY = 0x05FAU;
constexpr uint32_t SCB_AIRCR_SYSRESETREQ = 1U << 2;
constexpr uint32_t SCB_CCR_RESET = 0x00000200U;    // STKALIGN
constexpr uint32_t FPU_FPCCR_RESET = 0xC0000000U;  // ASPEN, LSPEN
constexpr unsigned kPrioBits = 4;  // STM32F4 implements the upper four priority bits
// 0xFF << 4 is 0xFF0, which the cast cuts to 0xF0: the low four bits of a priority byte always
// read as zero.
constexpr uint8_t kPrioMask = static_cast<uint8_t>(0xFFU << (8 - kPrioBits));

}  // namespace

// With ENABLE clear and next_fire_ at kNever, SysTick stays silent until a write to offset 0x010
// enables it.
void Scs::reset() {
  ctrl_ = load_ = 0;
  vtor_ = 0;
  aircr_ = 0;
  ccr_ = SCB_CCR_RESET;
  shpr_ = {};
  cpacr_ = 0;
  fpccr_ = FPU_FPCCR_RESET;
  pending_ = 0;
  next_fire_ = kNever;
}

// Without CLKSOURCE the timer runs from an eighth of HCLK: 84 MHz gives 10.5 MHz.
uint64_t Scs::systick_clock() const {
  const uint64_t hclk = rcc_.clocks().hclk;
  return (ctrl_ & SysTick_CTRL_CLKSOURCE) != 0 ? hclk : hclk / 8U;
}

// A period is LOAD + 1 clocks, because zero is counted too: LOAD 83999 at 84 MHz gives 1 ms. A
// stopped clock yields 0.0 instead of a division by zero.
double Scs::systick_period_ms() const {
  const uint64_t clk = systick_clock();
  return clk == 0 ? 0.0 : 1000.0 * static_cast<double>(load_ + 1U) / static_cast<double>(clk);
}

std::string Scs::describe() const {
  char buf[200];
  // Priority is shown without its unimplemented low bits, so 0xF0 prints as 15. The grouping is 7
  // - PRIGROUP capped at the four implemented bits: PRIGROUP 5 gives 2, while 3 and below give 4.
  std::snprintf(buf, sizeof buf,
                "SysTick: %s, LOAD %u, %s, period %.6f ms, priority %u; priority grouping %u "
                "(PRIGROUP %u); CPACR 0x%08X; VTOR 0x%08X",
                (ctrl_ & SysTick_CTRL_ENABLE) != 0 ? "on" : "off", load_,
                (ctrl_ & SysTick_CTRL_CLKSOURCE) != 0 ? "HCLK" : "HCLK/8", systick_period_ms(),
                priority(kExcSysTick) >> (8 - kPrioBits),
                7U - prigroup() > 4U ? 4U : 7U - prigroup(), prigroup(), cpacr_, vtor_);
  return buf;
}

// Returns the raw priority byte, where a lower number is more urgent. Configurable exceptions 4-15
// are packed four to a word: SysTick (15) has index 11, hence the top byte of shpr_[2].
uint32_t Scs::priority(unsigned exc) const {
  if (exc == kExcNmi) {
    return 0;  // fixed -2, above everything configurable
  }
  if (exc < 4 || exc > 15) {
    return 0;
  }
  const unsigned index = exc - 4;
  return (shpr_[index / 4] >> (8 * (index % 4))) & 0xFFU;
}

// Returns the most urgent pending exception, or 0 if nothing is pending; in that case *prio is
// left untouched, so callers must initialise it or check the result first.
unsigned Scs::pending(uint32_t *prio) const {
  if (pending_ == 0) {
    return 0;
  }
  if ((pending_ & (1U << kExcNmi)) != 0) {
    *prio = 0;
    return kExcNmi;
  }
  unsigned best = 0;
  // One above the largest priority byte, so that even priority 0xFF would beat it.
  uint32_t best_prio = 0x100;
  for (unsigned exc = 4; exc < 16; ++exc) {
    // The strict comparison settles ties in favour of the lower number: with PendSV (14) and
    // SysTick (15) both at 0xF0, PendSV wins.
    if ((pending_ & (1U << exc)) != 0 && priority(exc) < best_prio) {
      best = exc;
      best_prio = priority(exc);
    }
  }
  *prio = best_prio;
  return best;
}

// While the timer is off or has no clock, the count stays frozen at anchor_value_.
uint32_t Scs::current_value() const {
  if ((ctrl_ & SysTick_CTRL_ENABLE) == 0 || quanta_per_tick_ == kNever) {
    return anchor_value_;
  }
  const uint64_t elapsed = (ctx_.now - anchor_) / quanta_per_tick_;
  if (elapsed <= anchor_value_) {
    return static_cast<uint32_t>(anchor_value_ - elapsed);
  }
  // Past zero: the counter reloads and counts down from LOAD again.
  const uint64_t period = static_cast<uint64_t>(load_) + 1U;
  // The extra 1 is the clock that reloads LOAD after zero. With LOAD 9 and an anchor value of 0, 1
  // elapsed clock gives 9, 10 give 0 and 11 give 9 again.
  const uint64_t into = (elapsed - anchor_value_ - 1U) % period;
  return static_cast<uint32_t>(load_ - into);
}

// Starts counting down from `value` now; schedules the moment it reaches zero.
void Scs::arm(uint32_t value) {
  anchor_ = ctx_.now;
  anchor_value_ = value;
  const uint64_t clk = systick_clock();
  quanta_per_tick_ = quanta_per_cycle(clk);
  // Set ahead of the early return, since cancelling the next expiry changes the schedule as well.
  ctx_.events_dirty = true;
  // A LOAD of zero never fires, even with the timer enabled.
  if ((ctrl_ & SysTick_CTRL_ENABLE) == 0 || quanta_per_tick_ == kNever || load_ == 0) {
    next_fire_ = kNever;
    return;
  }
  // From zero the first clock reloads LOAD, so zero comes again after LOAD + 1 clocks.
  const uint64_t clocks = value == 0 ? static_cast<uint64_t>(load_) + 1U : value;
  next_fire_ = anchor_ + clocks * quanta_per_tick_;
}

void Scs::rebase(uint64_t /*old_hclk*/) {
  // current_value() must use the old rate: it is computed before the new rate is armed.
  const uint32_t value = current_value();
  arm(value);
}

void Scs::advance() {
  if ((ctrl_ & SysTick_CTRL_ENABLE) == 0 || next_fire_ > ctx_.now) {
    return;
  }
  // The next period is anchored at the scheduled moment, not at ctx_.now, so a late call does not
  // make the timer drift. One call handles one expiry.
  const Time fired = next_fire_;
  ++ticks_;
  ctrl_ |= SysTick_CTRL_COUNTFLAG;
  // COUNTFLAG and ticks_ record each expiry handled here; only the exception depends on TICKINT.
  if ((ctrl_ & SysTick_CTRL_TICKINT) != 0) {
    set_pending(kExcSysTick);
  }
  anchor_ = fired;
  anchor_value_ = 0;
  next_fire_ = fired + (static_cast<uint64_t>(load_) + 1U) * quanta_per_tick_;
  ctx_.events_dirty = true;
}

uint32_t Scs::read(uint32_t offset) {
  switch (offset) {
    case 0x004:
      return 0;  // ICTR: up to 32 interrupt lines... reported as the lowest group
    case 0x008:
      return actlr_;
    case 0x010: {
      // Reading clears COUNTFLAG, so the value is copied first. ctx_.changed() is called only when
      // the flag was set, which leaves repeated reads of a clear flag free of side effects.
      const uint32_t v = ctrl_;
      if ((ctrl_ & SysTick_CTRL_COUNTFLAG) != 0) {
        ctrl_ &= ~SysTick_CTRL_COUNTFLAG;
        ctx_.changed();
      }
      return v;
    }
    case 0x014:
      return load_;
    case 0x018:
      ++ctx_.io_version;  // changes with time, without an event: a loop reading it is not idle
      return current_value();
    case 0x01C:
      return SysTick_CALIB;
    case 0xD00:
      return kCpuid;
    case 0xD04: {
      uint32_t prio = 0;
      const unsigned vect = pending(&prio);
      // active_exception is an optional hook; without it the active exception number reads as 0.
      uint32_t v = active_exception ? (active_exception() & 0x1FFU) : 0U;
      v |= (vect & 0x1FFU) << 12;
      if ((pending_ & (1U << kExcSysTick)) != 0) {
        v |= SCB_ICSR_PENDSTSET;
      }
      if ((pending_ & (1U << kExcPendSv)) != 0) {
        v |= SCB_ICSR_PENDSVSET;
      }
      if ((pending_ & (1U << kExcNmi)) != 0) {
        v |= SCB_ICSR_NMIPENDSET;
      }
      return v;
    }
    case 0xD08:
      return vtor_;
    case 0xD0C:
      // The upper half reads 0xFA05, not the write key, so a read-modify-write must put 0x05FA
      // there or write() ignores it.
      return (0xFA05U << 16) | (aircr_ & 0x0700U);
    case 0xD10:
      return scr_;
    case 0xD14:
      return ccr_;
    case 0xD18:
      return shpr_[0];
    case 0xD1C:
      return shpr_[1];
    case 0xD20:
      return shpr_[2];
    case 0xD24:
      return shcsr_;
    case 0xD28:
      return cfsr_;
    case 0xD2C:
      return hfsr_;
    case 0xD30:
      return dfsr_;
    case 0xD34:
      return mmfar_;
    case 0xD38:
      return bfar_;
    case 0xD3C:
      return afsr_;
    case 0xD88:
      return cpacr_;
    case 0xF34:
      return fpccr_;
    case 0xF38:
      return fpcar_;
    case 0xF3C:
      return fpdscr_;
    default:
      break;
  }
  if (offset >= 0x100 && offset < 0x120) {
    return iser_[(offset - 0x100) / 4];
  }
  // The set and clear addresses read the same array: both show which interrupts are enabled. The
  // pending pair at 0x200 and 0x280 works the same way.
  if (offset >= 0x180 && offset < 0x1A0) {
    return iser_[(offset - 0x180) / 4];
  }
  if (offset >= 0x200 && offset < 0x220) {
    return ispr_[(offset - 0x200) / 4];
  }
  if (offset >= 0x280 && offset < 0x2A0) {
    return ispr_[(offset - 0x280) / 4];
  }
  if (offset >= 0x300 && offset < 0x320) {
    return iabr_[(offset - 0x300) / 4];
  }
  if (offset >= 0x400 && offset < 0x4F0) {
    const uint32_t i = offset - 0x400;
    return static_cast<uint32_t>(ipr_[i]) | static_cast<uint32_t>(ipr_[i + 1]) << 8 |
           static_cast<uint32_t>(ipr_[i + 2]) << 16 | static_cast<uint32_t>(ipr_[i + 3]) << 24;
  }
  ctx_.fault(FaultKind::unmodelled_register, kBase + offset, "system control space read", true);
  return 0;
}

void Scs::write(uint32_t offset, uint32_t value) {
  // Comes before the decoding, so even a write that is then ignored counts as a change.
  ctx_.changed();
  switch (offset) {
    case 0x008:
      actlr_ = value & 0x307U;
      return;
    case 0x010: {
      // Must be taken before ctrl_ changes, because current_value() depends on ENABLE and on the
      // old tick length. Passing it to arm() lets the count continue across a change of clock
      // source, or freezes it when the timer is switched off.
      const uint32_t value_now = current_value();
      const bool was_on = (ctrl_ & SysTick_CTRL_ENABLE) != 0;
      // COUNTFLAG is carried over, and only the three control bits come from the written value.
      ctrl_ = (ctrl_ & SysTick_CTRL_COUNTFLAG) | (value & 0x7U);
      arm(was_on ? value_now : anchor_value_);
      return;
    }
    case 0x014:
      // next_fire_ is not recomputed here: the expiry already scheduled stands, and the new LOAD
      // enters the schedule at the next arm() or advance().
      load_ = value & 0x00FFFFFFU;
      return;
    case 0x018:
      // Any write clears the counter and COUNTFLAG; the next clock reloads LOAD.
      ctrl_ &= ~SysTick_CTRL_COUNTFLAG;
      arm(0);
      return;
    case 0x01C:
      return;  // CALIB is read-only
    case 0xD04:
      // Set bits are handled before clear bits, so a write with both leaves the exception not
      // pending.
      if ((value & SCB_ICSR_PENDSTSET) != 0) {
        set_pending(kExcSysTick);
      }
      if ((value & SCB_ICSR_PENDSTCLR) != 0) {
        clear_pending(kExcSysTick);
      }
      if ((value & SCB_ICSR_PENDSVSET) != 0) {
        set_pending(kExcPendSv);
      }
      if ((value & SCB_ICSR_PENDSVCLR) != 0) {
        clear_pending(kExcPendSv);
      }
      if ((value & SCB_ICSR_NMIPENDSET) != 0) {
        set_pending(kExcNmi);
      }
      return;
    case 0xD08:
      // Keeps the table on a 128-byte boundary: 0x08000040 is stored as 0x08000000.
      vtor_ = value & 0xFFFFFF80U;
      return;
    case 0xD0C:
      if ((value >> 16) != SCB_AIRCR_VECTKEY) {
        ctx_.warn("SCB_AIRCR written without VECTKEY 0x05FA: ignored, as on the core");
        return;
      }
      // Only PRIGROUP is stored: 0x05FA0300 leaves 0x0300. The reset request is acted on below and
      // never reads back.
      aircr_ = value & 0x0700U;
      if ((value & SCB_AIRCR_SYSRESETREQ) != 0) {
        reset_requested = true;
        ctx_.fault(FaultKind::cpu_exception, kBase + offset, "system reset requested", true);
      }
      return;
    case 0xD10:
      scr_ = value & 0x16U;
      return;
    case 0xD14:
      ccr_ = value & 0x31BU;
      return;
    case 0xD18:
      // 0xF0 * 0x00010101 = 0x00F0F0F0: three priority bytes, for exceptions 4-6.
      shpr_[0] = value & (kPrioMask * 0x00010101U);
      return;
    case 0xD1C:
      // Only the top byte is kept, which priority() reads for exception 11.
      shpr_[1] = value & (static_cast<uint32_t>(kPrioMask) << 24);
      return;
    case 0xD20:
      // The mask is 0xF0F00000: the bytes for PendSV (14) and SysTick (15).
      shpr_[2] = value & (static_cast<uint32_t>(kPrioMask) * 0x01010000U);
      return;
    case 0xD24:
      shcsr_ = value & 0x7FFFFU;
      return;
    case 0xD28:
      // Writing 1 clears a bit: with 0x3 stored, writing 0x1 leaves 0x2. HFSR and DFSR below
      // follow the same rule.
      cfsr_ &= ~value;
      return;
    case 0xD2C:
      hfsr_ &= ~value;
      return;
    case 0xD30:
      dfsr_ &= ~value;
      return;
    case 0xD34:
      mmfar_ = value;
      return;
    case 0xD38:
      bfar_ = value;
      return;
    case 0xD3C:
      afsr_ = value;
      return;
    case 0xD88:
      cpacr_ = value & 0x00F00000U;
      return;
    case 0xF34:
      // The low ten state bits keep their present value; software can change just ASPEN and LSPEN.
      fpccr_ = (fpccr_ & 0x3FFU) | (value & 0xC0000000U);
      return;
    case 0xF38:
      fpcar_ = value & ~7U;
      return;
    case 0xF3C:
      fpdscr_ = value & 0x07C00000U;
      return;
    default:
      break;
  }
  if (offset >= 0x100 && offset < 0x120) {
    // Writing 1 sets and writing 0 has no effect, so one interrupt can be enabled without reading
    // the others first; the clear range below mirrors this.
    iser_[(offset - 0x100) / 4] |= value;
    if (value != 0) {
      ctx_.warn("a peripheral interrupt was enabled in the NVIC");
    }
    return;
  }
  if (offset >= 0x180 && offset < 0x1A0) {
    iser_[(offset - 0x180) / 4] &= ~value;
    return;
  }
  if (offset >= 0x200 && offset < 0x220) {
    ispr_[(offset - 0x200) / 4] |= value;
    return;
  }
  if (offset >= 0x280 && offset < 0x2A0) {
    ispr_[(offset - 0x280) / 4] &= ~value;
    return;
  }
  if (offset >= 0x400 && offset < 0x4F0) {
    const uint32_t i = offset - 0x400;
    for (unsigned b = 0; b < 4; ++b) {
      // Each byte loses its low four bits, so 0x55 is stored and read back as 0x50.
      ipr_[i + b] = static_cast<uint8_t>((value >> (8 * b)) & kPrioMask);
    }
    return;
  }
  // Offsets that can only be read end here too, such as CPUID at 0xD00 and the active bits at
  // 0x300.
  ctx_.fault(FaultKind::unmodelled_register, kBase + offset, "system control space write", true);
}

}  // namespace emu
