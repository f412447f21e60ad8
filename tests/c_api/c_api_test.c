/* The driver and the serial writer used from C11: the headers compile as C, the records have the
 * layout the C++ side compiled the driver with, and the C names reach the C++ definitions. */
#include <math.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "bmp280.h"
#include "c_board.h"
#include "uart.h"

static int failures = 0;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

#define C_ENTRY(value) (size_t)(value),
static const size_t c_layout[] = {C_BOARD_LAYOUT(C_ENTRY)};

static void layout_matches_cxx(void) {
  unsigned i;
  for (i = 0; i < sizeof c_layout / sizeof c_layout[0]; ++i) {
    if (c_layout[i] != c_board_cxx_layout(i)) {
      fprintf(stderr, "layout entry %u: C %zu, C++ %zu\n", i, c_layout[i], c_board_cxx_layout(i));
      ++failures;
    }
  }
  CHECK(sizeof(bmp280_params_t) == 6);
}

static void reads_a_sensor(int bme, double celsius, double pascal) {
  BMP280_HandleTypedef dev;
  float t = 0.0f;
  float p = 0.0f;
  float h = -1.0f;

  c_board_power_on(bme, celsius, pascal);
  memset(&dev, 0, sizeof dev);
  dev.addr = BMP280_I2C_ADDRESS_0;
  dev.i2c = c_board_i2c();
  bmp280_init_default_params(&dev.params);
  CHECK(dev.params.mode == BMP280_MODE_NORMAL);
  CHECK(dev.params.standby == BMP280_STANDBY_250);
  CHECK(dev.params.oversampling_humidity == BMP280_STANDARD);

  CHECK(bmp280_init(&dev, &dev.params));
  CHECK(dev.id == (bme ? BME280_CHIP_ID : BMP280_CHIP_ID));
  c_board_wait_ms(100); /* the first conversion after the reset */
  CHECK(bmp280_read_float(&dev, &t, &p, &h));
  CHECK(fabs(t - celsius) < 0.011);
  CHECK(fabs(p - pascal) < 0.5);
  CHECK(bme ? fabs(h - 45.0) < 0.05 : h == 0.0f);

  /* A field the C++ side writes through its enum type: forced mode comes back as sleep. */
  dev.params.mode = BMP280_MODE_FORCED;
  CHECK(bmp280_init(&dev, &dev.params));
  CHECK(dev.params.mode == BMP280_MODE_SLEEP);
  CHECK(dev.params.filter == BMP280_FILTER_OFF);
}

static void writes_text(void) {
  static const uint8_t text[] = "Pressure: 1.00 Pa\r\n";
  char sent[64];
  c_board_power_on(1, 20.0, 100000.0);
  uartx_write_text(c_board_uart(), text);
  uartx_write(c_board_uart(), (uint8_t)'!');
  c_board_serial_text(sent, sizeof sent);
  CHECK(strcmp(sent, "Pressure: 1.00 Pa\r\n!") == 0);
}

int main(void) {
  layout_matches_cxx();
  reads_a_sensor(1, 23.5, 98765.4);
  reads_a_sensor(0, -5.25, 101325.0);
  writes_text();
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("C API: layout, driver and writer as C++ built them\n");
  return 0;
}
