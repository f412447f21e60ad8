// GPIO pin configuration.
#include <stdint.h>

#include "hal_target.h"
#include "stm32f401_gpio.h"
#include "stm32f4xx_hal.h"

namespace {

// GPIO_InitTypeDef::Mode packs the MODER value in bits 1:0 and the output type in bit 4.
constexpr uint32_t kModeModer_Msk = 0x3U;
constexpr uint32_t kModeOpenDrain = 0x10U;
static_assert((GPIO_MODE_AF_OD & kModeModer_Msk) == GPIO_MODER_AF);
static_assert((GPIO_MODE_OUTPUT_PP & kModeModer_Msk) == GPIO_MODER_OUTPUT);
static_assert((GPIO_MODE_ANALOG & kModeModer_Msk) == GPIO_MODER_ANALOG);
static_assert((GPIO_MODE_AF_OD & kModeOpenDrain) != 0U && (GPIO_MODE_AF_PP & kModeOpenDrain) == 0U);

// Replaces the `width`-bit field of pin `pin` in `reg` by `value`.
void set_field(volatile uint32_t &reg, uint32_t pin, uint32_t width, uint32_t mask,
               uint32_t value) {
  const uint32_t shift = pin * width;
  reg = (reg & ~(mask << shift)) | ((value & mask) << shift);
}

}  // namespace

namespace hal_target {

void gpio_set_mode(GPIO_TypeDef *port, uint32_t pin, uint32_t moder) {
  set_field(port->MODER, pin, GPIO_MODER_WIDTH, GPIO_MODER_Msk, moder);
}

}  // namespace hal_target

extern "C" {

// Configures every pin of the mask. Speed, output type, pull and alternate function are set
// before MODER, so a pin changes its function only once everything else is in place and never
// drives the wrong level or function in between.
void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_Init) {
  if (GPIOx == nullptr || GPIO_Init == nullptr) {
    return;
  }
  const uint32_t moder = GPIO_Init->Mode & kModeModer_Msk;
  const bool drives = moder == GPIO_MODER_OUTPUT || moder == GPIO_MODER_AF;
  for (uint32_t pin = 0U; pin < GPIO_PIN_COUNT; ++pin) {
    if ((GPIO_Init->Pin & (1U << pin)) == 0U) {
      continue;
    }
    if (drives) {
      set_field(GPIOx->OSPEEDR, pin, GPIO_OSPEEDR_WIDTH, GPIO_OSPEEDR_Msk, GPIO_Init->Speed);
      const uint32_t otype = (GPIO_Init->Mode & kModeOpenDrain) != 0U ? GPIO_OTYPER_OD : 0U;
      set_field(GPIOx->OTYPER, pin, 1U, GPIO_OTYPER_OD, otype);
    }
    // Analog pins need the pulls off; the other modes take what was asked.
    const uint32_t pull = moder == GPIO_MODER_ANALOG ? GPIO_NOPULL : GPIO_Init->Pull;
    set_field(GPIOx->PUPDR, pin, GPIO_PUPDR_WIDTH, GPIO_PUPDR_Msk, pull);
    if (moder == GPIO_MODER_AF) {
      set_field(GPIOx->AFR[pin / GPIO_AFR_PINS_PER_REG], pin % GPIO_AFR_PINS_PER_REG,
                GPIO_AFR_WIDTH, GPIO_AFR_Msk, GPIO_Init->Alternate);
    }
    hal_target::gpio_set_mode(GPIOx, pin, moder);
  }
}

}  // extern "C"
