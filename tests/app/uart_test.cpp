// The serial writer sends each byte of a text once, as one 1-byte transfer with time-out 0xFFFF,
// up to the NUL and never past it; the readers take bytes off the receive line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hal_host.h"
#include "uart.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define POISON(addr, size) ASAN_POISON_MEMORY_REGION(addr, size)
#define UNPOISON(addr, size) ASAN_UNPOISON_MEMORY_REGION(addr, size)
#else
#define POISON(addr, size) ((void)(addr), (void)(size))
#define UNPOISON(addr, size) ((void)(addr), (void)(size))
#endif

namespace {

using hal_host::Op;

// USART1 at 9600 8N1, brought up through the board's own callback, with the host checking that
// the clock and the TX pin are really in place.
class Serial : public ::testing::Test {
 protected:
  void SetUp() override {
    hal_host::reset();
    hal_host::set_wiring_checks(true);
    huart_.Instance = USART1;
    huart_.Init.BaudRate = 9600;
    huart_.Init.WordLength = UART_WORDLENGTH_8B;
    huart_.Init.StopBits = UART_STOPBITS_1;
    huart_.Init.Parity = UART_PARITY_NONE;
    huart_.Init.Mode = UART_MODE_TX_RX;
    huart_.Init.HwFlowCtl = UART_HWCONTROL_NONE;
    huart_.Init.OverSampling = UART_OVERSAMPLING_16;
    ASSERT_EQ(HAL_UART_Init(&huart_), HAL_OK);
    hal_host::clear_calls();
  }
  void TearDown() override { hal_host::reset(); }

  // The bytes handed to HAL_UART_Transmit, after checking each call's length and time-out.
  static std::vector<uint8_t> transmitted() {
    std::vector<uint8_t> bytes;
    for (const hal_host::Call &call : hal_host::calls()) {
      if (call.op != Op::UART_Transmit) {
        continue;
      }
      const auto &args = std::get<hal_host::UartTransferArgs>(call.args);
      EXPECT_EQ(args.size, 1U) << "call " << bytes.size() + 1;
      EXPECT_EQ(args.timeout, 0xFFFFU) << "call " << bytes.size() + 1;
      bytes.insert(bytes.end(), args.data.begin(), args.data.end());
    }
    return bytes;
  }

  static std::vector<uint8_t> on_the_line() {
    std::vector<uint8_t> bytes;
    for (const hal_host::SerialByte &byte : hal_host::serial_out()) {
      bytes.push_back(byte.value);
    }
    return bytes;
  }

  // What is still waiting on the receive line.
  std::string left_to_receive() {
    std::string left;
    uint8_t byte = 0;
    while (HAL_UART_Receive(&huart_, &byte, 1, 0) == HAL_OK) {
      left.push_back(static_cast<char>(byte));
    }
    return left;
  }

  UART_HandleTypeDef huart_{};
};

// ---- writer
// ---------------------------------------------------------------------------------------

struct WriteCase {
  const char *name;
  std::vector<uint8_t> buffer;  // the text, its NUL and whatever follows
  uint32_t failing_transmit;    // 0: none; else the n-th transmit returns HAL_ERROR
  std::vector<uint8_t> transmitted;
  std::vector<uint8_t> line;
};

std::ostream &operator<<(std::ostream &os, const WriteCase &c) {
  return os << c.name;
}

class Writer : public Serial, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(Writer, SendsEachByteUpToTheNulOnce) {
  const WriteCase &c = GetParam();
  // The buffer lives alone on the heap; everything past the NUL is made unreadable where the
  // sanitizer can tell, so a read beyond the NUL fails the test there.
  const std::size_t nul = static_cast<std::size_t>(
      std::find(c.buffer.begin(), c.buffer.end(), uint8_t{0}) - c.buffer.begin());
  ASSERT_LT(nul, c.buffer.size()) << "every row holds a NUL";
  auto *buffer = new uint8_t[c.buffer.size()];
  std::memcpy(buffer, c.buffer.data(), c.buffer.size());
  const std::vector<uint8_t> before(buffer, buffer + c.buffer.size());
  POISON(buffer + nul + 1, c.buffer.size() - nul - 1);
  if (c.failing_transmit != 0U) {
    hal_host::fail_call(Op::UART_Transmit, c.failing_transmit, HAL_ERROR);
  }

  uartx_write_text(&huart_, buffer);

  UNPOISON(buffer + nul + 1, c.buffer.size() - nul - 1);
  EXPECT_EQ(transmitted(), c.transmitted);
  EXPECT_EQ(on_the_line(), c.line);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + c.buffer.size()), before) << "text changed";
  delete[] buffer;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Writer,
    ::testing::Values(
        WriteCase{"EmptyTextMakesNoTransmit", {0x00, 'x', 'y'}, 0, {}, {}},
        WriteCase{"LetterAndLineFeedAsTheyAre", {0x41, 0x0A, 0x00}, 0, {0x41, 0x0A}, {0x41, 0x0A}},
        WriteCase{"FailedThirdByteIsDroppedAndTheRestSent",
                  {'a', 'b', 'c', 'd', 'e', 0x00},
                  3,
                  {'a', 'b', 'c', 'd', 'e'},
                  {'a', 'b', 'd', 'e'}},
        WriteCase{"HighBytesUnchanged",
                  {0xFF, 0x80, 0x0D, 0x00},
                  0,
                  {0xFF, 0x80, 0x0D},
                  {0xFF, 0x80, 0x0D}},
        WriteCase{"BytesAfterTheNulNeitherReadNorSent",
                  {'h', 'i', 0x00, 'X', 'Y', 'Z', 0x00},
                  0,
                  {'h', 'i'},
                  {'h', 'i'}}),
    [](const ::testing::TestParamInfo<WriteCase> &row) { return std::string(row.param.name); });

TEST_F(Serial, WriteOneByteIgnoresAStalledTransmitter) {
  hal_host::fail_call(Op::UART_Transmit, 1, HAL_TIMEOUT);
  const uint64_t start = hal_host::now_us();
  uartx_write(&huart_, 'q');  // returns although the byte never left
  uartx_write(&huart_, 'r');
  EXPECT_EQ(transmitted(), (std::vector<uint8_t>{'q', 'r'}));
  EXPECT_EQ(on_the_line(), (std::vector<uint8_t>{'r'}));
  EXPECT_GE(hal_host::serial_out()[0].start_us - start, 65535U * 1000U)
      << "the stalled byte took its whole time-out";
}

// ---- readers
// --------------------------------------------------------------------------------------

TEST_F(Serial, ReadReturnsBytesInOrderOfArrival) {
  hal_host::serial_in(
      std::string("\x00\xFF"
                  "a",
                  3));
  EXPECT_EQ(uartx_read(&huart_), 0x00);
  EXPECT_EQ(uartx_read(&huart_), 0xFF);
  EXPECT_EQ(uartx_read(&huart_), 'a');
}

TEST_F(Serial, ReadWaitsForALateByteAndOutlastsReceiveErrors) {
  HAL_Init();
  hal_host::fail_next(Op::UART_Receive, HAL_ERROR, 2);
  hal_host::at_us(
      hal_host::now_us() + 250000U, [](void *) { hal_host::serial_in("k"); }, nullptr);
  static uint8_t got = 0;
  got = 0;
  static UART_HandleTypeDef *huart = nullptr;
  huart = &huart_;
  auto read = [] { got = uartx_read(huart); };
  ASSERT_EQ(hal_host::run_for(read, 10U * 1000U * 1000U).end, hal_host::RunEnd::returned);
  EXPECT_EQ(got, 'k');
  EXPECT_GE(hal_host::now_us(), 250000U);
  EXPECT_EQ(hal_host::call_count(Op::UART_Receive), 3U);
}

struct ReadTextCase {
  const char *name;
  std::string input;
  uint8_t final;
  uint16_t cuanto;
  std::string text;  // expected before the NUL; unused when cuanto is 0
  std::string left;  // still on the receive line afterwards
};

std::ostream &operator<<(std::ostream &os, const ReadTextCase &c) {
  return os << c.name;
}

class ReadText : public Serial, public ::testing::WithParamInterface<ReadTextCase> {};

TEST_P(ReadText, StopsAtTheFinalByteOrTheCountAndTerminates) {
  const ReadTextCase &c = GetParam();
  hal_host::serial_in(c.input);
  uint8_t buffer[32];
  std::memset(buffer, 0xEE, sizeof buffer);

  // A reader that wants more than the line holds waits for ever: bound it in virtual time.
  struct Call {
    UART_HandleTypeDef *huart;
    uint8_t *buffer;
    const ReadTextCase *c;
    void operator()() const { uartx_read_text(huart, buffer, c->final, c->cuanto); }
  } call{&huart_, buffer, &c};
  const hal_host::RunResult result = hal_host::run_for(call, 10U * 1000U * 1000U);
  ASSERT_EQ(result.end, hal_host::RunEnd::returned) << "still waiting for bytes after 10 s";

  if (c.cuanto > 0U) {
    const auto *text = reinterpret_cast<const char *>(buffer);
    ASSERT_LT(strnlen(text, c.cuanto), c.cuanto) << "no NUL within cuanto";
    EXPECT_EQ(std::string(text), c.text);
  }
  for (std::size_t i = c.cuanto; i < sizeof buffer; ++i) {
    ASSERT_EQ(buffer[i], 0xEE) << "written beyond cuanto at " << i;
  }
  EXPECT_EQ(left_to_receive(), c.left);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadText,
    ::testing::Values(
        ReadTextCase{"LineKeepsItsFinalByte", "hello\nworld", '\n', 16, "hello\n", "world"},
        ReadTextCase{"CountReachedFirst", "abcdef", '\n', 4, "abc", "def"},
        ReadTextCase{"FinalAloneGivesOneByteText", "\nrest", '\n', 8, "\n", "rest"},
        ReadTextCase{"FinalJustFits", "a;b", ';', 3, "a;", "b"},
        ReadTextCase{"FinalJustMissesTheCount", "ab;c", ';', 3, "ab", ";c"},
        ReadTextCase{"CountOneGivesOnlyTheNul", "xyz", '\n', 1, "", "xyz"},
        ReadTextCase{"CountZeroTouchesNothing", "xyz", '\n', 0, "", "xyz"},
        ReadTextCase{"NulIsAnOrdinaryByte", std::string("a\0b;", 4), ';', 8, "a", ""}),
    [](const ::testing::TestParamInfo<ReadTextCase> &row) { return std::string(row.param.name); });

}  // namespace
