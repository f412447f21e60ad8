// The hardware the emulator models, as data: the microcontroller with its flash and RAM, the
// crystal, which pins carry I2C1 and which devices sit on that bus, which pin carries the
// console and how the other end of it listens, and the LEDs. It is the emulator's own statement
// of the board, kept apart from the firmware's Core/Inc/board_config.h on purpose: a firmware
// set up for other pins than these is caught, and a test holds the two against each other.
//
// default_board() is the shipped board; `--board FILE` reads another in this text format:
//
//   # comment
//   mcu = STM32F401CC               (STM32F401CB/CC/CD/CE or STM32F411CC/CE)
//   flash_kb = 256                  (at most the part's; without it, the part's)
//   ram_kb = 64                     (at most the part's; without it, the part's)
//   crystal_hz = 25000000           (4 to 26 MHz, dividing the 8.4 GHz time quantum)
//   i2c1.scl = PB6
//   i2c1.sda = PB7
//   i2c1.device = bme280@0x76       (repeatable: bme280, bmp280 or ack, at a 7-bit address)
//   console.tx = PA9
//   console.rx = PA10
//   console.baud = 9600
//   console.frame = 8N1
//   console.cts = low               (the level the other end holds USART1's nCTS, PA11, at)
//   led = PC13                      (repeatable)
//
// Keys left out keep the shipped board's value. Lines are at most 200 characters, files at most
// 16 KB and 64 lines of settings.
#ifndef EMULATOR_BOARD_DESCRIPTION_H
#define EMULATOR_BOARD_DESCRIPTION_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "soc/lines.h"

namespace emu {

struct BoardDevice {
  enum class Kind : uint8_t { bmp280, bme280, ack };
  Kind kind = Kind::bme280;
  uint8_t address7 = 0;
};

struct BoardDescription {
  std::string name = "default";  // "default" or the file it came from
  std::string mcu = "STM32F401CC";
  uint32_t flash_kb = 256, ram_kb = 64;
  uint32_t crystal_hz = 25'000'000;
  PinId i2c1_scl{1, 6}, i2c1_sda{1, 7};
  std::vector<BoardDevice> i2c1_devices{{BoardDevice::Kind::bme280, 0x76}};
  PinId console_tx{0, 9}, console_rx{0, 10};
  uint32_t console_baud = 9600;
  std::string console_frame = "8N1";
  bool console_cts_high = false;  // low: the other end is always ready (or nCTS is tied low)
  std::vector<PinId> leds;
};

// The board this repository ships.
BoardDescription default_board();

// "PB6" into `out`: port A to E or H, pin 0 to 15.
bool parse_pin(const std::string &text, PinId &out);
// "bme280@0x76" into `out`.
bool parse_board_device(const std::string &text, BoardDevice &out, std::string &error);

// The description in `text` over the shipped board; nullopt with `error` naming the line.
std::optional<BoardDescription> parse_board(const std::string &text, const std::string &name,
                                            std::string &error);
std::optional<BoardDescription> read_board(const std::string &path, std::string &error);

}  // namespace emu

#endif  // EMULATOR_BOARD_DESCRIPTION_H
