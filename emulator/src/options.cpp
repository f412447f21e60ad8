// What the command-line options turn into: the sensor model's fault rules, and the list of
// injected faults the summary shows. A new injected fault is added here.
#include "bmp280_model.h"
#include "board.h"

namespace emu {

// Translates the injected bus faults of the options into rules for the sensor model, and
// separately into the text that names them. Both functions walk opt.bus_faults in order and only
// read the options. A new BusFault kind needs a case in the switch and a name in the table.
void add_sensor_faults(sim::Bmp280Model &sensor, const Options &opt) {
  for (const BusFault &f : opt.bus_faults) {
    sim::FaultRule rule;
    rule.hold_ms = f.hold_ms;
    switch (f.kind) {
      case BusFault::Kind::absent:
        rule.kind = sim::Fault::nack_address;
        rule.from_transaction = 1;
        // absent:3 becomes a rule from transaction 1 with count 3, while nack:3 starts at
        // transaction 3 and keeps the rule's default count.
        rule.count = f.transaction;
        break;
      case BusFault::Kind::nack:
        rule.kind = sim::Fault::nack_address;
        rule.from_transaction = f.transaction;
        break;
      case BusFault::Kind::stretch:
        rule.kind = sim::Fault::stretch_clock;
        rule.from_transaction = f.transaction;
        break;
      case BusFault::Kind::busy:
        rule.kind = sim::Fault::hold_bus;
        rule.from_transaction = f.transaction;
        break;
    }
    if (rule.count > 0) {
      sensor.add_fault(rule);
    }
  }
}

std::string describe_injected(const Options &opt) {
  std::string injected;
  for (const BusFault &f : opt.bus_faults) {
    // Indexed by the enum's numeric value, so the names must stay in the order of BusFault::Kind.
    static const char *const kKinds[] = {"absent", "nack", "stretch", "busy"};
    injected += std::string(injected.empty() ? "" : ", ") + kKinds[static_cast<int>(f.kind)] + ":" +
                std::to_string(f.transaction);
    if (f.kind == BusFault::Kind::stretch || f.kind == BusFault::Kind::busy) {
      injected += ":" + std::to_string(f.hold_ms);
    }
  }
  if (opt.hse_dead) {
    injected += std::string(injected.empty() ? "" : ", ") + "hse-dead";
  }
  if (opt.usart_stuck) {
    injected += std::string(injected.empty() ? "" : ", ") + "usart-stuck";
  }
  return injected;
}

}  // namespace emu
