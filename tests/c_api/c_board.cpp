// Board code for the C test: the host HAL, a simulated sensor, and the C++ view of the records.
#include "c_board.h"

#include <cstddef>
#include <cstring>
#include <memory>

#include "bmp280.h"
#include "bmp280_model.h"
#include "hal_host.h"
#include "model_bus.h"

namespace {

// Gives the C test a simulated board behind plain C functions. All of them work on one static
// Board: c_board_power_on rebuilds its handles, sensor model and bus, and has to run before the
// sensor or the serial line is used. The layout table stands apart from this and needs no
// power-on.
struct Board {
  I2C_HandleTypeDef hi2c{};
  UART_HandleTypeDef huart{};
  std::unique_ptr<sim::Bmp280Model> model;
  std::unique_ptr<fw_host::ModelBus> bus;
};

Board &board() {
  static Board b;
  return b;
}

#define C_BOARD_ENTRY(value) static_cast<size_t>(value),
// The same macro list is expanded in the C test, so equal indexes describe the same property as
// seen by each compiler.
const size_t kLayout[] = {C_BOARD_LAYOUT(C_BOARD_ENTRY)};

}  // namespace

extern "C" {

void c_board_power_on(int bme, double celsius, double pascal) {
  Board &b = board();
  hal_host::reset();
  hal_host::set_recording(false);
  (void)HAL_Init();
  b.hi2c = I2C_HandleTypeDef{};
  b.hi2c.Instance = I2C1;
  b.hi2c.Init.ClockSpeed = 100000;
  b.huart = UART_HandleTypeDef{};
  b.huart.Instance = USART1;
  b.huart.Init.BaudRate = 9600;
  b.model = std::make_unique<sim::Bmp280Model>(bme != 0 ? sim::Chip::bme280 : sim::Chip::bmp280);
  // Humidity is fixed at 45, the value the C test expects from a BME280.
  b.model->set_physical(celsius, pascal, 45.0);
  b.bus = std::make_unique<fw_host::ModelBus>(*b.model);
  b.bus->set_clock([] { return hal_host::now_us(); });
  hal_host::attach_i2c_bus(*b.bus);
}

I2C_HandleTypeDef *c_board_i2c(void) {
  return &board().hi2c;
}

UART_HandleTypeDef *c_board_uart(void) {
  return &board().huart;
}

void c_board_wait_ms(uint32_t ms) {
  HAL_Delay(ms);
}

void c_board_serial_text(char *out, size_t size) {
  // Leaves before size - 1U can wrap; there is no room even for the NUL.
  if (size == 0U) {
    return;
  }
  const std::string text = hal_host::serial_text();
  // Cuts long text to leave room for the NUL: a 64-byte buffer takes at most 63 characters.
  const size_t n = text.size() < size - 1U ? text.size() : size - 1U;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

size_t c_board_cxx_layout(unsigned index) {
  return index < std::size(kLayout) ? kLayout[index] : 0U;
}

}  // extern "C"
