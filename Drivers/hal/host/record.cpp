// Host record of HAL calls, for tests: every operation with its arguments, its virtual time, the
// clock-enable registers as they stood and its status.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "hal_host.h"
#include "internal.h"

namespace hal_host {
namespace {

// Holds the one record shared by all HAL operations. An operation appends its entry through
// record() as it begins, keeps the returned index, and later fills in status and data through that
// index; tests then read the entries back through calls() or as text through describe().
struct RecordState {
  std::vector<Call> calls;
  bool recording = true;
  size_t limit = kCallRecordLimit;
  // Counts only calls refused because the record was full; calls made while recording is off are
  // not counted.
  uint64_t dropped = 0;
};

// The state is built on first use, so a HAL call made during static initialisation elsewhere still
// finds it constructed.
RecordState &record_state() {
  static RecordState state;
  return state;
}

std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%" PRIX32, value);
  return text;
}

// Two bytes 0x0A and 0xFF give "[0A FF]"; no data gives "[]".
std::string bytes(const std::vector<uint8_t> &data) {
  std::string text = "[";
  for (std::size_t i = 0; i < data.size(); ++i) {
    char byte[8];
    std::snprintf(byte, sizeof byte, "%s%02X", i == 0 ? "" : " ", data[i]);
    text += byte;
  }
  return text + "]";
}

// std::visit picks the overload for the alternative held, so a new alternative in Args needs an
// overload here before this compiles.
std::string args_text(const Args &args) {
  struct Visitor {
    std::string operator()(const std::monostate &) const { return ""; }
    std::string operator()(const RCC_OscInitTypeDef &o) const {
      return "OscillatorType=" + hex(o.OscillatorType) + " HSEState=" + hex(o.HSEState) +
             " PLLState=" + std::to_string(o.PLL.PLLState) + " PLLSource=" + hex(o.PLL.PLLSource) +
             " PLLM=" + std::to_string(o.PLL.PLLM) + " PLLN=" + std::to_string(o.PLL.PLLN) +
             " PLLP=" + std::to_string(o.PLL.PLLP) + " PLLQ=" + std::to_string(o.PLL.PLLQ);
    }
    std::string operator()(const ClockConfigArgs &c) const {
      return "ClockType=" + hex(c.clk.ClockType) +
             " SYSCLKSource=" + std::to_string(c.clk.SYSCLKSource) +
             " AHBCLKDivider=" + hex(c.clk.AHBCLKDivider) +
             " APB1CLKDivider=" + hex(c.clk.APB1CLKDivider) +
             " APB2CLKDivider=" + hex(c.clk.APB2CLKDivider) + ", " + std::to_string(c.latency);
    }
    std::string operator()(const GpioInitArgs &g) const {
      // The cast keeps the low 32 bits of the address, which is all hex() prints; the board's
      // peripheral addresses fit in that.
      return hex(static_cast<uint32_t>(g.port)) + ", Pin=" + hex(g.init.Pin) +
             " Mode=" + hex(g.init.Mode) + " Pull=" + std::to_string(g.init.Pull) +
             " Speed=" + std::to_string(g.init.Speed) +
             " Alternate=" + std::to_string(g.init.Alternate);
    }
    std::string operator()(const I2cInitArgs &i) const {
      return hex(static_cast<uint32_t>(i.instance)) +
             ", ClockSpeed=" + std::to_string(i.init.ClockSpeed) +
             " DutyCycle=" + hex(i.init.DutyCycle) +
             " AddressingMode=" + hex(i.init.AddressingMode) +
             " OwnAddress1=" + hex(i.init.OwnAddress1);
    }
    std::string operator()(const I2cTransferArgs &t) const {
      // The data prints as "[]" for a read that failed, because mem_transfer() stores read bytes
      // only on HAL_OK.
      return hex(t.dev_address) + ", " + hex(t.mem_address) + ", " +
             std::to_string(t.mem_add_size) + ", " + bytes(t.data) + ", " + std::to_string(t.size) +
             ", " + std::to_string(t.timeout);
    }
    std::string operator()(const UartInitArgs &u) const {
      return hex(static_cast<uint32_t>(u.instance)) +
             ", BaudRate=" + std::to_string(u.init.BaudRate) +
             " WordLength=" + hex(u.init.WordLength) + " StopBits=" + hex(u.init.StopBits) +
             " Parity=" + hex(u.init.Parity) + " Mode=" + hex(u.init.Mode) +
             " HwFlowCtl=" + hex(u.init.HwFlowCtl) + " OverSampling=" + hex(u.init.OverSampling);
    }
    std::string operator()(const UartTransferArgs &u) const {
      return bytes(u.data) + ", " + std::to_string(u.size) + ", " + std::to_string(u.timeout);
    }
    std::string operator()(const DelayArgs &d) const { return std::to_string(d.delay); }
    std::string operator()(const MspArgs &m) const {
      return m.instance == 0 ? "" : hex(static_cast<uint32_t>(m.instance));
    }
  };
  return std::visit(Visitor{}, args);
}

}  // namespace

namespace detail {

void reset_record() {
  RecordState &s = record_state();
  s.calls.clear();
  s.recording = true;
  s.limit = kCallRecordLimit;
  s.dropped = 0;
}

// Returns an index rather than a reference because entries can nest: HAL_I2C_Init records its
// callback before setting its own status, and that push_back may move the vector's storage.
size_t record(Op op, Args args) {
  RecordState &s = record_state();
  // Tested before the limit, so switching recording off never raises the dropped count.
  if (!s.recording) {
    return kNotRecorded;
  }
  if (s.calls.size() >= s.limit) {
    ++s.dropped;
    return kNotRecorded;
  }
  // Copied before the operation does its work, so an I2C_Init entry shows the clock enables as
  // they were before its MspInit callback ran.
  const RccState rcc{hal_host_rcc.AHB1ENR, hal_host_rcc.APB1ENR, hal_host_rcc.APB2ENR,
                     hal_host_pwr.CR};
  // HAL_OK is provisional: operations that never call set_status(), such as HAL_Delay, keep it.
  s.calls.push_back(Call{op, now_us(), rcc, std::move(args), HAL_OK});
  return s.calls.size() - 1U;
}

void set_status(size_t index, HAL_StatusTypeDef status) {
  RecordState &s = record_state();
  // kNotRecorded is SIZE_MAX and fails this test, so callers can pass on whatever record()
  // returned without checking it.
  if (index < s.calls.size()) {
    s.calls[index].status = status;
  }
}

void set_data(size_t index, const uint8_t *data, size_t size) {
  RecordState &s = record_state();
  if (index >= s.calls.size()) {
    return;
  }
  Args &args = s.calls[index].args;
  // The bytes are copied, so the caller may reuse its buffer afterwards; entries holding any other
  // kind of arguments are left unchanged.
  if (auto *i2c = std::get_if<I2cTransferArgs>(&args)) {
    i2c->data.assign(data, data + size);
  } else if (auto *uart = std::get_if<UartTransferArgs>(&args)) {
    uart->data.assign(data, data + size);
  }
}

}  // namespace detail

const char *op_name(Op op) {
  switch (op) {
    case Op::Init:
      return "HAL_Init";
    case Op::MspInit:
      return "HAL_MspInit";
    case Op::RCC_OscConfig:
      return "HAL_RCC_OscConfig";
    case Op::RCC_ClockConfig:
      return "HAL_RCC_ClockConfig";
    case Op::GPIO_Init:
      return "HAL_GPIO_Init";
    case Op::I2C_Init:
      return "HAL_I2C_Init";
    case Op::I2C_MspInit:
      return "HAL_I2C_MspInit";
    case Op::I2C_Mem_Read:
      return "HAL_I2C_Mem_Read";
    case Op::I2C_Mem_Write:
      return "HAL_I2C_Mem_Write";
    case Op::UART_Init:
      return "HAL_UART_Init";
    case Op::UART_MspInit:
      return "HAL_UART_MspInit";
    case Op::UART_Transmit:
      return "HAL_UART_Transmit";
    case Op::UART_Receive:
      return "HAL_UART_Receive";
    case Op::Delay:
      return "HAL_Delay";
  }
  // Reached only for a value outside the enumeration. Leaving out a default case lets the compiler
  // warn when a new Op has no name.
  return "?";
}

// This refers to the live record: a later HAL call may reallocate it, so don't hold references to
// single entries across calls.
const std::vector<Call> &calls() {
  return record_state().calls;
}

// Leaves the dropped count, the limit and the recording switch as they are; reset_record()
// restores those too.
void clear_calls() {
  record_state().calls.clear();
}

// Affects later calls only: entries already stored stay, even when the new limit is below their
// number.
void set_recording(bool on, size_t limit) {
  record_state().recording = on;
  record_state().limit = limit;
}

uint64_t calls_dropped() {
  return record_state().dropped;
}

std::string describe(const Call &call) {
  std::string text = op_name(call.op);
  text += '(';
  text += args_text(call.args);
  text += ')';
  // A status is appended, as its number, only when the call did not end in HAL_OK.
  if (call.status != HAL_OK) {
    text += " -> ";
    text += std::to_string(call.status);
  }
  return text;
}

}  // namespace hal_host
