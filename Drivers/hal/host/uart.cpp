// Host UART: every transmitted frame is captured with its virtual time (and handed to an echo
// sink); received bytes come from a queue. Each frame takes its bit times at the baud rate the
// peripheral really produces from its bus clock.
#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "board_config.h"
#include "hal_host.h"
#include "internal.h"
#include "stm32f401_reg_math.h"

namespace hal_host {
namespace {

constexpr uint32_t kDefaultBaud = 9600;
constexpr uint64_t kUsPerMs = 1000;

// A UART as initialised: the bit time is `divider` / `clock_hz` seconds, `divider` being the
// peripheral clocks per bit that the programmed BRR gives.
struct Port {
  const UART_HandleTypeDef *handle;
  uint64_t clock_hz;
  uint64_t divider;
  uint64_t remainder;  // carried fraction of a microsecond, in units of 1 / clock_hz
};

struct UartState {
  std::vector<Port> ports;
  std::vector<SerialByte> out;
  bool capture = true;
  size_t capture_limit = kSerialCaptureLimit;
  uint64_t dropped = 0;
  SerialSink sink = nullptr;
  void *sink_ctx = nullptr;
  std::deque<uint8_t> in;
};

UartState &uart_state() {
  static UartState state;
  return state;
}

uint64_t frame_bits(const UART_HandleTypeDef *huart) {
  const uint64_t data_bits = huart->Init.WordLength == UART_WORDLENGTH_9B ? 9U : 8U;
  const uint64_t stop_bits = huart->Init.StopBits == UART_STOPBITS_2 ? 2U : 1U;
  return 1U + data_bits + stop_bits;  // the parity bit, if any, is one of the data bits
}

Port *find_port(const UART_HandleTypeDef *huart) {
  std::vector<Port> &ports = uart_state().ports;
  const auto it = std::find_if(ports.begin(), ports.end(),
                               [huart](const Port &port) { return port.handle == huart; });
  return it != ports.end() ? &*it : nullptr;
}

// Microseconds of one frame, carrying the fraction over to the next so a long text keeps time.
uint64_t frame_us(const UART_HandleTypeDef *huart) {
  Port *port = find_port(huart);
  if (port == nullptr) {
    // Never initialised (wiring checks off): the nominal rate.
    const uint64_t baud = huart->Init.BaudRate != 0U ? huart->Init.BaudRate : kDefaultBaud;
    return (frame_bits(huart) * 1000000U + baud / 2U) / baud;
  }
  const uint64_t total = frame_bits(huart) * port->divider * 1000000U + port->remainder;
  port->remainder = total % port->clock_hz;
  return total / port->clock_hz;
}

bool is_usart1(const UART_HandleTypeDef *huart) {
  return huart->Instance == USART1;
}

// With wiring checks on: HAL_OK when the transfer may go ahead; otherwise its status and cost.
HAL_StatusTypeDef wiring_status(const UART_HandleTypeDef *huart, bool transmit, uint32_t timeout_ms,
                                uint64_t *cost_us) {
  *cost_us = 0;
  if (!detail::wiring_checks()) {
    return HAL_OK;
  }
  const HAL_UART_StateTypeDef state = transmit ? huart->gState : huart->RxState;
  if (state != HAL_UART_STATE_READY) {
    return HAL_BUSY;
  }
  if (is_usart1(huart) && !detail::rcc_enabled(0, 0, RCC_APB2ENR_USART1EN)) {
    // TXE never sets on an unclocked peripheral.
    *cost_us = uint64_t{timeout_ms} * kUsPerMs;
    return HAL_TIMEOUT;
  }
  return HAL_OK;
}

// Whether a frame from this UART reaches the line.
bool reaches_line(const UART_HandleTypeDef *huart) {
  return !detail::wiring_checks() || !is_usart1(huart) ||
         detail::pin_routed(detail::gpio_port_base(BOARD_USART1_TX.port), BOARD_USART1_TX.pin,
                            GPIO_MODE_AF_PP, BOARD_USART1_TX.af);
}

// Puts one frame on the line starting now and returns its length.
uint64_t send_frame(const UART_HandleTypeDef *huart, uint8_t value) {
  UartState &s = uart_state();
  const uint64_t start = now_us();
  const uint64_t length = frame_us(huart);
  if (reaches_line(huart)) {
    if (s.capture && s.out.size() < s.capture_limit) {
      s.out.push_back(SerialByte{value, start, start + length});
    } else if (s.capture) {
      ++s.dropped;
    }
    if (s.sink != nullptr) {
      s.sink(s.sink_ctx, value, start);
    }
  }
  return length;
}

}  // namespace

namespace detail {
void reset_uart() {
  uart_state() = UartState{};
}
}  // namespace detail

const std::vector<SerialByte> &serial_out() {
  return uart_state().out;
}

std::string serial_text() {
  std::string text;
  for (const SerialByte &byte : uart_state().out) {
    text.push_back(static_cast<char>(byte.value));
  }
  return text;
}

void clear_serial_out() {
  uart_state().out.clear();
}

void set_serial_capture(bool on, size_t limit) {
  uart_state().capture = on;
  uart_state().capture_limit = limit;
}

uint64_t serial_frames_dropped() {
  return uart_state().dropped;
}

void set_serial_sink(SerialSink sink, void *ctx) {
  UartState &s = uart_state();
  s.sink = sink;
  s.sink_ctx = ctx;
}

void serial_in(const uint8_t *bytes, size_t count) {
  uart_state().in.insert(uart_state().in.end(), bytes, bytes + count);
}

void serial_in(const std::string &text) {
  for (const char c : text) {
    uart_state().in.push_back(static_cast<uint8_t>(c));
  }
}

}  // namespace hal_host

extern "C" {

// Programs the baud-rate divisor from the peripheral's bus clock (APB2 for USART1), after the
// platform callback while the handle is in its reset state. HAL_OK and the handle ready;
// HAL_ERROR when no divisor gives the rate.
HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *huart) {
  if (huart == nullptr) {
    return HAL_ERROR;
  }
  const size_t entry = hal_host::detail::record(
      hal_host::Op::UART_Init,
      hal_host::UartInitArgs{reinterpret_cast<uintptr_t>(huart->Instance), huart->Init});
  if (huart->gState == HAL_UART_STATE_RESET) {
    (void)hal_host::detail::record(hal_host::Op::UART_MspInit,
                                   hal_host::MspArgs{reinterpret_cast<uintptr_t>(huart->Instance)});
    HAL_UART_MspInit(huart);
  }
  huart->gState = HAL_UART_STATE_BUSY_TX;
  HAL_StatusTypeDef status = hal_host::detail::injected(hal_host::Op::UART_Init);
  const hal_host::Clocks clocks = hal_host::clocks();
  const uint32_t clock_hz = hal_host::is_usart1(huart) ? clocks.pclk2 : clocks.pclk1;
  const bool over8 = huart->Init.OverSampling == UART_OVERSAMPLING_8;
  // The BRR value the target HAL would program, and the bit time it gives.
  uint64_t divider = 0;
  if (status == HAL_OK) {
    const uint32_t baud = huart->Init.BaudRate;
    const uint32_t brr = baud != 0U ? stm32f401::usart_brr(clock_hz, baud, over8) : 0U;
    if (baud == 0U || !stm32f401::usart_brr_programmable(brr)) {
      status = HAL_ERROR;
    } else {
      divider = stm32f401::usart_bit_clocks(brr, over8);
    }
  }
  if (status == HAL_OK) {
    hal_host::Port *port = hal_host::find_port(huart);
    const hal_host::Port value{huart, clock_hz, divider, 0};
    if (port != nullptr) {
      *port = value;
    } else {
      hal_host::uart_state().ports.push_back(value);
    }
    huart->ErrorCode = HAL_UART_ERROR_NONE;
    huart->gState = HAL_UART_STATE_READY;
    huart->RxState = HAL_UART_STATE_READY;
  }
  hal_host::detail::set_status(entry, status);
  return status;
}

// TX line: for each byte a start bit, the data bits LSB first, the stop bit(s); returns once the
// last stop bit has gone (TC). HAL_OK then; HAL_ERROR on bad arguments; HAL_BUSY on a handle
// that is not ready; HAL_TIMEOUT when the transmitter did not finish within Timeout ms, which is
// the time it then takes.
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef *huart, const uint8_t *pData, uint16_t Size,
                                    uint32_t Timeout) {
  if (huart == nullptr || pData == nullptr || Size == 0U) {
    return HAL_ERROR;
  }
  const size_t entry = hal_host::detail::record(
      hal_host::Op::UART_Transmit,
      hal_host::UartTransferArgs{Size, Timeout, std::vector<uint8_t>(pData, pData + Size)});
  HAL_StatusTypeDef status = hal_host::detail::injected(hal_host::Op::UART_Transmit);
  uint64_t cost_us = 0;
  if (status == HAL_TIMEOUT) {
    cost_us = uint64_t{Timeout} * hal_host::kUsPerMs;
  }
  if (status == HAL_OK) {
    status = hal_host::wiring_status(huart, true, Timeout, &cost_us);
  }
  hal_host::detail::set_status(entry, status);
  if (status != HAL_OK) {
    hal_host::advance_us(cost_us);
    return status;
  }
  for (uint16_t i = 0; i < Size; ++i) {
    hal_host::advance_us(hal_host::send_frame(huart, pData[i]));
  }
  return HAL_OK;
}

// RX line: takes Size frames from the receive queue, waiting for each as long as Timeout allows
// (HAL_MAX_DELAY: for ever). HAL_OK when all arrived; HAL_TIMEOUT when one did not in time
// (the bytes before it are in pData); HAL_ERROR on bad arguments; HAL_BUSY on a handle that is
// not ready.
HAL_StatusTypeDef HAL_UART_Receive(UART_HandleTypeDef *huart, uint8_t *pData, uint16_t Size,
                                   uint32_t Timeout) {
  if (huart == nullptr || pData == nullptr || Size == 0U) {
    return HAL_ERROR;
  }
  const size_t entry = hal_host::detail::record(hal_host::Op::UART_Receive,
                                                hal_host::UartTransferArgs{Size, Timeout, {}});
  HAL_StatusTypeDef status = hal_host::detail::injected(hal_host::Op::UART_Receive);
  uint64_t cost_us = 0;
  if (status == HAL_TIMEOUT) {
    cost_us = uint64_t{Timeout} * hal_host::kUsPerMs;
  }
  if (status == HAL_OK) {
    status = hal_host::wiring_status(huart, false, Timeout, &cost_us);
  }
  if (status != HAL_OK) {
    hal_host::detail::set_status(entry, status);
    hal_host::advance_us(cost_us);
    return status;
  }
  const uint64_t start_us = hal_host::now_us();
  const uint64_t limit_us = Timeout == HAL_MAX_DELAY
                                ? hal_host::kForever
                                : static_cast<uint64_t>(Timeout) * hal_host::kUsPerMs;
  hal_host::UartState &s = hal_host::uart_state();
  uint16_t received = 0;
  while (received < Size) {
    if (s.in.empty()) {
      const uint64_t waited = hal_host::now_us() - start_us;
      if (waited >= limit_us) {
        status = HAL_TIMEOUT;
        break;
      }
      // Wait in steps of a millisecond, the tick's grain, so scheduled events can deliver bytes.
      const uint64_t step = hal_host::kUsPerMs - hal_host::now_us() % hal_host::kUsPerMs;
      hal_host::advance_us(limit_us - waited < step ? limit_us - waited : step);
      continue;
    }
    pData[received] = s.in.front();
    s.in.pop_front();
    ++received;
    hal_host::advance_us(hal_host::frame_us(huart));
  }
  hal_host::detail::set_status(entry, status);
  hal_host::detail::set_data(entry, pData, received);
  return status;
}

}  // extern "C"
