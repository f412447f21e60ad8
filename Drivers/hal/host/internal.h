// Shared state of the host HAL's parts; not for tests or the firmware.
#ifndef HAL_HOST_INTERNAL_H
#define HAL_HOST_INTERNAL_H

#include <cstdint>

#include "hal_host.h"

namespace hal_host::detail {

// Power-on of each part; reset() calls them all.
void reset_clock();
void reset_system();
void reset_record();
void reset_i2c();
void reset_uart();

// Starts the 1 ms tick (HAL_Init).
void arm_tick();
// Moves virtual time on to the next millisecond boundary.
void advance_to_next_tick();
// Ends the current run; outside a run ends the process.
[[noreturn]] void halt(const char *where);

// Record entries are made at the start of a call and get their status at its end.
size_t record(Op op, Args args);
void set_status(size_t index, HAL_StatusTypeDef status);
void set_data(size_t index, const uint8_t *data, size_t size);
inline constexpr size_t kNotRecorded = SIZE_MAX;

// Counts the call and tells whether an injected failure applies to it (HAL_OK if none).
HAL_StatusTypeDef injected(Op op);

bool wiring_checks();
bool rcc_enabled(uint32_t ahb1_bit, uint32_t apb1_bit, uint32_t apb2_bit);
// True when pin `pin` of the port at `port_base` is in an alternate-function mode with `af`
// and the given output type (GPIO_MODE_AF_PP or GPIO_MODE_AF_OD).
bool pin_routed(uintptr_t port_base, unsigned pin, uint32_t mode, uint32_t af);
// The address of GPIO port `index` (A = 0).
uintptr_t gpio_port_base(unsigned index);

}  // namespace hal_host::detail

#endif  // HAL_HOST_INTERNAL_H
