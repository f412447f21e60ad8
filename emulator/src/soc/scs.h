// The Cortex-M4 system control space, 0xE000E000-0xE000EFFF: SysTick, NVIC and SCB as far as a
// bare-metal image uses them, with the exceptions they make pending.
#ifndef EMULATOR_SCS_H
#define EMULATOR_SCS_H

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "context.h"
#include "core/mmio_bus.h"
#include "peripheral.h"
#include "soc/lines.h"
#include "regs/scs.h"

namespace emu {

// The MCU debug component at 0xE0042000: its ID code and the debug settings for the low-power
// modes and for halted peripherals, which a debug image writes and the models keep.
class Dbgmcu final : public Peripheral {
 public:
  static constexpr uint32_t kBase = 0xE0042000U;
  static constexpr uint32_t kSize = 0x1000U;
  explicit Dbgmcu(Context &ctx) : Peripheral("DBGMCU", kBase, kSize), ctx_(ctx) {}
  uint32_t read(uint32_t offset, unsigned width) override;
  void write(uint32_t offset, unsigned width, uint32_t value) override;
  void summary(std::vector<std::string> &lines) const override;

 private:
  Context &ctx_;
  uint32_t cr_ = 0, apb1_fz_ = 0, apb2_fz_ = 0;
};

class Scs final : public Peripheral, public SystemControl {
 public:
  static constexpr uint32_t kBase = 0xE000E000U;
  static constexpr uint32_t kSize = 0x1000U;

  // `core_clock`: HCLK, which SysTick counts (or HCLK / 8).
  Scs(Context &ctx, const ClockLine &core_clock)
      : Peripheral("SCS", kBase, kSize), ctx_(ctx), core_clock_(core_clock) {
    reset();
  }
  void reset() override;

  uint32_t read(uint32_t offset);
  void write(uint32_t offset, uint32_t value);
  uint32_t read(uint32_t offset, unsigned /*width*/) override { return read(offset); }
  void write(uint32_t offset, unsigned /*width*/, uint32_t value) override { write(offset, value); }
  // The priority registers are byte arrays: byte stores are how they are meant to be written.
  bool narrow_store_ok(uint32_t offset) const override;
  uint32_t narrow_store_base(uint32_t offset) override { return read(offset); }
  void summary(std::vector<std::string> &lines) const override { lines.push_back(describe()); }

  bool keeps_time() const override { return true; }
  Time next_event() const override;
  void advance() override;
  // HCLK changed: the counter keeps its value and counts on at the new rate.
  void rebase(uint64_t old_hclk);

  // Highest-priority pending exception (0 if none) and its priority.
  unsigned pending(uint32_t *priority) const override;
  void set_pending(unsigned exc) { pending_ |= 1U << exc; }
  uint32_t priority(unsigned exc) const;
  uint32_t prigroup() const override {
    return (aircr_ & regs::scs::AIRCR_PRIGROUP) >> regs::scs::AIRCR_PRIGROUP_SHIFT;
  }
  uint32_t vtor() const override { return vtor_; }
  uint32_t cpacr() const { return cpacr_; }
  bool fpu_enabled() const {
    return (cpacr_ & regs::scs::CPACR_CP10_CP11) == regs::scs::CPACR_CP10_CP11;
  }
  bool fpu_fields_differ() const override {
    return ((cpacr_ >> regs::scs::CPACR_CP10_SHIFT) & 0x3U) !=
           ((cpacr_ >> (regs::scs::CPACR_CP10_SHIFT + 2U)) & 0x3U);
  }
  uint32_t systick_ctrl() const { return ctrl_; }
  bool tick_interrupts() const override {
    constexpr uint32_t kTicking = regs::scs::SYST_CSR_ENABLE | regs::scs::SYST_CSR_TICKINT;
    return (ctrl_ & kTicking) == kTicking;
  }
  uint32_t systick_load() const { return load_; }
  Time tick_period() const override;
  void advance_ticks(uint64_t n) override;
  Time next_tick() const override { return next_event(); }
  uint64_t systick_clock() const;
  double systick_period_ms() const;
  std::string describe() const;
  uint64_t ticks() const { return ticks_; }

  std::function<uint32_t()> active_exception;  // IPSR of the core
  bool reset_requested = false;

 private:
  // The ARMv7-M architecture makes CP10 and CP11 settings that differ UNPREDICTABLE, and 0b10 is
  // reserved: only 0b01 (privileged) or 0b11 (full) in both fields grants access.
  void set_cpacr(uint32_t value) {
    cpacr_ = value;
    const uint32_t cp10 = (cpacr_ >> regs::scs::CPACR_CP10_SHIFT) & 0x3U;
    const uint32_t cp11 = (cpacr_ >> (regs::scs::CPACR_CP10_SHIFT + 2U)) & 0x3U;
    fpu_access_ = cp10 == cp11 && (cp10 & 1U) != 0;
  }
  uint32_t current_value() const;
  void arm(uint32_t value);
  void check_tick();
  bool nvic_lines_enabled() const;

  Context &ctx_;
  const ClockLine &core_clock_;
  uint32_t ctrl_ = 0, load_ = 0, actlr_ = 0;
  uint32_t vtor_ = 0, aircr_ = 0, scr_ = 0, ccr_ = 0, shcsr_ = 0;
  uint32_t cfsr_ = 0, hfsr_ = 0, dfsr_ = 0, mmfar_ = 0, bfar_ = 0, afsr_ = 0;
  uint32_t cpacr_ = 0, fpccr_ = 0, fpcar_ = 0, fpdscr_ = 0;
  std::array<uint32_t, 3> shpr_{};
  std::array<uint32_t, 8> iser_{}, ispr_{}, iabr_{};
  std::array<uint8_t, 240> ipr_{};
  // The counter: it held `anchor_value_` at `anchor_`, and next reaches zero at `next_fire_`.
  Time anchor_ = 0;
  uint32_t anchor_value_ = 0;
  Time next_fire_ = kNever;
  Time quanta_per_tick_ = kNever;
  uint64_t ticks_ = 0;
  unsigned steady_fires_ = 0;  // ticks since SysTick or HCLK last changed
};

}  // namespace emu

#endif  // EMULATOR_SCS_H
