#include "soc/scs.h"

#include <cstdio>

#include "regs/scs.h"

namespace emu {
namespace {

using namespace regs::scs;

// No exact 10 ms reference value for the HCLK/8 clock: NOREF clear, SKEW set, TENMS for 2 MHz.
constexpr uint32_t kSystCalib = SYST_CALIB_SKEW | (19999U & SYST_CALIB_TENMS);
constexpr uint32_t kCcrReset = CCR_STKALIGN;
constexpr uint32_t kFpccrReset = FPCCR_ASPEN | FPCCR_LSPEN;
constexpr unsigned kPrioBits = 4;  // STM32F4 implements the upper four priority bits
// A crystal's frequency tolerance and drift over temperature and age: a few tens of ppm for the
// usual parts, so a tick within 100 ppm of 1 ms is as good as the clock it counts.
constexpr double kCrystalPpm = 100.0;
constexpr uint8_t kPrioMask = static_cast<uint8_t>(0xFFU << (8 - kPrioBits));
// Exceptions 4..15 have their priority in SHPR1-3, a byte each from exception 4 on.
constexpr unsigned kFirstShpr = 4, kLastSystem = 15;
// Which bytes of each SHPR hold an implemented priority (SHPR1: 4-6, SHPR2: 11, SHPR3: 14-15).
constexpr uint32_t kShpr1Used = 0x00FFFFFFU, kShpr2Used = 0xFF000000U, kShpr3Used = 0xFFFF0000U;
constexpr uint32_t kPrioBytes = kPrioMask * 0x01010101U;

bool in(uint32_t offset, uint32_t base, uint32_t size) {
  return offset >= base && offset < base + size;
}

}  // namespace

namespace {
// DBGMCU: IDCODE (DEV_ID 0x423, the STM32F401xB/C), CR and the two freeze registers.
constexpr uint32_t kDbgIdcode = 0x00, kDbgCr = 0x04, kDbgApb1Fz = 0x08, kDbgApb2Fz = 0x0C;
constexpr uint32_t kDevId = 0x10006423U;
constexpr uint32_t kDbgCrWritable = 0xE7U;  // DBG_SLEEP, DBG_STOP, DBG_STANDBY, TRACE_IOEN, MODE
constexpr uint32_t kDbgCrSleep = 1U << 0;
}  // namespace

uint32_t Dbgmcu::read(uint32_t offset, unsigned /*width*/) {
  switch (offset) {
    case kDbgIdcode:
      return kDevId;
    case kDbgCr:
      return cr_;
    case kDbgApb1Fz:
      return apb1_fz_;
    case kDbgApb2Fz:
      return apb2_fz_;
    default:
      ctx_.fault(FaultKind::unmodelled_register, kBase + offset, "DBGMCU read", true);
      return 0;
  }
}

void Dbgmcu::write(uint32_t offset, unsigned /*width*/, uint32_t value) {
  switch (offset) {
    case kDbgCr:
      cr_ = value & kDbgCrWritable;
      return;
    case kDbgApb1Fz:
      apb1_fz_ = value;
      return;
    case kDbgApb2Fz:
      apb2_fz_ = value;
      return;
    default:
      ctx_.fault(FaultKind::unmodelled_register, kBase + offset, "DBGMCU write", true);
  }
}

void Dbgmcu::summary(std::vector<std::string> &lines) const {
  if (cr_ != 0) {
    lines.push_back(std::string("DBGMCU: CR ") + hex32(cr_) +
                    ((cr_ & kDbgCrSleep) != 0 ? ", a probe stays attached in Sleep mode" : ""));
  }
}

void Scs::reset() {
  ctrl_ = load_ = 0;
  vtor_ = 0;
  aircr_ = 0;
  ccr_ = kCcrReset;
  shpr_ = {};
  set_cpacr(0);
  fpccr_ = kFpccrReset;
  pending_ = 0;
  next_fire_ = kNever;
  steady_fires_ = 0;
}

uint64_t Scs::systick_clock() const {
  const uint64_t hclk = core_clock_.hz;
  return (ctrl_ & SYST_CSR_CLKSOURCE) != 0 ? hclk : hclk / 8U;
}

double Scs::systick_period_ms() const {
  const uint64_t clk = systick_clock();
  return clk == 0 ? 0.0 : 1000.0 * static_cast<double>(load_ + 1U) / static_cast<double>(clk);
}

std::string Scs::describe() const {
  char buf[200];
  std::snprintf(buf, sizeof buf,
                "SysTick: %s, LOAD %u, %s, period %.6f ms, priority %u; priority grouping %u "
                "(PRIGROUP %u); CPACR 0x%08X; VTOR 0x%08X",
                (ctrl_ & SYST_CSR_ENABLE) != 0 ? "on" : "off", load_,
                (ctrl_ & SYST_CSR_CLKSOURCE) != 0 ? "HCLK" : "HCLK/8", systick_period_ms(),
                priority(kExcSysTick) >> (8 - kPrioBits),
                7U - prigroup() > 4U ? 4U : 7U - prigroup(), prigroup(), cpacr_, vtor_);
  return buf;
}

uint32_t Scs::priority(unsigned exc) const {
  if (exc == kExcNmi) {
    return 0;  // fixed -2, above everything configurable
  }
  if (exc < kFirstShpr || exc > kLastSystem) {
    return 0;
  }
  const unsigned index = exc - kFirstShpr;
  return (shpr_[index / 4] >> (8 * (index % 4))) & 0xFFU;
}

unsigned Scs::pending(uint32_t *prio) const {
  if (pending_ == 0) {
    return 0;
  }
  if ((pending_ & (1U << kExcNmi)) != 0) {
    *prio = 0;
    return kExcNmi;
  }
  unsigned best = 0;
  uint32_t best_prio = 0x100;
  for (unsigned exc = kFirstShpr; exc <= kLastSystem; ++exc) {
    if ((pending_ & (1U << exc)) != 0 && priority(exc) < best_prio) {
      best = exc;
      best_prio = priority(exc);
    }
  }
  *prio = best_prio;
  return best;
}

uint32_t Scs::current_value() const {
  if ((ctrl_ & SYST_CSR_ENABLE) == 0 || quanta_per_tick_ == kNever) {
    return anchor_value_;
  }
  const uint64_t elapsed = (ctx_.now - anchor_) / quanta_per_tick_;
  if (elapsed <= anchor_value_) {
    return static_cast<uint32_t>(anchor_value_ - elapsed);
  }
  // Past zero: the counter reloads and counts down from LOAD again.
  const uint64_t period = static_cast<uint64_t>(load_) + 1U;
  const uint64_t into = (elapsed - anchor_value_ - 1U) % period;
  return static_cast<uint32_t>(load_ - into);
}

// Starts counting down from `value` now; schedules the moment it reaches zero.
void Scs::arm(uint32_t value) {
  anchor_ = ctx_.now;
  anchor_value_ = value;
  const uint64_t clk = systick_clock();
  quanta_per_tick_ = quanta_per_cycle(clk);
  ctx_.events_dirty = true;
  steady_fires_ = 0;
  if ((ctrl_ & SYST_CSR_ENABLE) == 0 || quanta_per_tick_ == kNever || load_ == 0) {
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

// The board's time base is a 1 ms tick at the lowest priority, so that a tick never preempts the
// code that waits on it. Judged on the second tick after the last change of SysTick or HCLK, so
// the moment between a clock switch and the reload that follows it is not held against it.
// A period off 1 ms by no more than a crystal's tolerance changes nothing a user could tell from
// the crystal's own error, and another priority matters only when another interrupt could be
// preempted by the tick or preempt it: both are notes then.
void Scs::check_tick() {
  if (++steady_fires_ != 2U) {
    return;
  }
  const uint64_t clk = systick_clock();
  const uint64_t period = (static_cast<uint64_t>(load_) + 1U) * 1000U;
  if (period != clk) {
    char buf[200];
    const double ppm =
        clk == 0 ? 1e6 : (static_cast<double>(period) / static_cast<double>(clk) - 1.0) * 1e6;
    const bool within = ppm <= kCrystalPpm && ppm >= -kCrystalPpm;
    std::snprintf(buf, sizeof buf, "SysTick period %.6f ms (LOAD %u, %s at %.3g MHz), not 1 ms%s",
                  systick_period_ms(), load_, (ctrl_ & SYST_CSR_CLKSOURCE) != 0 ? "HCLK" : "HCLK/8",
                  static_cast<double>(clk) / 1e6, within ? " (within a crystal's tolerance)" : "");
    if (within) {
      ctx_.note(buf);
    } else {
      ctx_.warn(buf);
    }
  }
  const uint32_t prio = priority(kExcSysTick) >> (8 - kPrioBits);
  if (prio != (1U << kPrioBits) - 1U) {
    const std::string what = "SysTick priority " + std::to_string(prio) + ", not the lowest (15)";
    if (nvic_lines_enabled()) {
      ctx_.warn(what + ", with a peripheral interrupt enabled beside it");
    } else {
      ctx_.note(what + " (the only interrupt enabled)");
    }
  }
}

bool Scs::nvic_lines_enabled() const {
  for (const uint32_t bits : iser_) {
    if (bits != 0) {
      return true;
    }
  }
  return false;
}

void Scs::advance() {
  if ((ctrl_ & SYST_CSR_ENABLE) == 0 || next_fire_ > ctx_.now) {
    return;
  }
  const Time fired = next_fire_;
  ++ticks_;
  ctrl_ |= SYST_CSR_COUNTFLAG;
  if ((ctrl_ & SYST_CSR_TICKINT) != 0) {
    set_pending(kExcSysTick);
    check_tick();
  }
  anchor_ = fired;
  anchor_value_ = 0;
  next_fire_ = fired + (static_cast<uint64_t>(load_) + 1U) * quanta_per_tick_;
  ctx_.events_dirty = true;
}

void Scs::advance_ticks(uint64_t n) {
  const Time period = tick_period();
  // The first fires after a change check the period and the priority, with their time.
  for (; n > 0 && (steady_fires_ < 2U || period == kNever); --n) {
    const Time now = ctx_.now;
    ctx_.now = next_fire_;
    advance();
    ctx_.now = now;
  }
  if (n == 0 || next_fire_ > ctx_.now) {
    return;
  }
  const Time fired = next_fire_ + (n - 1U) * period;
  ticks_ += n;
  steady_fires_ = 3U;  // past the check, as any count after it
  ctrl_ |= SYST_CSR_COUNTFLAG;
  set_pending(kExcSysTick);
  anchor_ = fired;
  anchor_value_ = 0;
  next_fire_ = fired + period;
  ctx_.events_dirty = true;
}

Time Scs::tick_period() const {
  if (!tick_interrupts() || load_ == 0 || quanta_per_tick_ == kNever) {
    return kNever;
  }
  return (static_cast<uint64_t>(load_) + 1U) * quanta_per_tick_;
}

Time Scs::next_event() const {
  return (ctrl_ & SYST_CSR_ENABLE) != 0 ? next_fire_ : kNever;
}

bool Scs::narrow_store_ok(uint32_t offset) const {
  return in(offset, SHPR1, SHPR3 + 4 - SHPR1) || in(offset, NVIC_IPR, NVIC_IPR_SIZE);
}

uint32_t Scs::read(uint32_t offset) {
  switch (offset) {
    case ICTR:
      return 0;  // up to 32 interrupt lines, reported as the lowest group
    case ACTLR:
      return actlr_;
    case SYST_CSR: {
      const uint32_t v = ctrl_;
      if ((ctrl_ & SYST_CSR_COUNTFLAG) != 0) {
        ctrl_ &= ~SYST_CSR_COUNTFLAG;
        ctx_.changed();
      }
      return v;
    }
    case SYST_RVR:
      return load_;
    case SYST_CVR:
      ++ctx_.io_version;  // changes with time, without an event: a loop reading it is not idle
      return current_value();
    case SYST_CALIB:
      return kSystCalib;
    case CPUID:
      return CPUID_CORTEX_M4_R0P1;
    case ICSR: {
      uint32_t prio = 0;
      const unsigned vect = pending(&prio);
      uint32_t v = active_exception ? (active_exception() & ICSR_VECTACTIVE) : 0U;
      v |= (vect & ICSR_VECTACTIVE) << ICSR_VECTPENDING_SHIFT;
      if ((pending_ & (1U << kExcSysTick)) != 0) {
        v |= ICSR_PENDSTSET;
      }
      if ((pending_ & (1U << kExcPendSv)) != 0) {
        v |= ICSR_PENDSVSET;
      }
      if ((pending_ & (1U << kExcNmi)) != 0) {
        v |= ICSR_NMIPENDSET;
      }
      return v;
    }
    case VTOR:
      return vtor_;
    case AIRCR:
      return (AIRCR_VECTKEYSTAT << AIRCR_VECTKEY_SHIFT) | (aircr_ & AIRCR_PRIGROUP);
    case SCR:
      return scr_;
    case CCR:
      return ccr_;
    case SHPR1:
      return shpr_[0];
    case SHPR2:
      return shpr_[1];
    case SHPR3:
      return shpr_[2];
    case SHCSR:
      return shcsr_;
    case CFSR:
      return cfsr_;
    case HFSR:
      return hfsr_;
    case DFSR:
      return dfsr_;
    case MMFAR:
      return mmfar_;
    case BFAR:
      return bfar_;
    case AFSR:
      return afsr_;
    case CPACR:
      return cpacr_;
    case FPCCR:
      return fpccr_;
    case FPCAR:
      return fpcar_;
    case FPDSCR:
      return fpdscr_;
    default:
      break;
  }
  if (in(offset, NVIC_ISER, NVIC_BITS_SIZE)) {
    return iser_[(offset - NVIC_ISER) / 4];
  }
  if (in(offset, NVIC_ICER, NVIC_BITS_SIZE)) {
    return iser_[(offset - NVIC_ICER) / 4];
  }
  if (in(offset, NVIC_ISPR, NVIC_BITS_SIZE)) {
    return ispr_[(offset - NVIC_ISPR) / 4];
  }
  if (in(offset, NVIC_ICPR, NVIC_BITS_SIZE)) {
    return ispr_[(offset - NVIC_ICPR) / 4];
  }
  if (in(offset, NVIC_IABR, NVIC_BITS_SIZE)) {
    return iabr_[(offset - NVIC_IABR) / 4];
  }
  if (in(offset, NVIC_IPR, NVIC_IPR_SIZE)) {
    const uint32_t i = offset - NVIC_IPR;
    return static_cast<uint32_t>(ipr_[i]) | static_cast<uint32_t>(ipr_[i + 1]) << 8 |
           static_cast<uint32_t>(ipr_[i + 2]) << 16 | static_cast<uint32_t>(ipr_[i + 3]) << 24;
  }
  ctx_.fault(FaultKind::unmodelled_register, kBase + offset, "system control space read", true);
  return 0;
}

void Scs::write(uint32_t offset, uint32_t value) {
  ctx_.changed();
  switch (offset) {
    case ACTLR:
      actlr_ = value & ACTLR_WRITABLE;
      return;
    case SYST_CSR: {
      const uint32_t value_now = current_value();
      const bool was_on = (ctrl_ & SYST_CSR_ENABLE) != 0;
      ctrl_ = (ctrl_ & SYST_CSR_COUNTFLAG) | (value & SYST_CSR_WRITABLE);
      arm(was_on ? value_now : anchor_value_);
      return;
    }
    case SYST_RVR:
      load_ = value & SYST_RVR_RELOAD;
      steady_fires_ = 0;
      return;
    case SYST_CVR:
      // Any write clears the counter and COUNTFLAG; the next clock reloads LOAD.
      ctrl_ &= ~SYST_CSR_COUNTFLAG;
      arm(0);
      return;
    case SYST_CALIB:
      return;  // read-only
    case ICSR:
      if ((value & ICSR_PENDSTSET) != 0) {
        set_pending(kExcSysTick);
      }
      if ((value & ICSR_PENDSTCLR) != 0) {
        clear_pending(kExcSysTick);
      }
      if ((value & ICSR_PENDSVSET) != 0) {
        set_pending(kExcPendSv);
      }
      if ((value & ICSR_PENDSVCLR) != 0) {
        clear_pending(kExcPendSv);
      }
      if ((value & ICSR_NMIPENDSET) != 0) {
        set_pending(kExcNmi);
      }
      return;
    case VTOR:
      vtor_ = value & VTOR_TBLOFF;
      return;
    case AIRCR:
      if ((value >> AIRCR_VECTKEY_SHIFT) != AIRCR_VECTKEY) {
        ctx_.warn("SCB_AIRCR written without VECTKEY 0x05FA: ignored, as on the core");
        return;
      }
      aircr_ = value & AIRCR_PRIGROUP;
      if ((value & AIRCR_SYSRESETREQ) != 0) {
        reset_requested = true;
        ctx_.fault(FaultKind::cpu_exception, kBase + offset, "system reset requested", true);
      }
      return;
    case SCR:
      scr_ = value & SCR_WRITABLE;
      return;
    case CCR:
      ccr_ = value & CCR_WRITABLE;
      return;
    case SHPR1:
      shpr_[0] = value & kPrioBytes & kShpr1Used;
      return;
    case SHPR2:
      shpr_[1] = value & kPrioBytes & kShpr2Used;
      return;
    case SHPR3:
      shpr_[2] = value & kPrioBytes & kShpr3Used;
      return;
    case SHCSR:
      shcsr_ = value & SHCSR_WRITABLE;
      return;
    case CFSR:
      cfsr_ &= ~value;  // write one to clear
      return;
    case HFSR:
      hfsr_ &= ~value;
      return;
    case DFSR:
      dfsr_ &= ~value;
      return;
    case MMFAR:
      mmfar_ = value;
      return;
    case BFAR:
      bfar_ = value;
      return;
    case AFSR:
      afsr_ = value;
      return;
    case CPACR:
      set_cpacr(value & CPACR_CP10_CP11);
      return;
    case FPCCR:
      fpccr_ = (fpccr_ & FPCCR_STATE) | (value & (FPCCR_ASPEN | FPCCR_LSPEN));
      return;
    case FPCAR:
      fpcar_ = value & FPCAR_ADDRESS;
      return;
    case FPDSCR:
      fpdscr_ = value & FPDSCR_WRITABLE;
      return;
    default:
      break;
  }
  if (in(offset, NVIC_ISER, NVIC_BITS_SIZE)) {
    iser_[(offset - NVIC_ISER) / 4] |= value;
    // None of the modelled peripherals raises an interrupt (the firmware polls), so a line
    // enabled here has no source and is never taken.
    for (unsigned bit = 0; bit < 32U; ++bit) {
      if (((value >> bit) & 1U) != 0) {
        ctx_.note("NVIC line " + std::to_string((offset - NVIC_ISER) / 4 * 32U + bit) +
                  " enabled; no modelled peripheral raises it");
      }
    }
    return;
  }
  if (in(offset, NVIC_ICER, NVIC_BITS_SIZE)) {
    iser_[(offset - NVIC_ICER) / 4] &= ~value;
    return;
  }
  if (in(offset, NVIC_ISPR, NVIC_BITS_SIZE)) {
    ispr_[(offset - NVIC_ISPR) / 4] |= value;
    return;
  }
  if (in(offset, NVIC_ICPR, NVIC_BITS_SIZE)) {
    ispr_[(offset - NVIC_ICPR) / 4] &= ~value;
    return;
  }
  if (in(offset, NVIC_IPR, NVIC_IPR_SIZE)) {
    const uint32_t i = offset - NVIC_IPR;
    for (unsigned b = 0; b < 4; ++b) {
      ipr_[i + b] = static_cast<uint8_t>((value >> (8 * b)) & kPrioMask);
    }
    return;
  }
  ctx_.fault(FaultKind::unmodelled_register, kBase + offset, "system control space write", true);
}

}  // namespace emu
