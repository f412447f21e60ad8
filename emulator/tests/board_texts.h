// The texts the image sent on the emulated board's USART1, cut as the host's capture is.
#ifndef EMULATOR_TESTS_BOARD_TEXTS_H
#define EMULATOR_TESTS_BOARD_TEXTS_H

#include <vector>

#include "board.h"
#include "serial_texts.h"

namespace emu_test {

inline std::vector<test_support::SentText> sent_texts(const emu::Board &b) {
  std::vector<test_support::Frame> frames;
  for (const emu::SerialByte &byte : b.usart().bytes()) {
    frames.push_back(test_support::Frame{byte.value, emu::to_ms(byte.start), emu::to_ms(byte.end)});
  }
  return test_support::split_texts(frames);
}

}  // namespace emu_test

#endif  // EMULATOR_TESTS_BOARD_TEXTS_H
