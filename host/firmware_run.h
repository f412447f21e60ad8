// Running the firmware's own main on the host: power-on of the host HAL and of the firmware's
// globals, and a run for a span of virtual time. Header-only, so it links against whichever
// build of the application the program or test brings (the real one, or one with a scripted
// driver).
#ifndef HOST_FIRMWARE_RUN_H
#define HOST_FIRMWARE_RUN_H

#include <cstdint>

#include "hal_host.h"
#include "main.h"
#include "stm32f4xx_it.h"

// The firmware's main, renamed for the host build.
int firmware_main();

namespace fw_host {

// The application's zero-initialised data, gathered by app_state.ld.
extern "C" unsigned char fw_app_bss_start[];
extern "C" unsigned char fw_app_bss_end[];

// Clears the application's .bss byte by byte. Under AddressSanitizer the range holds the
// poisoned red zones between the globals as well; they are cleared too, unchecked, and stay
// poisoned in the shadow.
__attribute__((no_sanitize("address"))) inline void clear_app_bss() {
  for (volatile unsigned char *p = fw_app_bss_start; p != fw_app_bss_end; ++p) {
    *p = 0U;
  }
}

// Power-on: the host HAL back to reset with wiring checks on and SysTick_Handler on the tick,
// and the application's zero-initialised data cleared, as the start-up code leaves it: the
// handles come up in the HAL's reset state.
inline void power_on() {
  hal_host::reset();
  hal_host::set_wiring_checks(true);
  hal_host::set_tick_handler(&SysTick_Handler);
  clear_app_bss();
}

// Runs the firmware from reset for `duration_us` of virtual time (hal_host::kForever: until it
// halts or is stopped). Call power_on() and attach the bus first.
inline hal_host::RunResult run_firmware(uint64_t duration_us) {
  return hal_host::run_for([](void * /*ctx*/) { (void)firmware_main(); }, nullptr, duration_us);
}

}  // namespace fw_host

#endif  // HOST_FIRMWARE_RUN_H
