// What the driver tests share: a handle on the mock bus, transaction builders with the driver's
// fixed device address and time-outs, and the calibration as register bytes.
#ifndef TESTS_DRIVER_DRIVER_FIXTURE_H
#define TESTS_DRIVER_DRIVER_FIXTURE_H

#include <cstdint>
#include <vector>

#include "bmp280.h"
#include "calibration.h"
#include "handle_calibration.h"
#include "i2c_mock.h"

namespace driver_test {

using test_support::I2cTransaction;

inline constexpr uint32_t kReadTimeout = 5000;
inline constexpr uint32_t kWriteTimeout = 10000;

inline I2C_HandleTypeDef g_bus_handle{};

inline BMP280_HandleTypedef make_handle(uint16_t addr = BMP280_I2C_ADDRESS_0) {
  BMP280_HandleTypedef dev{};
  dev.addr = addr;
  dev.i2c = &g_bus_handle;
  return dev;
}

inline uint16_t dev_address(uint16_t addr7) {
  return static_cast<uint16_t>(addr7 << 1);
}

// A register read by the driver at 0x76, returning `bytes`.
inline I2cTransaction rd(uint8_t reg, std::vector<uint8_t> bytes, uint16_t addr7 = 0x76) {
  return I2cTransaction::read(dev_address(addr7), reg, std::move(bytes), kReadTimeout);
}
// A one-byte register write by the driver.
inline I2cTransaction wr(uint8_t reg, uint8_t value, uint16_t addr7 = 0x76) {
  return I2cTransaction::write(dev_address(addr7), reg, {value}, kWriteTimeout);
}

inline std::vector<uint8_t> le(uint16_t word) {
  return {static_cast<uint8_t>(word & 0xFFU), static_cast<uint8_t>(word >> 8)};
}
inline std::vector<uint8_t> le(int16_t word) {
  return le(static_cast<uint16_t>(word));
}

// The twelve word reads at 0x88, 0x8A, ... 0x9E of a calibration.
inline std::vector<I2cTransaction> tp_calibration_reads(const sim::Calibration &c,
                                                        uint16_t addr7 = 0x76) {
  return {rd(0x88, le(c.T1), addr7), rd(0x8A, le(c.T2), addr7), rd(0x8C, le(c.T3), addr7),
          rd(0x8E, le(c.P1), addr7), rd(0x90, le(c.P2), addr7), rd(0x92, le(c.P3), addr7),
          rd(0x94, le(c.P4), addr7), rd(0x96, le(c.P5), addr7), rd(0x98, le(c.P6), addr7),
          rd(0x9A, le(c.P7), addr7), rd(0x9C, le(c.P8), addr7), rd(0x9E, le(c.P9), addr7)};
}

// The six humidity calibration reads, 0xE4..0xE6 given as register bytes.
inline std::vector<I2cTransaction> hum_calibration_reads(uint8_t h1, int16_t h2, uint8_t h3,
                                                         uint8_t e4, uint8_t e5, uint8_t e6,
                                                         int8_t h6) {
  return {rd(0xA1, {h1}),     rd(0xE1, le(h2)),   rd(0xE3, {h3}),
          rd(0xE4, {e4, e5}), rd(0xE5, {e5, e6}), rd(0xE7, {static_cast<uint8_t>(h6)})};
}

// A burst as the sensor presents it: 20-bit pressure and temperature, 16-bit humidity.
inline std::vector<uint8_t> burst(int32_t adc_temp, int32_t adc_press, int32_t adc_hum) {
  const auto p = static_cast<uint32_t>(adc_press);
  const auto t = static_cast<uint32_t>(adc_temp);
  const auto h = static_cast<uint32_t>(adc_hum);
  return {static_cast<uint8_t>(p >> 12),         static_cast<uint8_t>(p >> 4),
          static_cast<uint8_t>((p & 0xFU) << 4), static_cast<uint8_t>(t >> 12),
          static_cast<uint8_t>(t >> 4),          static_cast<uint8_t>((t & 0xFU) << 4),
          static_cast<uint8_t>(h >> 8),          static_cast<uint8_t>(h & 0xFFU)};
}

inline std::vector<I2cTransaction> concat(
    std::initializer_list<std::vector<I2cTransaction>> parts) {
  std::vector<I2cTransaction> all;
  for (const auto &p : parts) {
    all.insert(all.end(), p.begin(), p.end());
  }
  return all;
}

}  // namespace driver_test

#endif  // TESTS_DRIVER_DRIVER_FIXTURE_H
