// One bmp280_read_fixed on the host: the compensation of one burst, with a bus that hands back
// a fixed burst and does nothing else, so the figure is the driver's own work.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "bmp280.h"
#include "hal_host.h"

namespace {

class FixedBurstBus final : public hal_host::I2cBus {
 public:
  HAL_StatusTypeDef mem_read(uint16_t, uint16_t, uint16_t, uint8_t *data, uint16_t size,
                             uint32_t) override {
    std::memcpy(data, kBurst, size <= sizeof kBurst ? size : sizeof kBurst);
    return HAL_OK;
  }
  HAL_StatusTypeDef mem_write(uint16_t, uint16_t, uint16_t, const uint8_t *, uint16_t,
                              uint32_t) override {
    return HAL_OK;
  }

 private:
  // Raw pressure 353000, temperature 534000, humidity 28500.
  static constexpr uint8_t kBurst[8] = {0x56, 0x2E, 0x80, 0x82, 0x5F, 0x00, 0x6F, 0x54};
};

BMP280_HandleTypedef example_handle(uint8_t id) {
  static I2C_HandleTypeDef bus_handle{};
  BMP280_HandleTypedef dev{};
  dev.dig_T1 = 28100;
  dev.dig_T2 = 26650;
  dev.dig_T3 = 50;
  dev.dig_P1 = 37400;
  dev.dig_P2 = -10450;
  dev.dig_P3 = 3150;
  dev.dig_P4 = 6200;
  dev.dig_P5 = -95;
  dev.dig_P6 = -5;
  dev.dig_P7 = 9900;
  dev.dig_P8 = -10300;
  dev.dig_P9 = 4700;
  dev.dig_H1 = 75;
  dev.dig_H2 = 362;
  dev.dig_H3 = 0;
  dev.dig_H4 = 318;
  dev.dig_H5 = 40;
  dev.dig_H6 = 30;
  dev.addr = BMP280_I2C_ADDRESS_0;
  dev.i2c = &bus_handle;
  dev.id = id;
  return dev;
}

void read_fixed(benchmark::State &state, uint8_t id, bool humidity) {
  FixedBurstBus bus;
  hal_host::reset();
  hal_host::set_recording(false);  // the call record would be most of the time measured
  hal_host::set_i2c_bus(&bus);
  BMP280_HandleTypedef dev = example_handle(id);
  int32_t t = 0;
  uint32_t p = 0;
  uint32_t h = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    benchmark::DoNotOptimize(&dev);
    const bool ok = bmp280_read_fixed(&dev, &t, &p, humidity ? &h : nullptr);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(t);
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(h);
  }
  hal_host::set_i2c_bus(nullptr);
  if (t != 2682 || p != 25593485U || (humidity && h != 46171U)) {
    state.SkipWithError("wrong result");
  }
}

void BM_ReadFixedBme280(benchmark::State &state) {
  read_fixed(state, BME280_CHIP_ID, true);
}
void BM_ReadFixedBmp280(benchmark::State &state) {
  read_fixed(state, BMP280_CHIP_ID, false);
}

}  // namespace

BENCHMARK(BM_ReadFixedBme280);
BENCHMARK(BM_ReadFixedBmp280);
