// BMP280 / BME280 driver: register access, initialisation, compensation and readout.
#include "bmp280.h"

#include <stddef.h>
#include <string.h>

namespace {

// Registers, private to the driver; the public header names only addresses and identities.
constexpr uint8_t BMP280_REG_CALIB = 0x88;
constexpr uint8_t BMP280_REG_ID = 0xD0;
constexpr uint8_t BMP280_REG_RESET = 0xE0;
constexpr uint8_t BMP280_REG_CTRL_HUM = 0xF2;
constexpr uint8_t BMP280_REG_STATUS = 0xF3;
constexpr uint8_t BMP280_REG_CTRL = 0xF4;
constexpr uint8_t BMP280_REG_CONFIG = 0xF5;
constexpr uint8_t BMP280_REG_PRESS_MSB = 0xF7;
[[maybe_unused]] constexpr uint8_t BMP280_REG_PRESS_LSB = 0xF8;
[[maybe_unused]] constexpr uint8_t BMP280_REG_PRESS_XLSB = 0xF9;
[[maybe_unused]] constexpr uint8_t BMP280_REG_TEMP_MSB = 0xFA;
[[maybe_unused]] constexpr uint8_t BMP280_REG_TEMP_LSB = 0xFB;
[[maybe_unused]] constexpr uint8_t BMP280_REG_TEMP_XLSB = 0xFC;
constexpr uint8_t BMP280_REG_PRESSURE = BMP280_REG_PRESS_MSB;
[[maybe_unused]] constexpr uint8_t BMP280_REG_TEMP = BMP280_REG_TEMP_MSB;

constexpr uint8_t BMP280_RESET_VALUE = 0xB6;

constexpr uint8_t STATUS_IM_UPDATE = 0x01;  // calibration copy to the image registers running
constexpr uint8_t STATUS_MEASURING = 0x08;  // a conversion is running
constexpr uint8_t CTRL_MODE_MASK = 0x03;

constexpr uint32_t READ_TIMEOUT_MS = 5000;
constexpr uint32_t WRITE_TIMEOUT_MS = 10000;

// ---- register access: one HAL transaction each ------------------------------------------------

uint16_t device_address(const BMP280_HandleTypedef *dev) {
  return static_cast<uint16_t>(dev->addr << 1);
}

// Reads a little-endian word at addr, addr+1. True on success; the destination is left as it was
// on failure.
bool read_register16(BMP280_HandleTypedef *dev, uint8_t addr, uint16_t *value) {
  uint8_t rx_buff[2];
  if (HAL_I2C_Mem_Read(dev->i2c, device_address(dev), addr, I2C_MEMADD_SIZE_8BIT, rx_buff, 2,
                       READ_TIMEOUT_MS) == HAL_OK) {
    *value = static_cast<uint16_t>((rx_buff[1] << 8) | rx_buff[0]);
    return true;
  }
  return false;
}

// Reads len bytes from addr upward straight into value. 0 on success, 1 on failure.
int read_data(BMP280_HandleTypedef *dev, uint8_t addr, uint8_t *value, uint8_t len) {
  if (HAL_I2C_Mem_Read(dev->i2c, device_address(dev), addr, I2C_MEMADD_SIZE_8BIT, value, len,
                       READ_TIMEOUT_MS) == HAL_OK) {
    return 0;
  }
  return 1;
}

// Writes one byte. 0 on success, 1 on failure.
int write_register8(BMP280_HandleTypedef *dev, uint8_t addr, uint8_t value) {
  uint8_t tx_buff = value;
  if (HAL_I2C_Mem_Write(dev->i2c, device_address(dev), addr, I2C_MEMADD_SIZE_8BIT, &tx_buff, 1,
                        WRITE_TIMEOUT_MS) == HAL_OK) {
    return 0;
  }
  return 1;
}

// ---- calibration ----------------------------------------------------------------------------

// T1 .. P9: twelve 16-bit fields one after the other, as the registers are.
constexpr size_t kCalibWords = 12U;
static_assert(offsetof(BMP280_HandleTypedef, dig_P9) - offsetof(BMP280_HandleTypedef, dig_T1) ==
              (kCalibWords - 1U) * sizeof(uint16_t));

bool read_calibration_data(BMP280_HandleTypedef *dev) {
  // Each word straight into its field's bytes: the signed fields take the bits unchanged.
  auto *const fields = reinterpret_cast<uint8_t *>(dev) + offsetof(BMP280_HandleTypedef, dig_T1);
  for (size_t i = 0U; i < kCalibWords; ++i) {
    uint16_t word = 0;
    if (!read_register16(dev, static_cast<uint8_t>(BMP280_REG_CALIB + 2U * i), &word)) {
      return false;
    }
    memcpy(fields + 2U * i, &word, sizeof word);
  }
  return true;
}

bool read_hum_calibration_data(BMP280_HandleTypedef *dev) {
  uint16_t h4 = 0;
  uint16_t h5 = 0;
  // In this order, stopping at the first failure; H4 and H5 are assembled only once all arrived.
  const bool all_read = read_data(dev, 0xA1, &dev->dig_H1, 1) == 0 &&
                        read_register16(dev, 0xE1, reinterpret_cast<uint16_t *>(&dev->dig_H2)) &&
                        read_data(dev, 0xE3, &dev->dig_H3, 1) == 0 &&
                        read_register16(dev, 0xE4, &h4) && read_register16(dev, 0xE5, &h5) &&
                        read_data(dev, 0xE7, reinterpret_cast<uint8_t *>(&dev->dig_H6), 1) == 0;
  if (!all_read) {
    return false;
  }

  // H4 and H5 share register 0xE5; both are unsigned 12-bit values, bit 11 is no sign.
  dev->dig_H4 = static_cast<int16_t>(((h4 << 4) & 0xFF0) | ((h4 >> 8) & 0x0F));
  dev->dig_H5 = static_cast<int16_t>(h5 >> 4);
  return true;
}

// ---- compensation ---------------------------------------------------------------------------
// Two's-complement arithmetic of a fixed width that keeps the low bits and never traps. Sums,
// products and left shifts go through unsigned values, where wrapping is defined; right shifts of
// signed values are arithmetic (floor), as C++20 defines them.

constexpr int32_t add32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
constexpr int32_t sub32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
constexpr int32_t mul32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
constexpr int32_t shl32(int32_t a, unsigned n) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) << n);
}
constexpr int32_t asr32(int32_t a, unsigned n) {
  return a >> n;
}

constexpr int64_t add64(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
constexpr int64_t sub64(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
constexpr int64_t mul64(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
constexpr int64_t shl64(int64_t a, unsigned n) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) << n);
}
constexpr int64_t asr64(int64_t a, unsigned n) {
  return a >> n;
}
// (high * 2^32 + low) / d, rounded down, for high < d, so that the quotient fits 32 bits: long
// division in two 16-bit digits by the divisor shifted up to its top bit, each digit estimated
// from the divisor's upper half and corrected at most twice. Only 32-bit divisions, which the
// core does in hardware; a 64-bit one would link the C library's long 64-bit routine.
uint32_t divide_words(uint32_t high, uint32_t low, uint32_t d) {
  constexpr uint32_t kDigit = 0x10000U;
  const auto shift = static_cast<unsigned>(__builtin_clz(d));
  d <<= shift;
  const uint32_t d1 = d >> 16;
  const uint32_t d0 = d & 0xFFFFU;
  // The partial remainder, always below d; the dividend's low word supplies the digits.
  uint32_t rest = shift == 0U ? high : (high << shift) | (low >> (32U - shift));
  const uint32_t digits = low << shift;
  uint32_t quotient = 0U;
  for (unsigned half = 0U; half < 2U; ++half) {
    const uint32_t digit = half == 0U ? digits >> 16 : digits & 0xFFFFU;
    uint32_t q = rest / d1;
    uint32_t r = rest - q * d1;
    while (q >= kDigit || q * d0 > ((r << 16) | digit)) {
      --q;
      r += d1;
      if (r >= kDigit) {
        break;
      }
    }
    // Below d again, so the wrapping arithmetic gives it exactly.
    rest = (rest << 16) + digit - q * d;
    quotient = (quotient << 16) | q;
  }
  return quotient;
}

// a / b truncated toward zero, b not 0; the one quotient that does not fit (INT64_MIN / -1)
// wraps like every other result.
int64_t div64_32(int64_t a, int32_t b) {
  const uint64_t ua = a < 0 ? 0U - static_cast<uint64_t>(a) : static_cast<uint64_t>(a);
  const uint32_t b_sign = b < 0 ? UINT32_MAX : 0U;
  const uint32_t ub = (static_cast<uint32_t>(b) ^ b_sign) - b_sign;
  const auto high = static_cast<uint32_t>(ua >> 32);
  const uint32_t q_high = high / ub;
  const uint32_t q_low = divide_words(high - q_high * ub, static_cast<uint32_t>(ua), ub);
  const uint64_t q = (uint64_t{q_high} << 32) | q_low;
  return static_cast<int64_t>((a < 0) != (b < 0) ? 0U - q : q);
}

// Temperature in 1/100 degC; also yields fine_temp (1/5120 degC) for pressure and humidity.
int32_t compensate_temperature(const BMP280_HandleTypedef *dev, int32_t adc_temp,
                               int32_t *fine_temp) {
  const int32_t t1 = dev->dig_T1;
  const int32_t t2 = dev->dig_T2;
  const int32_t t3 = dev->dig_T3;

  const int32_t var1 = asr32(mul32(sub32(asr32(adc_temp, 3), shl32(t1, 1)), t2), 11);
  const int32_t d = sub32(asr32(adc_temp, 4), t1);
  const int32_t var2 = asr32(mul32(asr32(mul32(d, d), 12), t3), 14);

  *fine_temp = add32(var1, var2);
  return asr32(add32(mul32(*fine_temp, 5), 128), 8);
}

// Pressure in 1/256 Pa (Q24.8).
uint32_t compensate_pressure(const BMP280_HandleTypedef *dev, int32_t adc_press,
                             int32_t fine_temp) {
  const int64_t t = sub64(fine_temp, 128000);

  int64_t var2 = mul64(mul64(t, t), dev->dig_P6);
  var2 = add64(var2, shl64(mul64(t, dev->dig_P5), 17));
  var2 = add64(var2, shl64(dev->dig_P4, 35));

  int64_t var1 = add64(asr64(mul64(mul64(t, t), dev->dig_P3), 8), shl64(mul64(t, dev->dig_P2), 12));
  var1 = asr64(mul64(add64(INT64_C(1) << 47, var1), dev->dig_P1), 33);
  if (var1 == 0) {
    return 0;  // no divisor: only when the calibration is unusable, e.g. P1 = 0
  }

  int64_t p = sub32(1048576, adc_press);
  // The shift by 33 leaves the divisor within +-2^30: a 32-bit value.
  p = div64_32(mul64(sub64(shl64(p, 31), var2), 3125), static_cast<int32_t>(var1));
  var1 = asr64(mul64(mul64(dev->dig_P9, asr64(p, 13)), asr64(p, 13)), 25);
  var2 = asr64(mul64(dev->dig_P8, p), 19);
  p = add64(asr64(add64(add64(p, var1), var2), 8), shl64(dev->dig_P7, 4));
  return static_cast<uint32_t>(static_cast<uint64_t>(p));
}

// Relative humidity in 1/1024 %RH (Q22.10), 0 to 100 %.
uint32_t compensate_humidity(const BMP280_HandleTypedef *dev, int32_t adc_hum, int32_t fine_temp) {
  const int32_t h1 = dev->dig_H1;
  const int32_t h2 = dev->dig_H2;
  const int32_t h3 = dev->dig_H3;
  const int32_t h4 = dev->dig_H4;
  const int32_t h5 = dev->dig_H5;
  const int32_t h6 = dev->dig_H6;  // NOLINT(bugprone-signed-char-misuse): H6 is signed

  int32_t v_x1_u32r = sub32(fine_temp, 76800);
  const int32_t raw_factor = asr32(
      add32(sub32(sub32(shl32(adc_hum, 14), shl32(h4, 20)), mul32(h5, v_x1_u32r)), 16384), 15);
  const int32_t temp_term1 = asr32(mul32(v_x1_u32r, h6), 10);
  const int32_t temp_term2 = add32(asr32(mul32(v_x1_u32r, h3), 11), 32768);
  const int32_t temp_factor =
      asr32(add32(mul32(add32(asr32(mul32(temp_term1, temp_term2), 10), 2097152), h2), 8192), 14);

  v_x1_u32r = mul32(raw_factor, temp_factor);
  const int32_t high = asr32(v_x1_u32r, 15);
  v_x1_u32r = sub32(v_x1_u32r, asr32(mul32(asr32(mul32(high, high), 7), h1), 4));
  if (v_x1_u32r < 0) {
    v_x1_u32r = 0;
  }
  if (v_x1_u32r > 419430400) {
    v_x1_u32r = 419430400;
  }
  return static_cast<uint32_t>(v_x1_u32r >> 12);
}

}  // namespace

// ---- public operations ----------------------------------------------------------------------

void bmp280_init_default_params(bmp280_params_t *params) {
  params->mode = BMP280_MODE_NORMAL;
  params->filter = BMP280_FILTER_OFF;
  params->oversampling_pressure = BMP280_STANDARD;
  params->oversampling_temperature = BMP280_STANDARD;
  params->oversampling_humidity = BMP280_STANDARD;
  params->standby = BMP280_STANDBY_250;
}

bool bmp280_init(BMP280_HandleTypedef *dev, bmp280_params_t *params) {
  if (dev->addr != BMP280_I2C_ADDRESS_0 && dev->addr != BMP280_I2C_ADDRESS_1) {
    return false;
  }

  if (read_data(dev, BMP280_REG_ID, &dev->id, 1) != 0) {
    return false;
  }
  if (dev->id != BMP280_CHIP_ID && dev->id != BME280_CHIP_ID) {
    return false;
  }

  if (write_register8(dev, BMP280_REG_RESET, BMP280_RESET_VALUE) != 0) {
    return false;
  }

  // Wait for the calibration copy that follows the reset: read again at once while the read
  // fails or bit 0 is set, but not for ever, since a sensor that stopped answering or never
  // clears the bit would hold the caller here without end. A read that ends ready counts even
  // when it came late; the unsigned difference of ticks is right across the tick's wrap.
  bool ready = false;
  const uint32_t poll_start = HAL_GetTick();
  for (uint32_t reads = 0; reads < BMP280_STATUS_POLL_LIMIT; ++reads) {
    uint8_t status = 0;
    if (read_data(dev, BMP280_REG_STATUS, &status, 1) == 0 && (status & STATUS_IM_UPDATE) == 0) {
      ready = true;
      break;
    }
    if (HAL_GetTick() - poll_start >= BMP280_STATUS_POLL_TIMEOUT_MS) {
      break;
    }
  }
  if (!ready) {
    return false;
  }

  if (!read_calibration_data(dev)) {
    return false;
  }
  if (dev->id == BME280_CHIP_ID && !read_hum_calibration_data(dev)) {
    return false;
  }

  const auto config = static_cast<uint8_t>((params->standby << 5) | (params->filter << 2));
  if (write_register8(dev, BMP280_REG_CONFIG, config) != 0) {
    return false;
  }

  // The sensor is left asleep rather than making one measurement nobody asked for.
  if (params->mode == BMP280_MODE_FORCED) {
    params->mode = BMP280_MODE_SLEEP;
  }

  const auto ctrl = static_cast<uint8_t>((params->oversampling_temperature << 5) |
                                         (params->oversampling_pressure << 2) | params->mode);

  if (dev->id == BME280_CHIP_ID) {
    // The humidity setting takes effect only with the next write of the measurement control.
    const uint8_t ctrl_hum = params->oversampling_humidity;
    if (write_register8(dev, BMP280_REG_CTRL_HUM, ctrl_hum) != 0) {
      return false;
    }
  }

  if (write_register8(dev, BMP280_REG_CTRL, ctrl) != 0) {
    return false;
  }
  return true;
}

bool bmp280_force_measurement(BMP280_HandleTypedef *dev) {
  uint8_t ctrl = 0;
  if (read_data(dev, BMP280_REG_CTRL, &ctrl, 1) != 0) {
    return false;
  }
  ctrl = static_cast<uint8_t>((ctrl & ~CTRL_MODE_MASK) | BMP280_MODE_FORCED);
  return write_register8(dev, BMP280_REG_CTRL, ctrl) == 0;
}

bool bmp280_is_measuring(BMP280_HandleTypedef *dev) {
  uint8_t status = 0;
  if (read_data(dev, BMP280_REG_STATUS, &status, 1) != 0) {
    return false;
  }
  return (status & STATUS_MEASURING) != 0;
}

bool bmp280_read_fixed(BMP280_HandleTypedef *dev, int32_t *temperature, uint32_t *pressure,
                       uint32_t *humidity) {
  if (dev->id != BME280_CHIP_ID) {
    if (humidity != nullptr) {
      *humidity = 0;  // a BMP280 has no humidity channel
    }
    humidity = nullptr;
  }

  uint8_t data[8];
  const uint8_t size = humidity != nullptr ? 8 : 6;
  if (read_data(dev, BMP280_REG_PRESSURE, data, size) != 0) {
    return false;
  }

  const auto adc_pressure =
      static_cast<int32_t>((uint32_t{data[0]} << 12) | (uint32_t{data[1]} << 4) | (data[2] >> 4));
  const auto adc_temp =
      static_cast<int32_t>((uint32_t{data[3]} << 12) | (uint32_t{data[4]} << 4) | (data[5] >> 4));

  int32_t fine_temp = 0;
  *temperature = compensate_temperature(dev, adc_temp, &fine_temp);
  *pressure = compensate_pressure(dev, adc_pressure, fine_temp);

  if (humidity != nullptr) {
    const auto adc_humidity = static_cast<int32_t>((uint32_t{data[6]} << 8) | data[7]);
    *humidity = compensate_humidity(dev, adc_humidity, fine_temp);
  }
  return true;
}

bool bmp280_read_float(BMP280_HandleTypedef *dev, float *temperature, float *pressure,
                       float *humidity) {
  int32_t fixed_temperature = 0;
  uint32_t fixed_pressure = 0;
  uint32_t fixed_humidity = 0;
  if (!bmp280_read_fixed(dev, &fixed_temperature, &fixed_pressure,
                         humidity != nullptr ? &fixed_humidity : nullptr)) {
    return false;
  }
  *temperature = static_cast<float>(fixed_temperature) / 100.0f;
  *pressure = static_cast<float>(fixed_pressure) / 256.0f;
  if (humidity != nullptr) {
    *humidity = static_cast<float>(fixed_humidity) / 1024.0f;
  }
  return true;
}
