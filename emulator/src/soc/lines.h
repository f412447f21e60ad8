// The lines that join the chip's blocks, as the silicon joins them: RCC drives a clock line into
// each block (enabled, and the frequency of the bus it runs from); a GPIO port drives a pin line
// for each pin (its function, drive, pull and output latch). A block reads the lines it is wired
// to and never the block behind them, so the system-on-chip decides which pin or clock a block
// gets (the board's wiring).
#ifndef EMULATOR_SOC_LINES_H
#define EMULATOR_SOC_LINES_H

#include <cstdint>
#include <string>

namespace emu {

struct ClockLine {
  bool enabled = false;
  uint64_t hz = 0;
};

struct PinConfig {
  uint8_t mode = 0;   // 0 input, 1 output, 2 alternate function, 3 analog
  uint8_t otype = 0;  // 0 push-pull, 1 open drain
  uint8_t speed = 0;  // 0 low ... 3 very high
  uint8_t pull = 0;   // 0 none, 1 up, 2 down
  uint8_t af = 0;     // alternate function number
  bool odr = false;
};

// A pin of the chip by port (0 = A ... 7 = H) and number, and what it is called.
struct PinId {
  uint8_t port = 0;
  uint8_t pin = 0;
  std::string name() const {
    return std::string("P") + static_cast<char>('A' + port) + std::to_string(pin);
  }
};

// A pin as its port drives it, and the clock of that port: registers of a port without clock
// keep their values but cannot be changed.
struct PinLine {
  PinId id;
  const PinConfig *config = nullptr;
  const ClockLine *port_clock = nullptr;
  const PinConfig &get() const { return *config; }
  bool clocked() const { return port_clock->enabled; }
};

}  // namespace emu

#endif  // EMULATOR_SOC_LINES_H
