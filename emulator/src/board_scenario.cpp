// A scenario on the emulated board.
#include "board_scenario.h"

namespace emu {

Options board_options(const scenario::Scenario &s, const scenario::RunOptions &run) {
  Options opt;
  opt.chip = s.chip;
  opt.address = s.address7;
  opt.hse_dead = s.hse_dead;
  opt.usart_stuck = s.usart_stuck;
  opt.hse_startup = static_cast<Time>(s.hse_startup_ms * static_cast<double>(kQuantaPerMs));
  opt.realtime = run.realtime;
  opt.prepare_sensor = [s](sim::Bmp280Model &model) { scenario::apply_to_model(s, model); };
  opt.sensor_rules = scenario::fault_rules(s);
  for (const scenario::SensorFault &f : s.sensor_faults) {
    if (f.kind == scenario::SensorFault::Kind::berr) {
      opt.wire_faults.push_back({I2c::WireFault::bus_error, f.k});
    } else if (f.kind == scenario::SensorFault::Kind::arlo) {
      opt.wire_faults.push_back({I2c::WireFault::arbitration_lost, f.k});
    }
  }
  opt.injected = s.describe_faults();
  return opt;
}

}  // namespace emu
