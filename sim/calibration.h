// Factory calibration of a BMP280 / BME280, in the sensor's own names. Shared by the sensor model
// and the reference compensation.
#ifndef SIM_CALIBRATION_H
#define SIM_CALIBRATION_H

#include <cstdint>

namespace sim {

struct Calibration {
  uint16_t T1;
  int16_t T2, T3;
  uint16_t P1;
  int16_t P2, P3, P4, P5, P6, P7, P8, P9;
  uint8_t H1;
  int16_t H2;
  uint8_t H3;
  int16_t H4, H5;  // 12-bit quantities, 0..0xFFF
  int8_t H6;
};

// The example calibration used throughout the tests (T1 28100 ... H6 30).
constexpr Calibration example_calibration() {
  return Calibration{28100, 26650,  50,   37400, -10450, 3150, 6200, -95, -5,
                     9900,  -10300, 4700, 75,    362,    0,    318,  40,  30};
}

}  // namespace sim

#endif  // SIM_CALIBRATION_H
