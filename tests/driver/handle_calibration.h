// Puts a calibration into a driver handle, field by field, as bmp280_init would leave it.
#ifndef TESTS_DRIVER_HANDLE_CALIBRATION_H
#define TESTS_DRIVER_HANDLE_CALIBRATION_H

#include "bmp280.h"
#include "calibration.h"

namespace driver_test {

inline void set_calibration(BMP280_HandleTypedef &dev, const sim::Calibration &c) {
  dev.dig_T1 = c.T1;
  dev.dig_T2 = c.T2;
  dev.dig_T3 = c.T3;
  dev.dig_P1 = c.P1;
  dev.dig_P2 = c.P2;
  dev.dig_P3 = c.P3;
  dev.dig_P4 = c.P4;
  dev.dig_P5 = c.P5;
  dev.dig_P6 = c.P6;
  dev.dig_P7 = c.P7;
  dev.dig_P8 = c.P8;
  dev.dig_P9 = c.P9;
  dev.dig_H1 = c.H1;
  dev.dig_H2 = c.H2;
  dev.dig_H3 = c.H3;
  dev.dig_H4 = c.H4;
  dev.dig_H5 = c.H5;
  dev.dig_H6 = c.H6;
}

}  // namespace driver_test

#endif  // TESTS_DRIVER_HANDLE_CALIBRATION_H
