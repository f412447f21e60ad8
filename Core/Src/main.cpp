// The application: board bring-up, sensor detection and the endless report cycle.
#include "main.h"

#include "bmp280.h"
#include "board_config.h"
#include "report_format.h"
#include "uart.h"

// The handles have static storage because bmp280.i2c keeps a pointer to hi2c1 for the whole run.
I2C_HandleTypeDef hi2c1;
UART_HandleTypeDef huart1;
BMP280_HandleTypedef bmp280;
float pressure, temperature, humidity;
// One buffer serves every message: each format call overwrites the last text, which is fine
// because uartx_write_text blocks until its bytes are sent. The longest report fits: three floats
// of at most 43 characters (sign, 39 digits, point, two decimals) plus 50 fixed characters and the
// NUL make 180 bytes.
uint8_t Data[256];

static void MX_GPIO_Init(void);
static void MX_I2C1_Init(void);
static void MX_USART1_UART_Init(void);

int main(void) {
  // HAL_Init comes first because it starts the millisecond tick that the time-outs in the clock
  // set-up rely on. The clocks come before the I2C and UART set-up, whose bit rates are computed
  // from the bus clocks in force at that moment.
  HAL_Init();
  SystemClock_Config();
  MX_GPIO_Init();
  MX_I2C1_Init();
  MX_USART1_UART_Init();

  bmp280_init_default_params(&bmp280.params);
  bmp280.addr = BOARD_SENSOR_ADDRESS7;
  bmp280.i2c = &hi2c1;

  char *const text = reinterpret_cast<char *>(Data);

  // Without a responding sensor the program stays here, repeating the message after each pause; no
  // report is sent before one set-up succeeds.
  while (!bmp280_init(&bmp280, &bmp280.params)) {
    format_text(text, sizeof Data, "BMP280 initialization failed\n");
    uartx_write_text(&huart1, Data);
    HAL_Delay(BOARD_RETRY_DELAY_MS);
  }

  // Decided once, after the first successful set-up; the set-up repeated in the loop below does
  // not change it.
  const bool bme280p = bmp280.id == BME280_CHIP_ID;
  format_chip_found(text, sizeof Data, bme280p ? "BME280" : "BMP280");
  uartx_write_text(&huart1, Data);

  for (;;) {
    // The interval between reports is this wait plus BOARD_REPORT_PERIOD_MS, plus the time for the
    // read and the transmission.
    HAL_Delay(BOARD_PRE_READ_DELAY_MS);
    // A failed read is retried after its pause without the pre-read wait. The sensor is set up
    // again before the pause: one that lost power has lost its settings, and the first
    // conversion after the set-up ends well within the pause.
    while (!bmp280_read_float(&bmp280, &temperature, &pressure, &humidity)) {
      format_text(text, sizeof Data, "Temperature/pressure reading failed\n");
      uartx_write_text(&huart1, Data);
      (void)bmp280_init(&bmp280, &bmp280.params);
      HAL_Delay(BOARD_RETRY_DELAY_MS);
    }
    if (BOARD_REPORTS_HUMIDITY && bme280p) {
      format_report_humidity(text, sizeof Data, pressure, temperature, humidity);
    } else {
      format_report(text, sizeof Data, pressure, temperature);
    }
    uartx_write_text(&huart1, Data);
    HAL_Delay(BOARD_REPORT_PERIOD_MS);
  }
}

namespace {

// RCC_HCLK_DIVx for an APB divider of the board.
constexpr uint32_t apb_divider(uint32_t div) {
  // 16 has no case of its own and shares the default; the static_assert below keeps other values
  // from landing there.
  switch (div) {
    case 1U:
      return RCC_HCLK_DIV1;
    case 2U:
      return RCC_HCLK_DIV2;
    case 4U:
      return RCC_HCLK_DIV4;
    case 8U:
      return RCC_HCLK_DIV8;
    default:
      return RCC_HCLK_DIV16;
  }
}

constexpr bool apb_divider_valid(uint32_t div) {
  return div == 1U || div == 2U || div == 4U || div == 8U || div == 16U;
}

static_assert(apb_divider_valid(BOARD_APB1_DIV) && apb_divider_valid(BOARD_APB2_DIV),
              "APB dividers are 1, 2, 4, 8 or 16");
static_assert(BOARD_AHB_DIV == 1U, "AHBCLKDivider below is RCC_SYSCLK_DIV1");
// The HAL's PLLP constants equal their divisors, so BOARD_PLL_P can be stored in the PLL settings
// without a mapping like apb_divider.
static_assert(BOARD_PLL_P == RCC_PLLP_DIV2 || BOARD_PLL_P == RCC_PLLP_DIV4 ||
                  BOARD_PLL_P == RCC_PLLP_DIV6 || BOARD_PLL_P == RCC_PLLP_DIV8,
              "PLLP divides by 2, 4, 6 or 8");
static_assert(BOARD_FLASH_LATENCY <= FLASH_LATENCY_3, "FLASH_LATENCY_0 .. FLASH_LATENCY_3");

}  // namespace

extern "C" void SystemClock_Config(void) {
  RCC_OscInitTypeDef RCC_OscInitStruct = {};
  RCC_ClkInitTypeDef RCC_ClkInitStruct = {};

  // The PWR registers ignore writes until their clock runs, so this precedes the voltage scale.
  // Scale 2 is the one that permits 84 MHz on the STM32F401.
  __HAL_RCC_PWR_CLK_ENABLE();
  __HAL_PWR_VOLTAGESCALING_CONFIG(PWR_REGULATOR_VOLTAGE_SCALE2);

  // 25 MHz crystal / 25 * 336 / 4 = 84 MHz, the VCO at 336 MHz.
  RCC_OscInitStruct.OscillatorType = RCC_OSCILLATORTYPE_HSE;
  RCC_OscInitStruct.HSEState = RCC_HSE_ON;
  RCC_OscInitStruct.PLL.PLLState = RCC_PLL_ON;
  RCC_OscInitStruct.PLL.PLLSource = RCC_PLLSOURCE_HSE;
  RCC_OscInitStruct.PLL.PLLM = BOARD_PLL_M;
  RCC_OscInitStruct.PLL.PLLN = BOARD_PLL_N;
  RCC_OscInitStruct.PLL.PLLP = BOARD_PLL_P;
  // Q divides the same VCO for the 48 MHz domain and has no effect on the system clock.
  RCC_OscInitStruct.PLL.PLLQ = BOARD_PLL_Q;
  if (HAL_RCC_OscConfig(&RCC_OscInitStruct) != HAL_OK) {
    Error_Handler();
  }

  // APB1 may not exceed 42 MHz; two flash wait states for 84 MHz.
  RCC_ClkInitStruct.ClockType =
      RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
  RCC_ClkInitStruct.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
  RCC_ClkInitStruct.AHBCLKDivider = RCC_SYSCLK_DIV1;
  RCC_ClkInitStruct.APB1CLKDivider = apb_divider(BOARD_APB1_DIV);
  RCC_ClkInitStruct.APB2CLKDivider = apb_divider(BOARD_APB2_DIV);
  // Runs after the PLL has locked, since it switches the core onto it. The HAL raises the flash
  // wait states before a faster clock takes effect.
  if (HAL_RCC_ClockConfig(&RCC_ClkInitStruct, BOARD_FLASH_LATENCY) != HAL_OK) {
    Error_Handler();
  }
}

// Port clocks only; the pins are assigned by the peripheral MSP callbacks.
static void MX_GPIO_Init(void) {
  __HAL_RCC_GPIOH_CLK_ENABLE();
  __HAL_RCC_GPIOA_CLK_ENABLE();
  __HAL_RCC_GPIOB_CLK_ENABLE();
}

// HAL_I2C_Init calls HAL_I2C_MspInit, which assigns the pins, before it programs the timing from
// the APB1 clock.
static void MX_I2C1_Init(void) {
  hi2c1.Instance = I2C1;
  hi2c1.Init.ClockSpeed = BOARD_I2C1_CLOCK_HZ;
  hi2c1.Init.DutyCycle = I2C_DUTYCYCLE_2;
  hi2c1.Init.OwnAddress1 = 0;
  hi2c1.Init.AddressingMode = I2C_ADDRESSINGMODE_7BIT;
  hi2c1.Init.DualAddressMode = I2C_DUALADDRESS_DISABLE;
  hi2c1.Init.OwnAddress2 = 0;
  hi2c1.Init.GeneralCallMode = I2C_GENERALCALL_DISABLE;
  hi2c1.Init.NoStretchMode = I2C_NOSTRETCH_DISABLE;
  if (HAL_I2C_Init(&hi2c1) != HAL_OK) {
    Error_Handler();
  }
}

static void MX_USART1_UART_Init(void) {
  huart1.Instance = USART1;
  huart1.Init.BaudRate = BOARD_CONSOLE_BAUD;
  huart1.Init.WordLength = UART_WORDLENGTH_8B;
  huart1.Init.StopBits = UART_STOPBITS_1;
  huart1.Init.Parity = UART_PARITY_NONE;
  huart1.Init.Mode = UART_MODE_TX_RX;
  huart1.Init.HwFlowCtl = UART_HWCONTROL_NONE;
  huart1.Init.OverSampling = UART_OVERSAMPLING_16;
  if (HAL_UART_Init(&huart1) != HAL_OK) {
    Error_Handler();
  }
}

// With interrupts masked the tick stands still, so HAL_Delay would never return here. Nothing is
// printed either: the clock and I2C set-up can fail before the UART exists.
extern "C" void Error_Handler(void) {
  __disable_irq();
  for (;;) {
    HAL_HALT_POINT("Error_Handler");
  }
}
