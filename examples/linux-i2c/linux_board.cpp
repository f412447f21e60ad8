// The board of the Linux example: the host HAL, its bus on /dev/i2c-N, the handle the driver uses.
#include "linux_board.h"

#include <cstdio>
#include <string>

#include "hal_host.h"
#include "linux_i2c.h"
#include "linux_system.h"

namespace {

struct Board {
  I2C_HandleTypeDef hi2c{};
  fw_host::LinuxI2cBus *bus = nullptr;
};

Board &board() {
  static Board b;
  return b;
}

}  // namespace

extern "C" {

I2C_HandleTypeDef *linux_board_open(const char *device, char *error, size_t error_size) {
  Board &b = board();
  const example::System system = example::linux_system();
  hal_host::reset();
  hal_host::set_recording(false);
  (void)HAL_Init();
  hal_host::set_realtime(system.wall_clock);
  // Static, because b.bus still points to it after this call returns; it is constructed once, on
  // the first open.
  static fw_host::LinuxI2cBus bus(system.i2c);
  std::string why;
  // A failure leaves b.bus as it was: after a failed first open it is null, and
  // linux_board_last_error gives an empty string.
  if (!bus.open(device, why)) {
    std::snprintf(error, error_size, "%s", why.c_str());
    return nullptr;
  }
  hal_host::attach_i2c_bus(bus);
  b.bus = &bus;
  b.hi2c = I2C_HandleTypeDef{};
  b.hi2c.Instance = I2C1;
  b.hi2c.Init.ClockSpeed = 100000;
  return &b.hi2c;
}

const char *linux_board_last_error(void) {
  const Board &b = board();
  return b.bus != nullptr ? b.bus->last_error().c_str() : "";
}

void linux_board_delay_ms(uint32_t ms) {
  HAL_Delay(ms);
}

void linux_board_close(void) {
  Board &b = board();
  // A second close, or one after a failed first open, does nothing.
  if (b.bus != nullptr) {
    hal_host::reset();
    b.bus->close();
    // From here linux_board_last_error returns an empty string, so a caller must fetch the reason
    // before closing.
    b.bus = nullptr;
  }
}

}  // extern "C"
