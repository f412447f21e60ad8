// The STM32F401 and STM32F411 parts in the 48-pin package (suffix C) the emulator runs: their
// memories and the clock limits the models hold a firmware to. The two dies share the peripherals
// modelled here; they differ in memory, speed and in the regulator scales and flash wait states
// that go with the speed. Each part also carries its datasheet's typical supply-current figures,
// for the summary's estimate.
#ifndef EMULATOR_SOC_PART_H
#define EMULATOR_SOC_PART_H

#include <array>
#include <cstdint>
#include <string_view>

namespace emu {

// What the parts of one die share: the clock limits and the crystal range.
struct Die {
  const char *family;   // "STM32F401", as the limits' messages name the chip
  uint64_t max_sysclk;  // also the APB2 limit
  uint64_t max_pclk1;
  uint64_t vco_out_min;  // the PLL's VCO output range starts here and ends at 432 MHz
  // The highest HCLK of regulator scales 1 to 3 (0: no such scale on this die).
  uint64_t scale_max[3];
  // The highest HCLK for 0, 1, 2 ... flash wait states at 2.7-3.6 V (0 ends the list).
  uint64_t latency_max[4];
  uint64_t hse_min, hse_max;  // crystal (HSE oscillator) range
};

inline constexpr Die kStm32f401{.family = "STM32F401",
                                .max_sysclk = 84'000'000,
                                .max_pclk1 = 42'000'000,
                                .vco_out_min = 192'000'000,
                                .scale_max = {0, 84'000'000, 60'000'000},
                                .latency_max = {30'000'000, 60'000'000, 84'000'000, 0},
                                .hse_min = 4'000'000,
                                .hse_max = 26'000'000};
inline constexpr Die kStm32f411{.family = "STM32F411",
                                .max_sysclk = 100'000'000,
                                .max_pclk1 = 50'000'000,
                                .vco_out_min = 100'000'000,
                                .scale_max = {100'000'000, 84'000'000, 64'000'000},
                                .latency_max = {30'000'000, 64'000'000, 90'000'000, 100'000'000},
                                .hse_min = 4'000'000,
                                .hse_max = 26'000'000};

// The peripherals whose clock the supply-current estimate counts: those the emulator models.
enum class SupplyPeripheral : uint8_t {
  gpioa,
  gpiob,
  gpioc,
  gpiod,
  gpioe,
  gpioh,
  i2c1,
  usart1,
  pwr
};
inline constexpr unsigned kSupplyPeripherals = 9;
inline constexpr std::array<const char *, kSupplyPeripherals> kSupplyPeripheralNames = {
    "GPIOA", "GPIOB", "GPIOC", "GPIOD", "GPIOE", "GPIOH", "I2C1", "USART1", "PWR"};

// Typical supply current at VDD 3.3 V and 25 degrees C, code running from flash with the ART
// accelerator on, in uA per MHz: of the core and memories with every peripheral clock off (run,
// and sleep in WFI/WFE, against HCLK), and of each peripheral against the bus clock it runs from
// (GPIO on AHB1, I2C1 and PWR on APB1, USART1 on APB2).
//
// These figures were quoted from memory of ST's datasheets, with no copy at hand to check each
// cell: the run figures are the front pages' "peripherals off" ones, the sleep and peripheral
// figures approximate. This table is the one place to correct them.
struct SupplyFigures {
  const char *datasheet;  // "DS9716"
  double run_ua_per_mhz;
  double sleep_ua_per_mhz;
  std::array<double, kSupplyPeripherals> peripheral_ua_per_mhz;  // in SupplyPeripheral order
};

// GPIOx 1.6 each, I2C1 2.5, USART1 3.0, PWR 0.5: the same on every die, as far as they go.
inline constexpr std::array<double, kSupplyPeripherals> kPeripheralUaPerMhz = {
    1.6, 1.6, 1.6, 1.6, 1.6, 1.6, 2.5, 3.0, 0.5};
inline constexpr SupplyFigures kStm32f401bcSupply{.datasheet = "DS9716",  // STM32F401xB/C
                                                  .run_ua_per_mhz = 146,
                                                  .sleep_ua_per_mhz = 50,
                                                  .peripheral_ua_per_mhz = kPeripheralUaPerMhz};
inline constexpr SupplyFigures kStm32f401deSupply{.datasheet = "DS10086",  // STM32F401xD/E
                                                  .run_ua_per_mhz = 128,
                                                  .sleep_ua_per_mhz = 45,
                                                  .peripheral_ua_per_mhz = kPeripheralUaPerMhz};
inline constexpr SupplyFigures kStm32f411Supply{.datasheet = "DS10314",  // STM32F411xC/E
                                                .run_ua_per_mhz = 100,
                                                .sleep_ua_per_mhz = 35,
                                                .peripheral_ua_per_mhz = kPeripheralUaPerMhz};

struct Part {
  const char *name;  // "STM32F401CC"
  const Die *die;
  uint32_t flash_kb, ram_kb;
  const SupplyFigures *supply;
};

inline constexpr Part kParts[] = {
    {"STM32F401CB", &kStm32f401, 128, 64, &kStm32f401bcSupply},
    {"STM32F401CC", &kStm32f401, 256, 64, &kStm32f401bcSupply},
    {"STM32F401CD", &kStm32f401, 384, 96, &kStm32f401deSupply},
    {"STM32F401CE", &kStm32f401, 512, 96, &kStm32f401deSupply},
    {"STM32F411CC", &kStm32f411, 256, 128, &kStm32f411Supply},
    {"STM32F411CE", &kStm32f411, 512, 128, &kStm32f411Supply},
};

// The shipped board's part.
inline constexpr const Part &kDefaultPart = kParts[1];

// The part called `name`, or null.
inline const Part *find_part(std::string_view name) {
  for (const Part &p : kParts) {
    if (name == p.name) {
      return &p;
    }
  }
  return nullptr;
}

}  // namespace emu

#endif  // EMULATOR_SOC_PART_H
