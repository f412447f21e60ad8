// The HAL contract: the types, constants and operations of the STM32F4 HAL that this firmware
// uses, with the values the firmware relies on. Two implementations stand behind it:
// Drivers/hal/target (the registers of the STM32F401) and Drivers/hal/host (a virtual clock and
// bus and serial back-ends). Nothing here is taken from a vendor header; names follow the HAL's
// so that the application reads as HAL code does.
#ifndef STM32F4XX_HAL_H
#define STM32F4XX_HAL_H

#include <stddef.h>
#include <stdint.h>

#include "stm32f4xx_hal_conf.h"

extern "C" {

// ---------------------------------------------------------------------------------------------
// Status and handle state

typedef enum : uint8_t {
  HAL_OK = 0x00U,
  HAL_ERROR = 0x01U,
  HAL_BUSY = 0x02U,
  HAL_TIMEOUT = 0x03U,
} HAL_StatusTypeDef;

// A zeroed handle is in the reset state: the next HAL_xxx_Init calls the MSP callback first.
typedef enum : uint8_t {
  HAL_I2C_STATE_RESET = 0x00U,
  HAL_I2C_STATE_READY = 0x20U,
  HAL_I2C_STATE_BUSY = 0x24U,
  HAL_I2C_STATE_ERROR = 0xE0U,
} HAL_I2C_StateTypeDef;

typedef enum : uint8_t {
  HAL_UART_STATE_RESET = 0x00U,
  HAL_UART_STATE_READY = 0x20U,
  HAL_UART_STATE_BUSY_TX = 0x21U,
  HAL_UART_STATE_BUSY_RX = 0x22U,
  HAL_UART_STATE_ERROR = 0xE0U,
} HAL_UART_StateTypeDef;

// Error codes kept in the handles after a failed transfer.
inline constexpr uint32_t HAL_I2C_ERROR_NONE = 0x00U;
inline constexpr uint32_t HAL_I2C_ERROR_BERR = 0x01U;
inline constexpr uint32_t HAL_I2C_ERROR_ARLO = 0x02U;
inline constexpr uint32_t HAL_I2C_ERROR_AF = 0x04U;
inline constexpr uint32_t HAL_I2C_ERROR_TIMEOUT = 0x20U;
inline constexpr uint32_t HAL_UART_ERROR_NONE = 0x00U;
inline constexpr uint32_t HAL_UART_ERROR_TIMEOUT = 0x20U;

inline constexpr uint32_t HAL_MAX_DELAY = 0xFFFFFFFFU;

// ---------------------------------------------------------------------------------------------
// Register blocks, laid out as the reference manual gives them. The handles point at these.

typedef struct {
  volatile uint32_t CR;          // 0x00
  volatile uint32_t PLLCFGR;     // 0x04
  volatile uint32_t CFGR;        // 0x08
  volatile uint32_t CIR;         // 0x0C
  volatile uint32_t AHB1RSTR;    // 0x10
  volatile uint32_t AHB2RSTR;    // 0x14
  uint32_t RESERVED0[2];         // 0x18
  volatile uint32_t APB1RSTR;    // 0x20
  volatile uint32_t APB2RSTR;    // 0x24
  uint32_t RESERVED1[2];         // 0x28
  volatile uint32_t AHB1ENR;     // 0x30
  volatile uint32_t AHB2ENR;     // 0x34
  uint32_t RESERVED2[2];         // 0x38
  volatile uint32_t APB1ENR;     // 0x40
  volatile uint32_t APB2ENR;     // 0x44
  uint32_t RESERVED3[2];         // 0x48
  volatile uint32_t AHB1LPENR;   // 0x50
  volatile uint32_t AHB2LPENR;   // 0x54
  uint32_t RESERVED4[2];         // 0x58
  volatile uint32_t APB1LPENR;   // 0x60
  volatile uint32_t APB2LPENR;   // 0x64
  uint32_t RESERVED5[2];         // 0x68
  volatile uint32_t BDCR;        // 0x70
  volatile uint32_t CSR;         // 0x74
  uint32_t RESERVED6[2];         // 0x78
  volatile uint32_t SSCGR;       // 0x80
  volatile uint32_t PLLI2SCFGR;  // 0x84
  uint32_t RESERVED7;            // 0x88
  volatile uint32_t DCKCFGR;     // 0x8C
} RCC_TypeDef;

typedef struct {
  volatile uint32_t CR;   // 0x00
  volatile uint32_t CSR;  // 0x04
} PWR_TypeDef;

typedef struct {
  volatile uint32_t MODER;    // 0x00
  volatile uint32_t OTYPER;   // 0x04
  volatile uint32_t OSPEEDR;  // 0x08
  volatile uint32_t PUPDR;    // 0x0C
  volatile uint32_t IDR;      // 0x10
  volatile uint32_t ODR;      // 0x14
  volatile uint32_t BSRR;     // 0x18
  volatile uint32_t LCKR;     // 0x1C
  volatile uint32_t AFR[2];   // 0x20, 0x24
} GPIO_TypeDef;

typedef struct {
  volatile uint32_t CR1;    // 0x00
  volatile uint32_t CR2;    // 0x04
  volatile uint32_t OAR1;   // 0x08
  volatile uint32_t OAR2;   // 0x0C
  volatile uint32_t DR;     // 0x10
  volatile uint32_t SR1;    // 0x14
  volatile uint32_t SR2;    // 0x18
  volatile uint32_t CCR;    // 0x1C
  volatile uint32_t TRISE;  // 0x20
  volatile uint32_t FLTR;   // 0x24
} I2C_TypeDef;

typedef struct {
  volatile uint32_t SR;    // 0x00
  volatile uint32_t DR;    // 0x04
  volatile uint32_t BRR;   // 0x08
  volatile uint32_t CR1;   // 0x0C
  volatile uint32_t CR2;   // 0x10
  volatile uint32_t CR3;   // 0x14
  volatile uint32_t GTPR;  // 0x18
} USART_TypeDef;

// ---------------------------------------------------------------------------------------------
// Memory map of the STM32F401xC

inline constexpr uint32_t FLASH_BASE = 0x08000000U;
inline constexpr uint32_t FLASH_END = 0x0803FFFFU;
inline constexpr uint32_t SRAM1_BASE = 0x20000000U;
inline constexpr uint32_t PERIPH_BASE = 0x40000000U;
inline constexpr uint32_t PWR_BASE = 0x40007000U;
inline constexpr uint32_t I2C1_BASE = 0x40005400U;
inline constexpr uint32_t USART1_BASE = 0x40011000U;
inline constexpr uint32_t GPIOA_BASE = 0x40020000U;
inline constexpr uint32_t GPIOB_BASE = 0x40020400U;
inline constexpr uint32_t GPIOH_BASE = 0x40021C00U;
inline constexpr uint32_t RCC_BASE = 0x40023800U;
inline constexpr uint32_t FLASH_R_BASE = 0x40023C00U;

// Peripheral instances. The handles only compare and pass these; the host never dereferences
// them. RCC and PWR are touched directly by the clock-enable steps below, so on the host they
// name a register model in memory.
#define I2C1 (reinterpret_cast<I2C_TypeDef *>(I2C1_BASE))
#define USART1 (reinterpret_cast<USART_TypeDef *>(USART1_BASE))
#define GPIOA (reinterpret_cast<GPIO_TypeDef *>(GPIOA_BASE))
#define GPIOB (reinterpret_cast<GPIO_TypeDef *>(GPIOB_BASE))
#define GPIOH (reinterpret_cast<GPIO_TypeDef *>(GPIOH_BASE))

// RCC and PWR, the interrupt mask and the stop-for-ever loop body come from the implementation's
// own port header, found on its include path (Drivers/hal/target/include or
// Drivers/hal/host/include).
#include "stm32f4xx_hal_port.h"

// ---------------------------------------------------------------------------------------------
// Clock-enable steps: set the enable bit, then read it back so the write has reached the RCC
// before the peripheral is touched.

inline constexpr uint32_t RCC_AHB1ENR_GPIOAEN = 1U << 0;
inline constexpr uint32_t RCC_AHB1ENR_GPIOBEN = 1U << 1;
inline constexpr uint32_t RCC_AHB1ENR_GPIOHEN = 1U << 7;
inline constexpr uint32_t RCC_APB1ENR_I2C1EN = 1U << 21;
inline constexpr uint32_t RCC_APB1ENR_PWREN = 1U << 28;
inline constexpr uint32_t RCC_APB2ENR_USART1EN = 1U << 4;
inline constexpr uint32_t RCC_APB2ENR_SYSCFGEN = 1U << 14;

inline void hal_rcc_enable(volatile uint32_t *reg, uint32_t bit) {
  *reg = *reg | bit;
  volatile uint32_t tmpreg = *reg & bit;
  (void)tmpreg;
}

#define __HAL_RCC_GPIOA_CLK_ENABLE() hal_rcc_enable(&RCC->AHB1ENR, RCC_AHB1ENR_GPIOAEN)
#define __HAL_RCC_GPIOB_CLK_ENABLE() hal_rcc_enable(&RCC->AHB1ENR, RCC_AHB1ENR_GPIOBEN)
#define __HAL_RCC_GPIOH_CLK_ENABLE() hal_rcc_enable(&RCC->AHB1ENR, RCC_AHB1ENR_GPIOHEN)
#define __HAL_RCC_I2C1_CLK_ENABLE() hal_rcc_enable(&RCC->APB1ENR, RCC_APB1ENR_I2C1EN)
#define __HAL_RCC_PWR_CLK_ENABLE() hal_rcc_enable(&RCC->APB1ENR, RCC_APB1ENR_PWREN)
#define __HAL_RCC_USART1_CLK_ENABLE() hal_rcc_enable(&RCC->APB2ENR, RCC_APB2ENR_USART1EN)
#define __HAL_RCC_SYSCFG_CLK_ENABLE() hal_rcc_enable(&RCC->APB2ENR, RCC_APB2ENR_SYSCFGEN)

// Regulator voltage scaling, PWR_CR bits 15:14.
inline constexpr uint32_t PWR_CR_VOS = 0x0000C000U;
inline constexpr uint32_t PWR_REGULATOR_VOLTAGE_SCALE2 = 0x00008000U;
inline constexpr uint32_t PWR_REGULATOR_VOLTAGE_SCALE3 = 0x00004000U;

inline void hal_pwr_voltage_scaling(uint32_t scale) {
  PWR->CR = (PWR->CR & ~PWR_CR_VOS) | scale;
  volatile uint32_t tmpreg = PWR->CR & PWR_CR_VOS;
  (void)tmpreg;
}

#define __HAL_PWR_VOLTAGESCALING_CONFIG(scale) hal_pwr_voltage_scaling(scale)

// ---------------------------------------------------------------------------------------------
// Interrupt masking and the "stop here for ever" loops: from the port header.
//
// __disable_irq() / __enable_irq() mask and unmask interrupts (PRIMASK on the board).
// HAL_HALT_POINT(where) is the body of every "stop here for ever" loop (Error_Handler, the fault
// handlers): on the board an empty statement the compiler must keep, so the loop stays a loop in
// its own function, where a debugger or the emulator finds it; elsewhere whatever stands for it.

// ---------------------------------------------------------------------------------------------
// System and tick

inline constexpr uint32_t NVIC_PRIORITYGROUP_4 = 0x00000003U;  // 4 bits pre-emption, 0 sub

extern uint32_t SystemCoreClock;

HAL_StatusTypeDef HAL_Init(void);
void HAL_MspInit(void);
void HAL_IncTick(void);
uint32_t HAL_GetTick(void);
void HAL_Delay(uint32_t Delay);

// ---------------------------------------------------------------------------------------------
// RCC

inline constexpr uint32_t RCC_OSCILLATORTYPE_NONE = 0x0U;
inline constexpr uint32_t RCC_OSCILLATORTYPE_HSE = 0x1U;
inline constexpr uint32_t RCC_OSCILLATORTYPE_HSI = 0x2U;
inline constexpr uint32_t RCC_HSE_OFF = 0x0U;
inline constexpr uint32_t RCC_HSE_ON = 0x00010000U;
inline constexpr uint32_t RCC_PLL_NONE = 0x0U;
inline constexpr uint32_t RCC_PLL_OFF = 0x1U;
inline constexpr uint32_t RCC_PLL_ON = 0x2U;
inline constexpr uint32_t RCC_PLLSOURCE_HSI = 0x0U;
inline constexpr uint32_t RCC_PLLSOURCE_HSE = 0x00400000U;
inline constexpr uint32_t RCC_PLLP_DIV2 = 2U;
inline constexpr uint32_t RCC_PLLP_DIV4 = 4U;
inline constexpr uint32_t RCC_PLLP_DIV6 = 6U;
inline constexpr uint32_t RCC_PLLP_DIV8 = 8U;

inline constexpr uint32_t RCC_CLOCKTYPE_SYSCLK = 0x1U;
inline constexpr uint32_t RCC_CLOCKTYPE_HCLK = 0x2U;
inline constexpr uint32_t RCC_CLOCKTYPE_PCLK1 = 0x4U;
inline constexpr uint32_t RCC_CLOCKTYPE_PCLK2 = 0x8U;
inline constexpr uint32_t RCC_SYSCLKSOURCE_HSI = 0x0U;
inline constexpr uint32_t RCC_SYSCLKSOURCE_HSE = 0x1U;
inline constexpr uint32_t RCC_SYSCLKSOURCE_PLLCLK = 0x2U;
// AHB prescaler, the value of RCC_CFGR HPRE in bits 7:4.
inline constexpr uint32_t RCC_SYSCLK_DIV1 = 0x00U;
inline constexpr uint32_t RCC_SYSCLK_DIV2 = 0x80U;
// APB prescalers, the value of RCC_CFGR PPRE1 in bits 12:10 (PPRE2 takes the same value << 3).
inline constexpr uint32_t RCC_HCLK_DIV1 = 0x0000U;
inline constexpr uint32_t RCC_HCLK_DIV2 = 0x1000U;
inline constexpr uint32_t RCC_HCLK_DIV4 = 0x1400U;
inline constexpr uint32_t RCC_HCLK_DIV8 = 0x1800U;
inline constexpr uint32_t RCC_HCLK_DIV16 = 0x1C00U;

inline constexpr uint32_t FLASH_LATENCY_0 = 0U;
inline constexpr uint32_t FLASH_LATENCY_1 = 1U;
inline constexpr uint32_t FLASH_LATENCY_2 = 2U;
inline constexpr uint32_t FLASH_LATENCY_3 = 3U;

typedef struct {
  uint32_t PLLState;   // RCC_PLL_NONE, RCC_PLL_OFF or RCC_PLL_ON
  uint32_t PLLSource;  // RCC_PLLSOURCE_HSI or RCC_PLLSOURCE_HSE
  uint32_t PLLM;       // 2..63, input divider
  uint32_t PLLN;       // 50..432, VCO multiplier
  uint32_t PLLP;       // RCC_PLLP_DIVx, system clock divider
  uint32_t PLLQ;       // 2..15, 48 MHz domain divider
} RCC_PLLInitTypeDef;

typedef struct {
  uint32_t OscillatorType;  // RCC_OSCILLATORTYPE_x to configure
  uint32_t HSEState;
  uint32_t LSEState;
  uint32_t HSIState;
  uint32_t HSICalibrationValue;
  uint32_t LSIState;
  RCC_PLLInitTypeDef PLL;
} RCC_OscInitTypeDef;

typedef struct {
  uint32_t ClockType;  // RCC_CLOCKTYPE_x to configure
  uint32_t SYSCLKSource;
  uint32_t AHBCLKDivider;
  uint32_t APB1CLKDivider;
  uint32_t APB2CLKDivider;
} RCC_ClkInitTypeDef;

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef *RCC_OscInitStruct);
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *RCC_ClkInitStruct, uint32_t FLatency);

// ---------------------------------------------------------------------------------------------
// GPIO

inline constexpr uint16_t GPIO_PIN_0 = 0x0001U;
inline constexpr uint16_t GPIO_PIN_1 = 0x0002U;
inline constexpr uint16_t GPIO_PIN_2 = 0x0004U;
inline constexpr uint16_t GPIO_PIN_3 = 0x0008U;
inline constexpr uint16_t GPIO_PIN_4 = 0x0010U;
inline constexpr uint16_t GPIO_PIN_5 = 0x0020U;
inline constexpr uint16_t GPIO_PIN_6 = 0x0040U;
inline constexpr uint16_t GPIO_PIN_7 = 0x0080U;
inline constexpr uint16_t GPIO_PIN_8 = 0x0100U;
inline constexpr uint16_t GPIO_PIN_9 = 0x0200U;
inline constexpr uint16_t GPIO_PIN_10 = 0x0400U;
inline constexpr uint16_t GPIO_PIN_11 = 0x0800U;
inline constexpr uint16_t GPIO_PIN_12 = 0x1000U;
inline constexpr uint16_t GPIO_PIN_13 = 0x2000U;
inline constexpr uint16_t GPIO_PIN_14 = 0x4000U;
inline constexpr uint16_t GPIO_PIN_15 = 0x8000U;

// Mode: bits 1:0 the MODER value, bit 4 the output type (1 = open drain).
inline constexpr uint32_t GPIO_MODE_INPUT = 0x00U;
inline constexpr uint32_t GPIO_MODE_OUTPUT_PP = 0x01U;
inline constexpr uint32_t GPIO_MODE_OUTPUT_OD = 0x11U;
inline constexpr uint32_t GPIO_MODE_AF_PP = 0x02U;
inline constexpr uint32_t GPIO_MODE_AF_OD = 0x12U;
inline constexpr uint32_t GPIO_MODE_ANALOG = 0x03U;

inline constexpr uint32_t GPIO_NOPULL = 0x0U;
inline constexpr uint32_t GPIO_PULLUP = 0x1U;
inline constexpr uint32_t GPIO_PULLDOWN = 0x2U;

inline constexpr uint32_t GPIO_SPEED_FREQ_LOW = 0x0U;
inline constexpr uint32_t GPIO_SPEED_FREQ_MEDIUM = 0x1U;
inline constexpr uint32_t GPIO_SPEED_FREQ_HIGH = 0x2U;
inline constexpr uint32_t GPIO_SPEED_FREQ_VERY_HIGH = 0x3U;

inline constexpr uint32_t GPIO_AF4_I2C1 = 0x04U;
inline constexpr uint32_t GPIO_AF7_USART1 = 0x07U;

typedef struct {
  uint32_t Pin;        // GPIO_PIN_x mask
  uint32_t Mode;       // GPIO_MODE_x
  uint32_t Pull;       // GPIO_NOPULL, GPIO_PULLUP, GPIO_PULLDOWN
  uint32_t Speed;      // GPIO_SPEED_FREQ_x
  uint32_t Alternate;  // GPIO_AFx_y, used in the alternate-function modes
} GPIO_InitTypeDef;

void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_Init);

// ---------------------------------------------------------------------------------------------
// I2C

inline constexpr uint32_t I2C_DUTYCYCLE_2 = 0x00000000U;
inline constexpr uint32_t I2C_DUTYCYCLE_16_9 = 0x00004000U;
inline constexpr uint32_t I2C_ADDRESSINGMODE_7BIT = 0x00004000U;
inline constexpr uint32_t I2C_ADDRESSINGMODE_10BIT = 0x0000C000U;
inline constexpr uint32_t I2C_DUALADDRESS_DISABLE = 0x00000000U;
inline constexpr uint32_t I2C_GENERALCALL_DISABLE = 0x00000000U;
inline constexpr uint32_t I2C_NOSTRETCH_DISABLE = 0x00000000U;
inline constexpr uint16_t I2C_MEMADD_SIZE_8BIT = 0x0001U;
inline constexpr uint16_t I2C_MEMADD_SIZE_16BIT = 0x0010U;
// How long a transfer waits for a busy bus to become free before it gives up, in ms.
inline constexpr uint32_t I2C_TIMEOUT_BUSY_FLAG = 25U;

typedef struct {
  uint32_t ClockSpeed;  // SCL frequency in Hz, up to 400000
  uint32_t DutyCycle;
  uint32_t OwnAddress1;
  uint32_t AddressingMode;
  uint32_t DualAddressMode;
  uint32_t OwnAddress2;
  uint32_t GeneralCallMode;
  uint32_t NoStretchMode;
} I2C_InitTypeDef;

typedef struct {
  I2C_TypeDef *Instance;
  I2C_InitTypeDef Init;
  volatile HAL_I2C_StateTypeDef State;
  volatile uint32_t ErrorCode;
} I2C_HandleTypeDef;

HAL_StatusTypeDef HAL_I2C_Init(I2C_HandleTypeDef *hi2c);
void HAL_I2C_MspInit(I2C_HandleTypeDef *hi2c);

// START, DevAddress+W, MemAddress, repeated START, DevAddress+R, Size bytes, STOP.
// HAL_OK when every byte arrived; HAL_ERROR on a missing acknowledge (STOP sent, AF cleared);
// HAL_BUSY when the bus stayed busy for I2C_TIMEOUT_BUSY_FLAG ms before the START;
// HAL_TIMEOUT when a step did not complete within Timeout ms. The handle stays usable after any.
HAL_StatusTypeDef HAL_I2C_Mem_Read(I2C_HandleTypeDef *hi2c, uint16_t DevAddress,
                                   uint16_t MemAddress, uint16_t MemAddSize, uint8_t *pData,
                                   uint16_t Size, uint32_t Timeout);

// START, DevAddress+W, MemAddress, Size bytes, STOP. Statuses as for HAL_I2C_Mem_Read; HAL_OK only
// when every byte was acknowledged.
HAL_StatusTypeDef HAL_I2C_Mem_Write(I2C_HandleTypeDef *hi2c, uint16_t DevAddress,
                                    uint16_t MemAddress, uint16_t MemAddSize, uint8_t *pData,
                                    uint16_t Size, uint32_t Timeout);

// ---------------------------------------------------------------------------------------------
// UART

inline constexpr uint32_t UART_WORDLENGTH_8B = 0x00000000U;
inline constexpr uint32_t UART_WORDLENGTH_9B = 0x00001000U;
inline constexpr uint32_t UART_STOPBITS_1 = 0x00000000U;
inline constexpr uint32_t UART_STOPBITS_2 = 0x00002000U;
inline constexpr uint32_t UART_PARITY_NONE = 0x00000000U;
inline constexpr uint32_t UART_PARITY_EVEN = 0x00000400U;
inline constexpr uint32_t UART_PARITY_ODD = 0x00000600U;
inline constexpr uint32_t UART_MODE_RX = 0x00000004U;
inline constexpr uint32_t UART_MODE_TX = 0x00000008U;
inline constexpr uint32_t UART_MODE_TX_RX = 0x0000000CU;
inline constexpr uint32_t UART_HWCONTROL_NONE = 0x00000000U;
inline constexpr uint32_t UART_OVERSAMPLING_16 = 0x00000000U;
inline constexpr uint32_t UART_OVERSAMPLING_8 = 0x00008000U;

typedef struct {
  uint32_t BaudRate;
  uint32_t WordLength;
  uint32_t StopBits;
  uint32_t Parity;
  uint32_t Mode;
  uint32_t HwFlowCtl;
  uint32_t OverSampling;
} UART_InitTypeDef;

typedef struct {
  USART_TypeDef *Instance;
  UART_InitTypeDef Init;
  volatile HAL_UART_StateTypeDef gState;
  volatile HAL_UART_StateTypeDef RxState;
  volatile uint32_t ErrorCode;
} UART_HandleTypeDef;

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *huart);
void HAL_UART_MspInit(UART_HandleTypeDef *huart);

// Sends Size bytes; returns once the last has left the transmitter completely (TC), HAL_TIMEOUT
// when that took longer than Timeout ms, HAL_ERROR on bad arguments.
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef *huart, const uint8_t *pData, uint16_t Size,
                                    uint32_t Timeout);

// Receives Size bytes; HAL_TIMEOUT when they did not all arrive within Timeout ms.
HAL_StatusTypeDef HAL_UART_Receive(UART_HandleTypeDef *huart, uint8_t *pData, uint16_t Size,
                                   uint32_t Timeout);

}  // extern "C"

#endif  // STM32F4XX_HAL_H
