// Driver for the Bosch BMP280 pressure/temperature sensor and the BME280, which adds humidity.
//
// The driver keeps no data of its own: everything about a sensor lives in the handle its caller
// owns and passes first to every operation. Calling order: set `addr` and `i2c`, fill the
// settings with bmp280_init_default_params, call bmp280_init until it returns true, then read.
#ifndef BMP280_H
#define BMP280_H

#include <stdbool.h>
#include <stdint.h>

#include "stm32f4xx_hal.h"

// The header compiles as C11 as well. C++ gives the enums a one-byte underlying type; C11 has no
// such thing, so there the settings' fields are plain bytes holding the same enumerator values,
// and the records have the same layout in both languages.
#ifdef __cplusplus
#define BMP280_ENUM_U8 : uint8_t
#define BMP280_ENUM_FIELD(type) type
extern "C" {
#else
#define BMP280_ENUM_U8
#define BMP280_ENUM_FIELD(type) uint8_t
#endif

// The two bus addresses a sensor can be strapped to (SDO low / high).
#define BMP280_I2C_ADDRESS_0 0x76
#define BMP280_I2C_ADDRESS_1 0x77

// Content of the identity register 0xD0.
#define BMP280_CHIP_ID 0x58
#define BME280_CHIP_ID 0x60

// Power mode, measurement-control register bits 1..0.
typedef enum BMP280_ENUM_U8 {
  BMP280_MODE_SLEEP = 0,
  BMP280_MODE_FORCED = 1,  // one cycle on request; bmp280_init leaves the sensor asleep instead
  BMP280_MODE_NORMAL = 3,  // continuous cycles separated by the standby time
} BMP280_Mode;

// IIR filter coefficient, configuration register bits 4..2.
typedef enum BMP280_ENUM_U8 {
  BMP280_FILTER_OFF = 0,
  BMP280_FILTER_2 = 1,
  BMP280_FILTER_4 = 2,
  BMP280_FILTER_8 = 3,
  BMP280_FILTER_16 = 4,
} BMP280_Filter;

// Oversampling, measurement-control bits 7..5 (temperature) and 4..2 (pressure), humidity-control
// bits 2..0 (humidity).
typedef enum BMP280_ENUM_U8 {
  BMP280_SKIPPED = 0,
  BMP280_ULTRA_LOW_POWER = 1,
  BMP280_LOW_POWER = 2,
  BMP280_STANDARD = 3,
  BMP280_HIGH_RES = 4,
  BMP280_ULTRA_HIGH_RES = 5,
} BMP280_Oversampling;

// Pause between cycles in normal mode, configuration register bits 7..5; the digits are the
// BMP280's period in ms (05 = 0.5, 62 = 62.5).
typedef enum BMP280_ENUM_U8 {
  BMP280_STANDBY_05 = 0,
  BMP280_STANDBY_62 = 1,
  BMP280_STANDBY_125 = 2,
  BMP280_STANDBY_250 = 3,
  BMP280_STANDBY_500 = 4,
  BMP280_STANDBY_1000 = 5,
  BMP280_STANDBY_2000 = 6,
  BMP280_STANDBY_4000 = 7,
} BMP280_StandbyTime;

typedef struct {
  BMP280_ENUM_FIELD(BMP280_Mode) mode;
  BMP280_ENUM_FIELD(BMP280_Filter) filter;
  BMP280_ENUM_FIELD(BMP280_Oversampling) oversampling_pressure;
  BMP280_ENUM_FIELD(BMP280_Oversampling) oversampling_temperature;
  BMP280_ENUM_FIELD(BMP280_Oversampling) oversampling_humidity;  // BME280 only
  BMP280_ENUM_FIELD(BMP280_StandbyTime) standby;
} bmp280_params_t;

typedef struct {
  uint16_t dig_T1;
  int16_t dig_T2;
  int16_t dig_T3;
  uint16_t dig_P1;
  int16_t dig_P2;
  int16_t dig_P3;
  int16_t dig_P4;
  int16_t dig_P5;
  int16_t dig_P6;
  int16_t dig_P7;
  int16_t dig_P8;
  int16_t dig_P9;
  // Humidity calibration, BME280 only. H4 and H5 are unsigned 12-bit values, never negative.
  uint8_t dig_H1;
  int16_t dig_H2;
  uint8_t dig_H3;
  int16_t dig_H4;
  int16_t dig_H5;
  int8_t dig_H6;

  uint16_t addr;           // 7-bit bus address, set by the caller before bmp280_init
  I2C_HandleTypeDef *i2c;  // the bus the sensor is on; not owned
  bmp280_params_t params;  // settings; the caller passes &params to bmp280_init
  uint8_t id;              // chip identity read by bmp280_init
} BMP280_HandleTypedef;

// How long bmp280_init waits after the soft reset for the sensor to finish copying its
// calibration (status bit 0), in ms of HAL_GetTick from the first status read on. The datasheet
// gives 2 ms of start-up after a reset, the copy included; this allows ten times that. The time
// is checked after each read, so a read that waited out its whole 5000 ms time-out ends the poll
// at once, while a sensor that NACKs for a moment as it restarts is asked again.
#define BMP280_STATUS_POLL_TIMEOUT_MS 20U
// At most this many status reads as well (about 40 ms on a 100 kHz bus, 10 ms at 400 kHz): the
// bound that still holds where the tick does not run.
#define BMP280_STATUS_POLL_LIMIT 100U

// Normal mode, filter off, standard oversampling for all three quantities, 250 ms standby.
void bmp280_init_default_params(bmp280_params_t *params);

// Checks the address, identifies the chip, soft-resets it, waits for its calibration copy
// (status reads at once one after the other, until BMP280_STATUS_POLL_TIMEOUT_MS have passed or
// BMP280_STATUS_POLL_LIMIT reads were made; then false), reads the calibration into the handle and
// writes the settings (configuration, then humidity control on a BME280, then measurement
// control). A requested forced mode is stored back as sleep. False at the first failing step.
bool bmp280_init(BMP280_HandleTypedef *dev, bmp280_params_t *params);

// Starts one forced measurement cycle: reads the measurement-control register and writes it back
// with the mode bits set to forced, so the oversampling the sensor runs with is kept, and the
// configuration and humidity control are not touched. The sensor returns to sleep by itself at
// the end of the cycle; wait while bmp280_is_measuring, then read. False when either transfer
// failed.
bool bmp280_force_measurement(BMP280_HandleTypedef *dev);

// True while a conversion is running (status register bit 3). A failed status read gives false,
// so a caller waiting for the end of a conversion is never held by a sensor that stopped
// answering; its next read then fails and says so.
bool bmp280_is_measuring(BMP280_HandleTypedef *dev);

// Reads one measurement burst and compensates it: temperature in 1/100 degC, pressure in
// 1/256 Pa (Q24.8), humidity in 1/1024 %RH (Q22.10). `humidity` may be null; on a BMP280 a
// non-null humidity receives 0. False when the burst read failed, or when raw temperature and
// raw pressure both hold their reset value 0x80000 (no conversion since the sensor powered up or
// was reset: its settings are gone too, so bmp280_init it again); nothing else is written then.
bool bmp280_read_fixed(BMP280_HandleTypedef *dev, int32_t *temperature, uint32_t *pressure,
                       uint32_t *humidity);

// The same in degC, Pa and %RH. False when the read failed; no output is written then.
bool bmp280_read_float(BMP280_HandleTypedef *dev, float *temperature, float *pressure,
                       float *humidity);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // BMP280_H
