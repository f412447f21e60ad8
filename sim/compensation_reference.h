// The BMP280 / BME280 compensation formulas, written a second time and independently of the
// driver: every step is computed exactly on 128-bit integers and then reduced to the 32 or 64
// bits the chip's reference arithmetic keeps (low bits of sums, products and left shifts; floor
// for right shifts; truncation for the one division). The sensor model uses it to turn physical
// values into raw ones, and the differential test holds the driver against it.
#ifndef SIM_COMPENSATION_REFERENCE_H
#define SIM_COMPENSATION_REFERENCE_H

#include <cstdint>

#include "calibration.h"

namespace sim::ref {

struct TemperatureSteps {
  int32_t var1;
  int32_t var2;
  int32_t fine_temp;
  int32_t result;  // 1/100 degC
};

struct PressureSteps {
  int64_t var2;      // after step 4
  int64_t divisor;   // var1 after step 6; 0 stops the computation
  int64_t dividend;  // step 9, before the division
  int64_t quotient;  // step 9
  int64_t var1;      // step 10
  int64_t var2_p8;   // step 11
  int64_t p;         // step 12
  uint32_t result;   // 1/256 Pa, low 32 bits of p
};

struct HumiditySteps {
  int32_t product;       // step 6
  int32_t before_clamp;  // step 7
  uint32_t result;       // 1/1024 %RH
};

TemperatureSteps temperature_steps(const Calibration &cal, int32_t adc_temp);
PressureSteps pressure_steps(const Calibration &cal, int32_t adc_press, int32_t fine_temp);
HumiditySteps humidity_steps(const Calibration &cal, int32_t adc_hum, int32_t fine_temp);

inline int32_t compensate_temperature(const Calibration &cal, int32_t adc_temp,
                                      int32_t *fine_temp) {
  const TemperatureSteps s = temperature_steps(cal, adc_temp);
  *fine_temp = s.fine_temp;
  return s.result;
}
inline uint32_t compensate_pressure(const Calibration &cal, int32_t adc_press, int32_t fine_temp) {
  return pressure_steps(cal, adc_press, fine_temp).result;
}
inline uint32_t compensate_humidity(const Calibration &cal, int32_t adc_hum, int32_t fine_temp) {
  return humidity_steps(cal, adc_hum, fine_temp).result;
}

}  // namespace sim::ref

#endif  // SIM_COMPENSATION_REFERENCE_H
