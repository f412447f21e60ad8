// The summary's estimate of the MCU's average supply current: the part's typical figures
// (part.h) at the clocks the run had, weighted by the shares of time the core ran and slept.
// Deliberately this simple: no load on the pins, no flash, regulator or temperature effects, and a
// peripheral counts the same in sleep as in run (the LPENR bits that can stop its clock in sleep
// are left out).
#ifndef EMULATOR_SOC_SUPPLY_H
#define EMULATOR_SOC_SUPPLY_H

#include <array>
#include <string>

#include "context.h"
#include "soc/part.h"

namespace emu {

// The core's clock and each counted peripheral's: the clock of its bus while its RCC enable bit
// is set, 0 while it is clear.
struct SupplyClocks {
  double hclk_mhz = 0;
  std::array<double, kSupplyPeripherals> peripheral_mhz{};  // in SupplyPeripheral order
};

struct SupplyEstimate {
  double run_ua = 0;    // HCLK * run figure + the peripherals' sum
  double sleep_ua = 0;  // HCLK * sleep figure + the same sum
  double average_ua = 0;
};

// `ran` and `asleep`: the shares of the time the core ran and slept, together 1.
SupplyEstimate estimate_supply_ua(const SupplyFigures &figures, const SupplyClocks &clocks,
                                  double ran, double asleep);

// The summary's line, without its indent: the average, the run and sleep figures it lies between,
// the clocks they were taken at and the datasheet they come from.
std::string describe_supply(const SupplyFigures &figures, const SupplyClocks &clocks, double ran,
                            double asleep);

// The time-weighted mean of the clocks since time 0: each change adds the clocks it ends over the
// time they lasted.
class ClockIntegral {
 public:
  // The clocks are `clocks` from `now` on.
  void change(Time now, const SupplyClocks &clocks);
  // The means over [0, now]; the clocks of the moment at time 0.
  SupplyClocks mean(Time now) const;

 private:
  SupplyClocks current_{};
  SupplyClocks sum_{};  // MHz times quanta
  Time since_ = 0;
};

}  // namespace emu

#endif  // EMULATOR_SOC_SUPPLY_H
