// The driver and the serial writer on the project's own HAL: look for a sensor, say what was found.
#include "bmp280.h"
#include "uart.h"

int main() {
  I2C_HandleTypeDef bus{};
  UART_HandleTypeDef console{};
  BMP280_HandleTypedef sensor{};
  sensor.addr = BMP280_I2C_ADDRESS_0;
  sensor.i2c = &bus;
  bmp280_init_default_params(&sensor.params);
  if (bmp280_init(&sensor, &sensor.params)) {
    uartx_write_text(&console, reinterpret_cast<const uint8_t *>("found a BMP280 or BME280\r\n"));
    return 0;
  }
  // The bus's chip answers with an identity that is neither a BMP280's nor a BME280's.
  uartx_write_text(&console, reinterpret_cast<const uint8_t *>("no BMP280 or BME280 at 0x76\r\n"));
  return 1;
}
