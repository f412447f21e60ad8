/*
 * Turns clock rates and the shares of run and sleep time into a supply current and a line of text.
 * ClockIntegral sums each clock over time, and its mean has the form the estimate takes. All
 * per-peripheral arrays share one index order, names included.
 */
#include "soc/supply.h"

#include <algorithm>
#include <cstdio>

namespace emu {

SupplyEstimate estimate_supply_ua(const SupplyFigures &figures, const SupplyClocks &clocks,
                                  double ran, double asleep) {
  double peripherals = 0;
  for (unsigned i = 0; i < kSupplyPeripherals; ++i) {
    peripherals += figures.peripheral_ua_per_mhz[i] * clocks.peripheral_mhz[i];
  }
  SupplyEstimate e;
  e.run_ua = clocks.hclk_mhz * figures.run_ua_per_mhz + peripherals;
  e.sleep_ua = clocks.hclk_mhz * figures.sleep_ua_per_mhz + peripherals;
  // With 1200 uA running, 600 uA asleep and shares of 0.25 and 0.75, this gives 300 + 450 = 750
  // uA.
  e.average_ua = ran * e.run_ua + asleep * e.sleep_ua;
  return e;
}

std::string describe_supply(const SupplyFigures &figures, const SupplyClocks &clocks, double ran,
                            double asleep) {
  const SupplyEstimate e = estimate_supply_ua(figures, clocks, ran, asleep);
  std::string names;
  for (unsigned i = 0; i < kSupplyPeripherals; ++i) {
    if (clocks.peripheral_mhz[i] > 0) {
      names += (names.empty() ? "" : ", ") + std::string(kSupplyPeripheralNames[i]);
    }
  }
  char buf[384];
  std::snprintf(buf, sizeof buf,
                "supply: about %.2f mA on average (estimate: run %.2f mA, sleep %.2f mA at a mean "
                "HCLK of %.3g MHz with %s clocked; typical figures of %s, see README)",
                e.average_ua / 1000.0, e.run_ua / 1000.0, e.sleep_ua / 1000.0, clocks.hclk_mhz,
                names.empty() ? "no peripheral" : names.c_str(), figures.datasheet);
  return buf;
}

void ClockIntegral::change(Time now, const SupplyClocks &clocks) {
  // The outgoing clocks are charged before they are replaced. A `now` at or before since_ adds
  // nothing, and since_ never moves back.
  const double lasted = static_cast<double>(now > since_ ? now - since_ : 0);
  sum_.hclk_mhz += current_.hclk_mhz * lasted;
  for (unsigned i = 0; i < kSupplyPeripherals; ++i) {
    sum_.peripheral_mhz[i] += current_.peripheral_mhz[i] * lasted;
  }
  current_ = clocks;
  since_ = std::max(since_, now);
}

SupplyClocks ClockIntegral::mean(Time now) const {
  if (now == 0) {
    return current_;
  }
  // A copy is closed at `now`, so asking for the mean leaves the running sums alone. 16 MHz for 1
  // quantum, then 84 MHz for 3, gives 268 / 4 = 67 MHz.
  ClockIntegral upto = *this;
  upto.change(now, current_);
  const double total = static_cast<double>(std::max(now, since_));
  SupplyClocks m;
  m.hclk_mhz = upto.sum_.hclk_mhz / total;
  for (unsigned i = 0; i < kSupplyPeripherals; ++i) {
    m.peripheral_mhz[i] = upto.sum_.peripheral_mhz[i] / total;
  }
  return m;
}

}  // namespace emu
