// The texts the firmware sent, cut out of a capture of its serial line. A text ends with the LF
// that ends a message or with the empty CR LF line that ends a report, and also wherever the
// line falls idle for more than half a frame in the middle of one: a text is sent in one go.
#ifndef TESTS_SUPPORT_SERIAL_TEXTS_H
#define TESTS_SUPPORT_SERIAL_TEXTS_H

#include <cstdint>
#include <string>
#include <vector>

#include "board_config.h"

namespace test_support {

// One frame on the line: its byte, the start of its start bit and the end of its stop bit.
struct Frame {
  uint8_t value;
  double start_ms;
  double end_ms;
};

struct SentText {
  std::string bytes;
  double start_ms;  // start bit of the first byte
  double end_ms;    // stop bit of the last byte
};

std::vector<SentText> split_texts(const std::vector<Frame> &frames);

// The host HAL's serial capture as frames.
std::vector<Frame> host_serial_frames();

// One frame of the board's console, 8N1: 10 bit times at BOARD_CONSOLE_BAUD.
inline constexpr double kFrameMs = 10.0 * 1000.0 / BOARD_CONSOLE_BAUD;

// How long `chars` frames take on the board's console.
constexpr double frames_ms(std::size_t chars) {
  return static_cast<double>(chars) * kFrameMs;
}

}  // namespace test_support

#endif  // TESTS_SUPPORT_SERIAL_TEXTS_H
