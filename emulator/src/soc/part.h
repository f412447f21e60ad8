// The STM32F401 and STM32F411 parts in the 48-pin package (suffix C) the emulator runs: their
// memories and the clock limits the models hold a firmware to. The two dies share the peripherals
// modelled here; they differ in memory, speed and in the regulator scales and flash wait states
// that go with the speed.
#ifndef EMULATOR_SOC_PART_H
#define EMULATOR_SOC_PART_H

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

struct Part {
  const char *name;  // "STM32F401CC"
  const Die *die;
  uint32_t flash_kb, ram_kb;
};

inline constexpr Part kParts[] = {
    {"STM32F401CB", &kStm32f401, 128, 64},  {"STM32F401CC", &kStm32f401, 256, 64},
    {"STM32F401CD", &kStm32f401, 384, 96},  {"STM32F401CE", &kStm32f401, 512, 96},
    {"STM32F411CC", &kStm32f411, 256, 128}, {"STM32F411CE", &kStm32f411, 512, 128},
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
