// A stand-in for the sensor driver that returns scripted results, so the application's report
// can be checked for values the sensor model cannot be made to give. It records how main calls
// the driver.
#ifndef TESTS_APP_SCRIPTED_DRIVER_H
#define TESTS_APP_SCRIPTED_DRIVER_H

#include <cstdint>
#include <vector>

#include "bmp280.h"

namespace scripted {

struct Reading {
  bool ok;
  float temperature;
  float pressure;
  float humidity;
};

struct Script {
  std::vector<bool> init_results;  // one per bmp280_init call; false once used up
  uint8_t chip_id = BME280_CHIP_ID;
  std::vector<Reading> readings;  // one per bmp280_read_float call; the last one repeats
};

struct InitCall {
  BMP280_HandleTypedef *dev;
  bmp280_params_t *params;
  uint16_t addr;
  I2C_HandleTypeDef *i2c;
  BMP280_Mode mode;  // of *params, as the defaults left it
};

struct ReadCall {
  BMP280_HandleTypedef *dev;
  float *temperature;
  float *pressure;
  float *humidity;
};

void load(const Script &script);
const std::vector<bmp280_params_t *> &default_params_calls();
const std::vector<InitCall> &init_calls();
const std::vector<ReadCall> &read_calls();

}  // namespace scripted

#endif  // TESTS_APP_SCRIPTED_DRIVER_H
