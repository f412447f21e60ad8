// The application: board bring-up, sensor detection and the endless report cycle.
#include "main.h"

#include "bmp280.h"
#include "report_format.h"
#include "uart.h"

I2C_HandleTypeDef hi2c1;
UART_HandleTypeDef huart1;
BMP280_HandleTypedef bmp280;
float pressure, temperature, humidity;
uint8_t Data[256];

static void MX_GPIO_Init(void);
static void MX_I2C1_Init(void);
static void MX_USART1_UART_Init(void);

int main(void) {
  HAL_Init();
  SystemClock_Config();
  MX_GPIO_Init();
  MX_I2C1_Init();
  MX_USART1_UART_Init();

  bmp280_init_default_params(&bmp280.params);
  bmp280.addr = BMP280_I2C_ADDRESS_0;
  bmp280.i2c = &hi2c1;

  char *const text = reinterpret_cast<char *>(Data);

  while (!bmp280_init(&bmp280, &bmp280.params)) {
    format_text(text, sizeof Data, "BMP280 initialization failed\n");
    uartx_write_text(&huart1, Data);
    HAL_Delay(2000);
  }

  const bool bme280p = bmp280.id == BME280_CHIP_ID;
  format_chip_found(text, sizeof Data, bme280p ? "BME280" : "BMP280");
  uartx_write_text(&huart1, Data);

  for (;;) {
    HAL_Delay(100);
    // A failed read is retried after its pause without the pre-read wait.
    while (!bmp280_read_float(&bmp280, &temperature, &pressure, &humidity)) {
      format_text(text, sizeof Data, "Temperature/pressure reading failed\n");
      uartx_write_text(&huart1, Data);
      HAL_Delay(2000);
    }
#if defined(REPORT_HUMIDITY)
    if (bme280p) {
      format_report_humidity(text, sizeof Data, pressure, temperature, humidity);
    } else {
      format_report(text, sizeof Data, pressure, temperature);
    }
#else
    format_report(text, sizeof Data, pressure, temperature);
#endif
    uartx_write_text(&huart1, Data);
    HAL_Delay(500);
  }
}

extern "C" void SystemClock_Config(void) {
  RCC_OscInitTypeDef RCC_OscInitStruct = {};
  RCC_ClkInitTypeDef RCC_ClkInitStruct = {};

  __HAL_RCC_PWR_CLK_ENABLE();
  __HAL_PWR_VOLTAGESCALING_CONFIG(PWR_REGULATOR_VOLTAGE_SCALE2);

  // 25 MHz crystal / 25 * 168 / 2 = 84 MHz.
  RCC_OscInitStruct.OscillatorType = RCC_OSCILLATORTYPE_HSE;
  RCC_OscInitStruct.HSEState = RCC_HSE_ON;
  RCC_OscInitStruct.PLL.PLLState = RCC_PLL_ON;
  RCC_OscInitStruct.PLL.PLLSource = RCC_PLLSOURCE_HSE;
  RCC_OscInitStruct.PLL.PLLM = 25;
  RCC_OscInitStruct.PLL.PLLN = 168;
  RCC_OscInitStruct.PLL.PLLP = RCC_PLLP_DIV2;
  RCC_OscInitStruct.PLL.PLLQ = 4;
  if (HAL_RCC_OscConfig(&RCC_OscInitStruct) != HAL_OK) {
    Error_Handler();
  }

  // APB1 may not exceed 42 MHz; two flash wait states for 84 MHz.
  RCC_ClkInitStruct.ClockType =
      RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
  RCC_ClkInitStruct.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
  RCC_ClkInitStruct.AHBCLKDivider = RCC_SYSCLK_DIV1;
  RCC_ClkInitStruct.APB1CLKDivider = RCC_HCLK_DIV2;
  RCC_ClkInitStruct.APB2CLKDivider = RCC_HCLK_DIV1;
  if (HAL_RCC_ClockConfig(&RCC_ClkInitStruct, FLASH_LATENCY_2) != HAL_OK) {
    Error_Handler();
  }
}

// Port clocks only; the pins are assigned by the peripheral MSP callbacks.
static void MX_GPIO_Init(void) {
  __HAL_RCC_GPIOH_CLK_ENABLE();
  __HAL_RCC_GPIOA_CLK_ENABLE();
  __HAL_RCC_GPIOB_CLK_ENABLE();
}

static void MX_I2C1_Init(void) {
  hi2c1.Instance = I2C1;
  hi2c1.Init.ClockSpeed = 100000;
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
  huart1.Init.BaudRate = 9600;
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

extern "C" void Error_Handler(void) {
  __disable_irq();
  for (;;) {
    HAL_HALT_POINT("Error_Handler");
  }
}
