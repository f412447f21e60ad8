// A scenario on the emulated board.
#include "board_scenario.h"

namespace emu {

// Options not assigned here, such as the board description and its pins, keep their defaults.
Options board_options(const scenario::Scenario &from, const scenario::RunOptions &run) {
  const scenario::Setup s = scenario::setup(from);
  Options opt;
  opt.chip = s.chip;
  opt.address = s.address7;
  opt.hse_dead = s.hse_dead;
  opt.usart_stuck = s.usart_stuck;
  // Multiplies in double, then truncates to whole quanta: 2 ms becomes 16'800'000.
  opt.hse_startup = static_cast<Time>(s.hse_startup_ms * static_cast<double>(kQuantaPerMs));
  opt.realtime = run.realtime;
  opt.sensor_values = s.values;
  opt.sensor_rules = s.rules;
  for (const scenario::WireFault &f : s.wire_faults) {
    // Any kind other than bus_error becomes arbitration_lost, so a new scenario kind needs its own
    // case here.
    opt.wire_faults.push_back({f.kind == scenario::WireFault::Kind::bus_error
                                   ? I2c::WireFault::bus_error
                                   : I2c::WireFault::arbitration_lost,
                               f.transaction});
  }
  opt.injected = from.describe_faults();
  return opt;
}

}  // namespace emu
