// RCC, PWR and the flash interface of the STM32F401 and F411 (part.h): oscillators with their
// start-up delays, the PLL, the bus prescalers, the clock enables and resets, regulator scaling and
// flash wait states. The clock tree is derived from what the firmware wrote, never assumed.
#ifndef EMULATOR_RCC_H
#define EMULATOR_RCC_H

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "context.h"
#include "peripheral.h"
#include "regs/rcc.h"
#include "soc/lines.h"
#include "soc/part.h"
#include "soc/supply.h"

namespace emu {

struct ClockTree {
  uint64_t sysclk = 16'000'000;
  uint64_t hclk = 16'000'000;
  uint64_t pclk1 = 16'000'000;
  uint64_t pclk2 = 16'000'000;
  uint8_t sws = 0;  // 0 HSI, 1 HSE, 2 PLL
};

// The RCC block itself; PWR and FLASH are blocks of their own on the bus (pwr(), flash()) whose
// registers this model keeps, since the clock limits depend on all three.
class Rcc final : public Peripheral {
 public:
  static constexpr uint32_t kRccBase = 0x40023800U;
  static constexpr uint32_t kPwrBase = 0x40007000U;
  static constexpr uint32_t kFlashBase = 0x40023C00U;
  static constexpr uint32_t kBlockSize = 0x400U;

  // Oscillator and PLL settling times.
  static constexpr Time kHsiStartup = 2 * kQuantaPerUs;
  static constexpr Time kHseStartup = 2 * kQuantaPerMs;  // a typical 25 MHz crystal
  static constexpr Time kPllLock = 100 * kQuantaPerUs;

  // `part`: the chip's limits; `hse_hz`: the crystal on its OSC_IN/OSC_OUT pins.
  explicit Rcc(Context &ctx, const Part &part = kDefaultPart, uint64_t hse_hz = kDefaultHse)
      : Peripheral("RCC", kRccBase, kBlockSize),
        ctx_(ctx),
        part_(part),
        die_(*part.die),
        hse_hz_(hse_hz) {
    reset();
  }
  static constexpr uint64_t kDefaultHse = 25'000'000;
  void reset() override;

  uint32_t read_rcc(uint32_t offset);
  void write_rcc(uint32_t offset, uint32_t value);
  uint32_t read_pwr(uint32_t offset);
  void write_pwr(uint32_t offset, uint32_t value);
  uint32_t read_flash(uint32_t offset);
  void write_flash(uint32_t offset, uint32_t value);

  uint32_t read(uint32_t offset, unsigned /*width*/) override { return read_rcc(offset); }
  void write(uint32_t offset, unsigned /*width*/, uint32_t value) override {
    write_rcc(offset, value);
  }
  uint32_t narrow_store_base(uint32_t offset) override { return read_rcc(offset); }
  void summary(std::vector<std::string> &lines) const override {
    lines.push_back("clocks: " + describe());
  }
  Peripheral &pwr() { return pwr_block_; }
  Peripheral &flash() { return flash_block_; }

  bool keeps_time() const override { return true; }
  Time next_event() const override;
  void advance() override;

  const ClockTree &clocks() const { return clocks_; }
  const Part &part() const { return part_; }
  uint64_t hse_hz() const { return hse_hz_; }
  // The clock lines RCC drives into the blocks (lines.h): each one's enable bit and the
  // frequency of the bus it runs from; the core's is HCLK, always running.
  const ClockLine &core_clock_line() const { return core_line_; }
  const ClockLine &i2c1_clock_line() const { return i2c1_line_; }
  const ClockLine &usart1_clock_line() const { return usart1_line_; }
  const ClockLine &gpio_clock_line(unsigned port) const { return gpio_lines_[port]; }
  bool gpio_clock(unsigned port) const { return (ahb1enr_ >> port) & 1U; }  // 0 = A ... 7 = H
  bool i2c1_clock() const { return (apb1enr_ >> regs::rcc::APB1_I2C1) & 1U; }
  bool pwr_clock() const { return (apb1enr_ >> regs::rcc::APB1_PWR) & 1U; }
  bool usart1_clock() const { return (apb2enr_ >> regs::rcc::APB2_USART1) & 1U; }
  // The core's and the counted peripherals' clocks as time-weighted means over the run so far,
  // for the supply-current estimate (supply.h).
  SupplyClocks mean_supply_clocks() const { return supply_clocks_.mean(ctx_.now); }
  uint32_t flash_acr() const { return acr_; }
  uint32_t pwr_cr() const { return pwr_cr_; }
  uint32_t pllcfgr() const { return pllcfgr_; }
  uint32_t cfgr() const { return cfgr_; }
  uint32_t ahb1enr() const { return ahb1enr_; }
  uint32_t apb1enr() const { return apb1enr_; }
  uint32_t apb2enr() const { return apb2enr_; }
  // Regulator scale in use: 1 (STM32F411 only), 2 or 3 (scale 3 whenever the PLL is off, as on
  // the chip).
  unsigned vos_scale() const;
  std::string describe() const;

  bool hse_dead = false;  // fault: the crystal never starts
  Time hse_startup = kHseStartup;

  // Called after every change of HCLK, PCLK1 or PCLK2, with the tree before the change.
  std::function<void(const ClockTree &before)> on_clock_change;
  // Called when a peripheral reset bit is set: bus 0 AHB1, 1 APB1, 2 APB2, with the bit mask.
  std::function<void(unsigned bus, uint32_t bits)> on_peripheral_reset;

 private:
  void drive_lines();
  void update_clocks();
  void check_limits();
  void schedule_ready();
  uint64_t pll_input() const;
  uint64_t pll_output() const;
  std::string check_pll() const;

  // PWR and FLASH: blocks of their own on the bus whose registers the clock model keeps.
  class Block final : public Peripheral {
   public:
    using Read = uint32_t (Rcc::*)(uint32_t);
    using Write = void (Rcc::*)(uint32_t, uint32_t);
    Block(Rcc &rcc, const char *name, uint32_t base, Read reader, Write writer)
        : Peripheral(name, base, kBlockSize), rcc_(rcc), read_(reader), write_(writer) {}
    uint32_t read(uint32_t offset, unsigned /*width*/) override { return (rcc_.*read_)(offset); }
    void write(uint32_t offset, unsigned /*width*/, uint32_t value) override {
      (rcc_.*write_)(offset, value);
    }

   private:
    Rcc &rcc_;
    Read read_;
    Write write_;
  };

  Block pwr_block_{*this, "PWR", kPwrBase, &Rcc::read_pwr, &Rcc::write_pwr};
  Block flash_block_{*this, "FLASH", kFlashBase, &Rcc::read_flash, &Rcc::write_flash};
  Context &ctx_;
  const Part &part_;
  const Die &die_;  // its limits
  uint64_t hse_hz_;
  uint32_t cr_ = 0, pllcfgr_ = 0, cfgr_ = 0, cir_ = 0;
  uint32_t ahb1rstr_ = 0, ahb2rstr_ = 0, apb1rstr_ = 0, apb2rstr_ = 0;
  uint32_t ahb1enr_ = 0, ahb2enr_ = 0, apb1enr_ = 0, apb2enr_ = 0;
  uint32_t ahb1lpenr_ = 0, ahb2lpenr_ = 0, apb1lpenr_ = 0, apb2lpenr_ = 0;
  uint32_t bdcr_ = 0, csr_ = 0, sscgr_ = 0, plli2scfgr_ = 0, dckcfgr_ = 0;
  uint32_t pwr_cr_ = 0, pwr_csr_ = 0;
  uint32_t acr_ = 0;
  Time hsi_ready_at_ = kNever, hse_ready_at_ = kNever, pll_ready_at_ = kNever;
  uint8_t sw_pending_ = 0;
  ClockTree clocks_{};
  ClockLine core_line_, i2c1_line_, usart1_line_;
  std::array<ClockLine, 8> gpio_lines_{};
  ClockIntegral supply_clocks_;  // follows every change of the lines, from time 0
};

}  // namespace emu

#endif  // EMULATOR_RCC_H
