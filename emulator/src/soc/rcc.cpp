/*
 * Models the clock tree together with the PWR and FLASH registers that limit it. A register write
 * changes the stored bits; oscillators and the PLL then become ready at a scheduled time, which
 * next_event() reports and advance() acts on. Whenever the system clock source or a prescaler is
 * written or switched, update_clocks() derives the bus clocks anew, drives the clock lines, tells
 * the listener and checks the limits. The source in use (clocks_.sws) is kept apart from the one
 * asked for (sw_pending_), since a switch waits until its source is ready. Breaking a limit is
 * reported as a fault and leaves the computed clocks as they are.
 */
#include "soc/rcc.h"

#include <cstdio>

namespace emu {
namespace {

// RCC_CR
constexpr uint32_t RCC_CR_HSION = 1U << 0;
constexpr uint32_t RCC_CR_HSIRDY = 1U << 1;
constexpr uint32_t RCC_CR_HSITRIM = 0x1FU << 3;
constexpr uint32_t RCC_CR_HSEON = 1U << 16;
constexpr uint32_t RCC_CR_HSERDY = 1U << 17;
constexpr uint32_t RCC_CR_HSEBYP = 1U << 18;
constexpr uint32_t RCC_CR_CSSON = 1U << 19;
constexpr uint32_t RCC_CR_PLLON = 1U << 24;
constexpr uint32_t RCC_CR_PLLRDY = 1U << 25;
constexpr uint32_t RCC_CR_PLLI2SON = 1U << 26;
// The ready flags are left out, so firmware can't set them by writing CR; they change only through
// the model.
constexpr uint32_t RCC_CR_WRITABLE = RCC_CR_HSION | RCC_CR_HSITRIM | RCC_CR_HSEON | RCC_CR_HSEBYP |
                                     RCC_CR_CSSON | RCC_CR_PLLON | RCC_CR_PLLI2SON;
constexpr uint32_t RCC_CR_RESET = 0x00000083U;  // HSION, HSIRDY, HSITRIM = 16
// RCC_PLLCFGR
constexpr uint32_t RCC_PLLCFGR_RESET = 0x24003010U;
constexpr uint32_t RCC_PLLCFGR_PLLSRC = 1U << 22;
// RCC_CFGR
constexpr uint32_t RCC_CFGR_SW = 0x3U;
constexpr uint32_t RCC_CFGR_SWS = 0x3U << 2;
constexpr uint32_t RCC_CSR_RESET = 0x0E000000U;
// PWR
constexpr uint32_t PWR_CR_RESET = 0x00008000U;
constexpr uint32_t PWR_CR_VOS = 0x3U << 14;
constexpr uint32_t PWR_CSR_VOSRDY = 1U << 14;
// FLASH
constexpr uint32_t FLASH_ACR_LATENCY = 0xFU;
constexpr uint32_t FLASH_ACR_PRFTEN = 1U << 8;
constexpr uint32_t FLASH_ACR_ICEN = 1U << 9;
constexpr uint32_t FLASH_ACR_DCEN = 1U << 10;
constexpr uint32_t FLASH_ACR_ICRST = 1U << 11;
constexpr uint32_t FLASH_ACR_DCRST = 1U << 12;
constexpr uint32_t FLASH_CR_RESET = 0x80000000U;
constexpr uint32_t FLASH_OPTCR_RESET = 0x0FFFAAEDU;

// PLL limits of both parts; the speed limits are the part's (part.h).
constexpr uint32_t kPllmMin = 2, kPllmMax = 63;
constexpr uint32_t kPllnMin = 50, kPllnMax = 432;
constexpr uint32_t kPllqMin = 2, kPllqMax = 15;
constexpr uint64_t kVcoInMin = 1'000'000, kVcoInMax = 2'000'000;
constexpr uint64_t kVcoOutMax = 432'000'000;
// Wait states needed at 2.7-3.6 V: the part's steps (on the STM32F401 none up to 30 MHz, then
// one per 30 MHz).
unsigned required_latency(const Die &die, uint64_t hclk) {
  // ws counts the steps HCLK has outgrown. On the STM32F401 84 MHz is above 30 and 60 but not
  // above 84, so the answer is 2. A clock above the last step gets one more than the highest
  // listed wait state, 3 there and 4 on the STM32F411.
  unsigned ws = 0;
  for (const uint64_t most : die.latency_max) {
    if (most == 0 || hclk <= most) {
      return ws;
    }
    ++ws;
  }
  return ws;
}

std::string whole_mhz(uint64_t hz) {
  return std::to_string(hz / 1'000'000U);
}

// Bit 3 switches the divider on, so values 0 to 7 all mean 1. The steps skip 32: 0xB divides by 16
// and 0xC by 64.
uint32_t ahb_divider(uint32_t hpre) {
  static constexpr uint32_t kDiv[8] = {2, 4, 8, 16, 64, 128, 256, 512};
  return (hpre & 0x8U) != 0 ? kDiv[hpre & 0x7U] : 1U;
}
// Bit 2 switches the divider on and the low two bits pick the power of two: 4 gives 2, 5 gives 4,
// 7 gives 16.
uint32_t apb_divider(uint32_t ppre) {
  return (ppre & 0x4U) != 0 ? 2U << (ppre & 0x3U) : 1U;
}

// Three significant digits, so 1333333 Hz prints as "1.33 MHz".
std::string mhz(uint64_t hz) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3g MHz", static_cast<double>(hz) / 1e6);
  return buf;
}

}  // namespace

// The lines are driven directly and not through update_clocks(), so neither on_clock_change nor
// the limit check runs here. Setting the ready times to kNever drops any start still under way.
void Rcc::reset() {
  cr_ = RCC_CR_RESET;
  pllcfgr_ = RCC_PLLCFGR_RESET;
  cfgr_ = 0;
  csr_ = RCC_CSR_RESET;
  ahb1enr_ = apb1enr_ = apb2enr_ = 0;
  pwr_cr_ = PWR_CR_RESET;
  pwr_csr_ = 0;
  acr_ = 0;
  hsi_ready_at_ = hse_ready_at_ = pll_ready_at_ = kNever;
  sw_pending_ = 0;
  clocks_ = ClockTree{};
  drive_lines();
}

// Must run after every change to an enable bit or to clocks_, because the blocks read these lines
// and not the registers. A gated block's line still carries its bus frequency with enabled false;
// the supply figures count such a block as 0 MHz.
void Rcc::drive_lines() {
  core_line_ = ClockLine{true, clocks_.hclk};
  i2c1_line_ = ClockLine{i2c1_clock(), clocks_.pclk1};
  usart1_line_ = ClockLine{usart1_clock(), clocks_.pclk2};
  for (unsigned port = 0; port < gpio_lines_.size(); ++port) {
    gpio_lines_[port] = ClockLine{gpio_clock(port), clocks_.hclk};
  }
  constexpr double kMhz = 1e6;
  const auto on = [](const ClockLine &line) {
    return line.enabled ? static_cast<double>(line.hz) / kMhz : 0.0;
  };
  SupplyClocks now;
  now.hclk_mhz = static_cast<double>(clocks_.hclk) / kMhz;
  const auto set = [&now](SupplyPeripheral p, double mhz) {
    now.peripheral_mhz[static_cast<unsigned>(p)] = mhz;
  };
  // The ports A to E and H, in their order in both lists.
  constexpr std::array<unsigned, 6> kPorts = {0, 1, 2, 3, 4, 7};
  // kPorts maps the estimate's slots to port numbers, which have a gap between E and H: slot 5,
  // gpioh, reads port 7. Its order must match the GPIO entries at the head of SupplyPeripheral.
  for (unsigned i = 0; i < kPorts.size(); ++i) {
    now.peripheral_mhz[static_cast<unsigned>(SupplyPeripheral::gpioa) + i] =
        on(gpio_lines_[kPorts[i]]);
  }
  set(SupplyPeripheral::i2c1, on(i2c1_line_));
  set(SupplyPeripheral::usart1, on(usart1_line_));
  set(SupplyPeripheral::pwr, on(ClockLine{pwr_clock(), clocks_.pclk1}));
  supply_clocks_.change(ctx_.now, now);
}

// Goes by PLLSRC alone, whether or not that oscillator is running; the 16 MHz is the HSI.
uint64_t Rcc::pll_input() const {
  return (pllcfgr_ & RCC_PLLCFGR_PLLSRC) != 0 ? hse_hz_ : 16'000'000ULL;
}

// P is stored as 0 to 3 for 2, 4, 6 and 8. The reset value 0x24003010 has M 16, N 192 and P 2 on
// the HSI: 16 MHz * 192 / 16 / 2 = 96 MHz. The 64-bit input keeps the product from overflowing.
uint64_t Rcc::pll_output() const {
  const uint32_t m = pllcfgr_ & 0x3FU;
  const uint32_t n = (pllcfgr_ >> 6) & 0x1FFU;
  const uint32_t p = 2U * (((pllcfgr_ >> 16) & 0x3U) + 1U);
  if (m == 0) {
    return 0;  // no division to model; check_pll() names the setting
  }
  return pll_input() * n / m / p;
}

// The first of PLLCFGR's settings outside the chip's operating range, or "" when all are in.
std::string Rcc::check_pll() const {
  const uint32_t m = pllcfgr_ & 0x3FU;
  const uint32_t n = (pllcfgr_ >> 6) & 0x1FFU;
  const uint32_t p = 2U * (((pllcfgr_ >> 16) & 0x3U) + 1U);
  // M is tested first because the division by it below needs it to be nonzero.
  if (m < kPllmMin || m > kPllmMax) {
    return "PLLM " + std::to_string(m) + " outside 2..63";
  }
  if (n < kPllnMin || n > kPllnMax) {
    return "PLLN " + std::to_string(n) + " outside 50..432";
  }
  // The ranges are inclusive. PLLCFGR's reset value gives 1 MHz in and a VCO of 192 MHz, both just
  // within the STM32F401's limits, but its 96 MHz output is above 84 MHz and is what gets
  // reported. On the STM32F411 the same value passes.
  const uint64_t in = pll_input() / m;
  const uint64_t vco = in * n;
  const std::string settings = " (PLLM " + std::to_string(m) + ", PLLN " + std::to_string(n) +
                               ", PLLP " + std::to_string(p) + ")";
  if (in < kVcoInMin || in > kVcoInMax) {
    return "PLL input " + mhz(in) + " outside the 1..2 MHz of the VCO" + settings;
  }
  if (vco < die_.vco_out_min || vco > kVcoOutMax) {
    return "PLL VCO " + mhz(vco) + " outside the " + whole_mhz(die_.vco_out_min) +
           "..432 MHz of the " + die_.family + settings;
  }
  const uint32_t q = (pllcfgr_ >> 24) & 0xFU;
  if (q < kPllqMin || q > kPllqMax) {
    return "PLLQ " + std::to_string(q) + " outside 2..15" + settings;
  }
  if (vco / p > die_.max_sysclk) {
    return "PLL output " + mhz(vco / p) + " exceeds the " + whole_mhz(die_.max_sysclk) +
           " MHz of the " + die_.family + settings;
  }
  return "";
}

// PWR_CR VOS[15:14]: 01 scale 3 (HCLK up to 60 MHz on the STM32F401, 64 MHz on the STM32F411),
// 10 scale 2 (up to 84 MHz, the reset value); 00 is reserved and selects scale 3. 11 is scale 1
// (up to 100 MHz) on the STM32F411; the STM32F401 has no scale 1, and there 11 is reserved and
// selects scale 2. The setting takes effect only while the PLL runs; with the PLL off the
// regulator is in scale 3.
unsigned Rcc::vos_scale() const {
  if ((cr_ & RCC_CR_PLLRDY) == 0 || (pwr_cr_ & (1U << 15)) == 0) {
    return 3;
  }
  // With VOS 11 the zero in scale_max[0] steers the STM32F401 to scale 2, so check_limits() never
  // takes that zero as a ceiling.
  return (pwr_cr_ & (1U << 14)) != 0 && die_.scale_max[0] != 0 ? 1U : 2U;
}

// Works from the source in use, not the SW field. With a 25 MHz HSE, M 25, N 336 and P 4 the PLL
// gives 84 MHz; an undivided AHB keeps HCLK at 84 MHz and PPRE1 = 4 halves it to a PCLK1 of 42
// MHz.
void Rcc::update_clocks() {
  const ClockTree before = clocks_;
  uint64_t sys = 16'000'000;
  if (clocks_.sws == 1) {
    sys = hse_hz_;
  }
  if (clocks_.sws == 2) {
    sys = pll_output();
  }
  clocks_.sysclk = sys;
  clocks_.hclk = sys / ahb_divider((cfgr_ >> 4) & 0xFU);
  clocks_.pclk1 = clocks_.hclk / apb_divider((cfgr_ >> 10) & 0x7U);
  clocks_.pclk2 = clocks_.hclk / apb_divider((cfgr_ >> 13) & 0x7U);
  // The lines come before the callback, so a listener that reads them sees the new frequencies
  // while its argument holds the old tree. SYSCLK alone changing, with the bus clocks equal, does
  // not call it.
  drive_lines();
  if (before.hclk != clocks_.hclk || before.pclk1 != clocks_.pclk1 ||
      before.pclk2 != clocks_.pclk2) {
    if (on_clock_change) {
      on_clock_change(before);
    }
  }
  check_limits();
}

// Reports only the first limit broken, from the source outwards, so that one bad PLL setting
// doesn't also raise the faults that follow from it. It is called again whenever clocks, wait
// states or PWR_CR are written, since each of them can break or mend a limit.
void Rcc::check_limits() {
  // PLL settings matter here only while the PLL clocks the system; write_rcc() checks them
  // separately when the PLL is started.
  if (clocks_.sws == 2) {
    const std::string pll = check_pll();
    if (!pll.empty()) {
      ctx_.fault(FaultKind::clock_config, kRccBase, pll, true);
      return;
    }
  }
  if (clocks_.sysclk > die_.max_sysclk) {
    ctx_.fault(FaultKind::clock_config, kRccBase,
               "SYSCLK " + mhz(clocks_.sysclk) + " exceeds the " + whole_mhz(die_.max_sysclk) +
                   " MHz of the " + die_.family,
               true);
    return;
  }
  if (clocks_.pclk1 > die_.max_pclk1) {
    ctx_.fault(FaultKind::clock_config, kRccBase,
               "PCLK1 " + mhz(clocks_.pclk1) + " exceeds the " + whole_mhz(die_.max_pclk1) +
                   " MHz of APB1 (PPRE1 /" + std::to_string(apb_divider((cfgr_ >> 10) & 0x7U)) +
                   ")",
               true);
    return;
  }
  // PCLK2 needs no check of its own: its limit is SYSCLK's, checked above.
  const unsigned latency = acr_ & FLASH_ACR_LATENCY;
  const unsigned needed = required_latency(die_, clocks_.hclk);
  if (latency < needed) {
    ctx_.fault(FaultKind::clock_config, kFlashBase,
               "flash latency " + std::to_string(latency) + " wait states at HCLK " +
                   mhz(clocks_.hclk) + " (needs " + std::to_string(needed) + ")",
               true);
    return;
  }
  const unsigned scale = vos_scale();
  // Scales count from 1 and the array from 0. The test is confined to the PLL as source, because
  // vos_scale() answers 3 whenever the PLL is not ready, whatever VOS says.
  const uint64_t scale_max = die_.scale_max[scale - 1];
  if (clocks_.sws == 2 && clocks_.hclk > scale_max) {
    ctx_.fault(FaultKind::clock_config, kPwrBase,
               "HCLK " + mhz(clocks_.hclk) + " above the " + mhz(scale_max) +
                   " of regulator scale " + std::to_string(scale),
               true);
  }
}

// May be called at any time: a start is scheduled only for a source that is on, not ready and not
// already scheduled, so a repeated call doesn't push a pending time back.
void Rcc::schedule_ready() {
  const Time now = ctx_.now;
  // With HSEBYP the oscillator is not driven and expects an external clock on OSC_IN: a crystal
  // there never starts.
  if ((cr_ & RCC_CR_HSEON) != 0 && (cr_ & RCC_CR_HSERDY) == 0 && hse_ready_at_ == kNever &&
      !hse_dead && (cr_ & RCC_CR_HSEBYP) == 0) {
    hse_ready_at_ = now + hse_startup;
  }
  if ((cr_ & RCC_CR_HSION) != 0 && (cr_ & RCC_CR_HSIRDY) == 0 && hsi_ready_at_ == kNever) {
    hsi_ready_at_ = now + kHsiStartup;
  }
  if ((cr_ & RCC_CR_PLLON) != 0 && (cr_ & RCC_CR_PLLRDY) == 0 && pll_ready_at_ == kNever) {
    const bool from_hse = (pllcfgr_ & RCC_PLLCFGR_PLLSRC) != 0;
    // A PLL whose source isn't ready gets no lock time yet. advance() calls this again once the
    // source is up, so the lock delay counts from that moment.
    const uint32_t src_ready = from_hse ? RCC_CR_HSERDY : RCC_CR_HSIRDY;
    // It locks whatever the settings: out-of-range ones are reported when SYSCLK uses them.
    if ((cr_ & src_ready) != 0) {
      pll_ready_at_ = now + kPllLock;
    }
  }
  // Set even if nothing was scheduled, since write_rcc() may just have cancelled a pending start.
  ctx_.events_dirty = true;
}

// The earliest of the three pending times. kNever compares later than real times, so it is the
// result when nothing is pending.
Time Rcc::next_event() const {
  Time t = hse_ready_at_;
  if (hsi_ready_at_ < t) {
    t = hsi_ready_at_;
  }
  if (pll_ready_at_ < t) {
    t = pll_ready_at_;
  }
  return t;
}

// Does nothing until a ready time has come. Several may be due in one call, and all their flags
// are set before anything acts on them.
void Rcc::advance() {
  const Time now = ctx_.now;
  bool any = false;
  if (hse_ready_at_ <= now) {
    hse_ready_at_ = kNever;
    cr_ |= RCC_CR_HSERDY;
    any = true;
  }
  if (hsi_ready_at_ <= now) {
    hsi_ready_at_ = kNever;
    cr_ |= RCC_CR_HSIRDY;
    any = true;
  }
  if (pll_ready_at_ <= now) {
    pll_ready_at_ = kNever;
    cr_ |= RCC_CR_PLLRDY;
    // The regulator's ready flag follows the PLL, as the VOS setting takes effect only while it
    // runs; stopping the PLL clears it again.
    pwr_csr_ |= PWR_CSR_VOSRDY;
    any = true;
  }
  if (!any) {
    return;
  }
  ctx_.changed();
  schedule_ready();  // a PLL waiting for its source may lock now
  // A switch to a source that was not ready completes when it becomes ready.
  const uint32_t ready[3] = {RCC_CR_HSIRDY, RCC_CR_HSERDY, RCC_CR_PLLRDY};
  // The bound keeps SW = 3, which is no source, from indexing past the array. When the switch
  // already happened the two values are equal and the clocks aren't recomputed.
  if (sw_pending_ != clocks_.sws && sw_pending_ < 3 && (cr_ & ready[sw_pending_]) != 0) {
    clocks_.sws = sw_pending_;
    update_clocks();
  }
}

uint32_t Rcc::read_rcc(uint32_t offset) {
  switch (offset) {
    case 0x00:
      return cr_;
    case 0x04:
      return pllcfgr_;
    case 0x08:
      // SWS comes from the source in use, so firmware polling it sees the switch when it really
      // happens. After SW = 2 is written while running on the HSI, CFGR's low bits read 0x2 until
      // the PLL locks and 0xA from then on.
      return (cfgr_ & ~RCC_CFGR_SWS) | (static_cast<uint32_t>(clocks_.sws) << 2);
    case 0x0C:
      return cir_;
    case 0x10:
      return ahb1rstr_;
    case 0x14:
      return ahb2rstr_;
    case 0x20:
      return apb1rstr_;
    case 0x24:
      return apb2rstr_;
    case 0x30:
      return ahb1enr_;
    case 0x34:
      return ahb2enr_;
    case 0x40:
      return apb1enr_;
    case 0x44:
      return apb2enr_;
    case 0x50:
      return ahb1lpenr_;
    case 0x54:
      return ahb2lpenr_;
    case 0x60:
      return apb1lpenr_;
    case 0x64:
      return apb2lpenr_;
    case 0x70:
      return bdcr_;
    case 0x74:
      return csr_;
    case 0x80:
      return sscgr_;
    case 0x84:
      return plli2scfgr_;
    case 0x8C:
      return dckcfgr_;
    default:
      ctx_.fault(FaultKind::unmodelled_register, kRccBase + offset, "RCC register read", true);
      return 0;
  }
}

void Rcc::write_rcc(uint32_t offset, uint32_t value) {
  ctx_.changed();
  switch (offset) {
    case 0x00: {
      // The ready flags carry over from the old value; the steps below first put back what may not
      // be stopped, then clear the flags of whatever did stop.
      uint32_t next = (cr_ & ~RCC_CR_WRITABLE) | (value & RCC_CR_WRITABLE);
      // An oscillator that clocks the system, or feeds a running PLL, cannot be stopped.
      const bool pll_on_hse = (pllcfgr_ & RCC_PLLCFGR_PLLSRC) != 0 && (cr_ & RCC_CR_PLLON) != 0;
      // ORing in the old bit keeps a running oscillator on but never starts one that was off. If 0
      // is written while the system runs from a PLL fed by the HSE, HSEON and PLLON survive and
      // HSION is cleared.
      if (clocks_.sws == 1 || pll_on_hse) {
        next |= cr_ & RCC_CR_HSEON;
      }
      if (clocks_.sws == 0 || (!pll_on_hse && (cr_ & RCC_CR_PLLON) != 0)) {
        next |= cr_ & RCC_CR_HSION;
      }
      if (clocks_.sws == 2) {
        next |= cr_ & RCC_CR_PLLON;
      }
      // Turning a source off also cancels its pending start; otherwise it would become ready while
      // off. Turning it on again then takes the full startup time.
      if ((next & RCC_CR_HSEON) == 0) {
        next &= ~RCC_CR_HSERDY;
        hse_ready_at_ = kNever;
      }
      if ((next & RCC_CR_HSION) == 0) {
        next &= ~RCC_CR_HSIRDY;
        hsi_ready_at_ = kNever;
      }
      if ((next & RCC_CR_PLLON) == 0) {
        next &= ~RCC_CR_PLLRDY;
        pll_ready_at_ = kNever;
        pwr_csr_ &= ~PWR_CSR_VOSRDY;
      }
      // Only the change from off to on counts as a start, so later CR writes with PLLON still set
      // don't repeat these messages.
      if ((next & RCC_CR_PLLON) != 0 && (cr_ & RCC_CR_PLLON) == 0) {
        if ((pllcfgr_ & RCC_PLLCFGR_PLLSRC) != 0 && (cr_ & RCC_CR_HSERDY) == 0) {
          ctx_.warn("PLLON set before HSERDY: the PLL is started on a crystal not yet running");
        }
        // The PLL locks whatever its settings, but out-of-range ones are not a valid start.
        const std::string pll = check_pll();
        if (!pll.empty()) {
          ctx_.fault(FaultKind::clock_config, kRccBase, "PLL started with " + pll, true);
        }
      }
      // Stored before scheduling, because schedule_ready() looks at cr_ to see what has just been
      // turned on.
      cr_ = next;
      schedule_ready();
      return;
    }
    case 0x04:
      if ((cr_ & RCC_CR_PLLON) != 0) {
        ctx_.warn("RCC_PLLCFGR written while the PLL runs: ignored, as on the chip");
        return;
      }
      // The mask keeps exactly the fields used here: M in bits 0 to 5, N in 6 to 14, P in 16 and
      // 17, PLLSRC in 22 and Q in 24 to 27.
      pllcfgr_ = value & 0x0F437FFFU;
      return;
    case 0x08: {
      // SWS is read-only, so written bits are dropped; read_rcc() fills the field in.
      cfgr_ = value & ~RCC_CFGR_SWS;
      sw_pending_ = static_cast<uint8_t>(value & RCC_CFGR_SW);
      // The fourth entry covers SW = 3, which the two-bit field can hold; the source in use then
      // stays as it was.
      const uint32_t ready[4] = {RCC_CR_HSIRDY, RCC_CR_HSERDY, RCC_CR_PLLRDY, 0};
      if (sw_pending_ == 3) {
        ctx_.warn("RCC_CFGR SW = 3 is not a clock source");
      } else if ((cr_ & ready[sw_pending_]) != 0) {
        clocks_.sws = sw_pending_;
      }
      // Needed even without a switch, as the same write may have changed the prescalers.
      update_clocks();
      return;
    }
    case 0x0C:
      cir_ = value & 0x00003F00U;
      return;
    case 0x10:
      ahb1rstr_ = value;
      // The number passed is the bus as ResetBus counts it, 0 for AHB1, and the value may hold
      // several reset bits at once. Each nonzero write calls it, even if the bits were already
      // set; writing 0 to end the reset only stores the value.
      if (value != 0 && on_peripheral_reset) {
        on_peripheral_reset(0, value);
      }
      return;
    case 0x14:
      ahb2rstr_ = value;
      return;
    case 0x20:
      apb1rstr_ = value;
      if (value != 0 && on_peripheral_reset) {
        on_peripheral_reset(1, value);
      }
      return;
    case 0x24:
      apb2rstr_ = value;
      if (value != 0 && on_peripheral_reset) {
        on_peripheral_reset(2, value);
      }
      return;
    case 0x30:
      // The enable bits take effect through the lines, so these must be driven again at once for
      // the blocks to see their clock.
      ahb1enr_ = value;
      drive_lines();
      return;
    case 0x34:
      ahb2enr_ = value;
      return;
    case 0x40:
      apb1enr_ = value;
      drive_lines();
      return;
    case 0x44:
      apb2enr_ = value;
      drive_lines();
      return;
    case 0x50:
      // The low-power enables are kept for reading back; no clock line here depends on them.
      ahb1lpenr_ = value;
      return;
    case 0x54:
      ahb2lpenr_ = value;
      return;
    case 0x60:
      apb1lpenr_ = value;
      return;
    case 0x64:
      apb2lpenr_ = value;
      return;
    case 0x70:
      bdcr_ = value;
      return;
    case 0x74:
      csr_ = (csr_ & 0xFE000000U) | (value & 0x1U);
      return;
    case 0x80:
      sscgr_ = value;
      return;
    case 0x84:
      plli2scfgr_ = value;
      return;
    case 0x8C:
      dckcfgr_ = value;
      return;
    default:
      ctx_.fault(FaultKind::unmodelled_register, kRccBase + offset, "RCC register write", true);
  }
}

uint32_t Rcc::read_pwr(uint32_t offset) {
  // With its clock off the block reads as 0 at every offset, so an unknown offset raises no fault
  // then either.
  if (!pwr_clock()) {
    return 0;
  }
  if (offset == 0x00) {
    return pwr_cr_;
  }
  if (offset == 0x04) {
    return pwr_csr_;
  }
  ctx_.fault(FaultKind::unmodelled_register, kPwrBase + offset, "PWR register read", true);
  return 0;
}

void Rcc::write_pwr(uint32_t offset, uint32_t value) {
  if (!pwr_clock()) {
    ctx_.warn("write to PWR while its clock is off: ignored, as on the chip");
    return;
  }
  ctx_.changed();
  if (offset == 0x00) {
    // The XOR picks out changed VOS bits, and only those are put back; the rest of the write goes
    // through. With the PLL on and PWR_CR at 0x8000, writing 0xC100 stores 0x8100.
    if ((cr_ & RCC_CR_PLLON) != 0 && ((value ^ pwr_cr_) & PWR_CR_VOS) != 0) {
      ctx_.warn("PWR_CR VOS changed while the PLL runs: ignored, as on the chip");
      value = (value & ~PWR_CR_VOS) | (pwr_cr_ & PWR_CR_VOS);
    }
    pwr_cr_ = value & 0x0000CF7FU;
    check_limits();
    return;
  }
  if (offset == 0x04) {
    // Firmware can change bits 8 and 9 only; VOSRDY belongs to the PLL's start and stop.
    pwr_csr_ = (pwr_csr_ & ~0x0300U) | (value & 0x0300U);
    return;
  }
  ctx_.fault(FaultKind::unmodelled_register, kPwrBase + offset, "PWR register write", true);
}

uint32_t Rcc::read_flash(uint32_t offset) {
  switch (offset) {
    case 0x00:
      return acr_;
    case 0x0C:
      return 0;  // SR: no operation in progress
    case 0x10:
      // Writes to CR and OPTCR are refused, so constants are enough.
      return FLASH_CR_RESET;
    case 0x14:
      return FLASH_OPTCR_RESET;
    default:
      ctx_.fault(FaultKind::unmodelled_register, kFlashBase + offset, "FLASH register read", true);
      return 0;
  }
}

void Rcc::write_flash(uint32_t offset, uint32_t value) {
  if (offset != 0x00) {
    ctx_.fault(FaultKind::unmodelled_register, kFlashBase + offset,
               "FLASH programming is not modelled", true);
    return;
  }
  ctx_.changed();
  constexpr uint32_t kKept = FLASH_ACR_LATENCY | FLASH_ACR_PRFTEN | FLASH_ACR_ICEN | FLASH_ACR_DCEN;
  if ((value & FLASH_ACR_ICRST) != 0 && (value & FLASH_ACR_ICEN) != 0) {
    ctx_.warn("FLASH_ACR ICRST set with the instruction cache enabled (has no effect)");
  }
  if ((value & FLASH_ACR_DCRST) != 0 && (value & FLASH_ACR_DCEN) != 0) {
    ctx_.warn("FLASH_ACR DCRST set with the data cache enabled (has no effect)");
  }
  // The cache reset bits are not stored and so read back as 0. The limits are checked after the
  // store, so lowering the latency too early is caught at once: 1 wait state at 84 MHz on the
  // STM32F401, where 2 are needed, is a fault.
  acr_ = value & kKept;
  check_limits();
}

// Reports the clocks as last computed, with the source in use and not the one asked for.
std::string Rcc::describe() const {
  static const char *const kSrc[3] = {"HSI", "HSE", "PLL"};
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "SYSCLK %s (%s), HCLK %s, PCLK1 %s, PCLK2 %s; flash latency %u%s%s%s; VOS "
                "scale %u",
                mhz(clocks_.sysclk).c_str(), kSrc[clocks_.sws % 3], mhz(clocks_.hclk).c_str(),
                mhz(clocks_.pclk1).c_str(), mhz(clocks_.pclk2).c_str(), acr_ & FLASH_ACR_LATENCY,
                (acr_ & FLASH_ACR_PRFTEN) != 0 ? ", prefetch" : "",
                (acr_ & FLASH_ACR_ICEN) != 0 ? ", I-cache" : "",
                (acr_ & FLASH_ACR_DCEN) != 0 ? ", D-cache" : "", vos_scale());
  return buf;
}

}  // namespace emu
