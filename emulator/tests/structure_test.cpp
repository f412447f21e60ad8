// The tables the board is built from: the peripheral blocks on the bus and the fault kinds.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "board_config.h"
#include "board_description.h"
#include "fault_kinds.h"
#include "soc/stm32f401.h"

namespace {

// Each block is checked by itself first (non-empty, word-aligned, unique name, absent from the
// unmodelled list) and then against the blocks after it in the map. A fixed table of names and
// base addresses follows, because a map can be consistent in itself and still put a block in the
// wrong place.
TEST(PeripheralTable, BlocksAreDisjointNamedOnceAndNotListedAsUnmodelled) {
  // cppcheck-suppress unassignedVariable ; the chip keeps it by reference
  emu::Context ctx;
  // The chip holds a reference to ctx, so ctx is declared first: locals are destroyed in reverse
  // order, and the context outlives the chip.
  const emu::Stm32f401 soc{ctx};
  const std::vector<emu::MappedBlock> &map = soc.blocks();
  ASSERT_FALSE(map.empty());
  std::set<std::string> names;
  for (size_t i = 0; i < map.size(); ++i) {
    const emu::Peripheral &p = *map[i].peripheral;
    SCOPED_TRACE(p.name());
    EXPECT_GT(p.size(), 0U);
    EXPECT_EQ(p.base() % 4U, 0U);
    // insert() reports false in `second` when the name is already in the set, which is how a
    // duplicate shows up.
    EXPECT_TRUE(names.insert(p.name()).second) << "named twice";
    EXPECT_EQ(emu::unmodelled_block(p.base()), nullptr);
    // The last byte is base + size - 1. Together with the first byte it catches an unmodelled
    // entry that reaches into either end of the block.
    EXPECT_EQ(emu::unmodelled_block(p.base() + p.size() - 1U), nullptr);
    // Starting at i + 1 compares each pair once and never a block with itself: three blocks give
    // (0,1), (0,2) and (1,2).
    for (size_t j = i + 1; j < map.size(); ++j) {
      const emu::Peripheral &q = *map[j].peripheral;
      // Ranges are half-open, so a block that starts exactly where another ends counts as apart.
      // The map need not be sorted, hence the test in both directions.
      const bool apart = p.base() + p.size() <= q.base() || q.base() + q.size() <= p.base();
      EXPECT_TRUE(apart) << "overlaps " << q.name();
    }
  }
  // The blocks the firmware uses, where the reference manual puts them.
  const std::pair<const char *, uint32_t> expected[] = {
      {"RCC", 0x40023800U},   {"PWR", 0x40007000U},   {"FLASH", 0x40023C00U},
      {"SCS", 0xE000E000U},   {"I2C1", 0x40005400U},  {"USART1", 0x40011000U},
      {"GPIOA", 0x40020000U}, {"GPIOB", 0x40020400U}, {"GPIOC", 0x40020800U},
      {"GPIOD", 0x40020C00U}, {"GPIOE", 0x40021000U}, {"GPIOH", 0x40021C00U},
  };
  for (const auto &[name, base] : expected) {
    // Without this flag a name missing from the map would pass unnoticed, since the base is
    // compared only on a match.
    bool found = false;
    for (const emu::MappedBlock &b : map) {
      // Wrapping the name in std::string compares the characters; two plain C strings would
      // compare as pointers.
      if (std::string(b.peripheral->name()) == name) {
        found = true;
        EXPECT_EQ(b.peripheral->base(), base) << name;
      }
    }
    EXPECT_TRUE(found) << name;
  }
}

// Compares the reset bus and bit of the listed blocks with fixed values, then checks the text that
// stands for a register in traces.
TEST(PeripheralTable, ResetBitsAreTheReferenceManualsAndTracesNameTheBlock) {
  // cppcheck-suppress unassignedVariable ; the chip keeps it by reference
  emu::Context ctx;
  const emu::Stm32f401 soc{ctx};
  const std::vector<emu::MappedBlock> &map = soc.blocks();
  struct Want {
    const char *name;
    emu::ResetBus bus;
    uint8_t bit;
  };
  const Want wants[] = {
      {"GPIOA", emu::ResetBus::ahb1, 0}, {"GPIOB", emu::ResetBus::ahb1, 1},
      {"GPIOC", emu::ResetBus::ahb1, 2}, {"GPIOD", emu::ResetBus::ahb1, 3},
      {"GPIOE", emu::ResetBus::ahb1, 4}, {"GPIOH", emu::ResetBus::ahb1, 7},
      {"I2C1", emu::ResetBus::apb1, 21}, {"USART1", emu::ResetBus::apb2, 4},
      {"RCC", emu::ResetBus::none, 0},   {"SCS", emu::ResetBus::none, 0},
  };
  // A name that is not in the map leads to no comparison here. The table of the test above holds
  // all ten of these names and fails on a missing one, so a row added here belongs there too.
  for (const Want &w : wants) {
    for (const emu::MappedBlock &b : map) {
      if (std::string(b.peripheral->name()) == w.name) {
        EXPECT_EQ(b.reset.bus, w.bus) << w.name;
        // A block on no reset bus has no meaningful bit; the 0 in those rows only fills the field.
        if (w.bus != emu::ResetBus::none) {
          EXPECT_EQ(b.reset.bit, w.bit) << w.name;
        }
      }
    }
  }
  // The name is the block, a plus sign and the offset from the block's base, padded to three hex
  // digits: 0x14 becomes 0x014.
  EXPECT_EQ(soc.i2c1().register_name(0x14), "I2C1+0x014");
  EXPECT_EQ(soc.scs().register_name(0xD88), "SCS+0xD88");
}

TEST(FaultKinds, OneRowEachWithItsOwnStatusNameAndHelp) {
  std::set<int> statuses;
  std::set<std::string> names;
  const std::string help = emu::fault_exit_status_help();
  for (const emu::FaultKindInfo &k : emu::fault_kinds()) {
    SCOPED_TRACE(k.name);
    // Comparing addresses demands that the lookup return the table's own row, not an equal one. It
    // also exposes a kind listed twice, since one lookup result cannot be the address of both
    // rows.
    EXPECT_EQ(&emu::fault_info(k.kind), &k);
    EXPECT_EQ(emu::exit_status(k.kind), k.exit_status);
    EXPECT_STREQ(emu::fault_name(k.kind), k.name);
    EXPECT_TRUE(statuses.insert(k.exit_status).second) << "status used twice";
    EXPECT_TRUE(names.insert(k.name).second) << "name used twice";
    // The `none` row takes part in the uniqueness checks above, but it must exit with 0 and is
    // exempt from the range and help checks below.
    if (k.kind == emu::FaultKind::none) {
      EXPECT_EQ(k.exit_status, 0);
      continue;
    }
    // 1 is a crash, 2 a bad command line, 3 an image that does not load.
    EXPECT_GE(k.exit_status, 10);
    EXPECT_NE(std::string(k.help), "");
    // Status and help text are searched for as one string, joined by two spaces, so a help text
    // printed beside another kind's number fails.
    EXPECT_NE(help.find(std::to_string(k.exit_status) + "  " + k.help), std::string::npos);
  }
  EXPECT_FALSE(emu::fault_info(emu::FaultKind::baud_rate).stops_run) << "the run goes on";
  EXPECT_TRUE(emu::fault_info(emu::FaultKind::hang).stops_run);
}

// ---------------------------------------------------------------------------------------------
// The board description: the emulator's statement of the hardware against the firmware's

namespace board_vs_firmware {

// Going through emu::PinId puts the firmware's pin into the same text form as the emulator's, such
// as "PB8", so the two can be compared as strings.
std::string pin_name(const BoardPin &p) {
  return emu::PinId{p.port, p.pin}.name();
}

// Both sides name the same hardware; the message says which files hold the two statements.
void expect_same(const std::string &what, const std::string &emulator, const std::string &firmware,
                 const char *firmware_name) {
  // EXPECT rather than ASSERT, so one run reports each setting on which the two sides differ.
  EXPECT_EQ(emulator, firmware)
      << what << ": the emulator's board (emulator/src/board_description.h, BoardDescription) "
      << "says " << emulator << ", the firmware (Core/Inc/board_config.h, " << firmware_name
      << ") says " << firmware
      << ". Both describe one board: edit the side that differs from the hardware (both, when "
         "the hardware changed).";
}

TEST(BoardDescription, TheShippedBoardIsTheOneTheFirmwareIsConfiguredFor) {
  const emu::BoardDescription b = emu::default_board();
  expect_same("I2C1 SCL", b.i2c1_scl.name(), pin_name(BOARD_I2C1_SCL), "BOARD_I2C1_SCL");
  expect_same("I2C1 SDA", b.i2c1_sda.name(), pin_name(BOARD_I2C1_SDA), "BOARD_I2C1_SDA");
  expect_same("console TX", b.console_tx.name(), pin_name(BOARD_USART1_TX), "BOARD_USART1_TX");
  expect_same("console RX", b.console_rx.name(), pin_name(BOARD_USART1_RX), "BOARD_USART1_RX");
  expect_same("console baud rate", std::to_string(b.console_baud),
              std::to_string(BOARD_CONSOLE_BAUD), "BOARD_CONSOLE_BAUD");
  expect_same("crystal", std::to_string(b.crystal_hz), std::to_string(HSE_VALUE), "HSE_VALUE");
  // The sensor's SDO strap picks 0x76 or 0x77, and the build picks which one the firmware
  // expects; the board lists its sensor at one of them.
  ASSERT_FALSE(b.i2c1_devices.empty());
  // Only the first entry is looked at, so the shipped board has to list its sensor ahead of any
  // plain `ack` device.
  EXPECT_NE(b.i2c1_devices[0].kind, emu::BoardDevice::Kind::ack);
  const uint8_t a = b.i2c1_devices[0].address7;
  EXPECT_TRUE(a == BOARD_SENSOR_ADDRESS7 || a == BOARD_SENSOR_OTHER_ADDRESS7)
      << "sensor at 0x" << std::hex << unsigned{a};
}

}  // namespace board_vs_firmware

struct BoardTextCase {
  const char *name;
  const char *text;
  const char *error;  // part of the error; nullptr: accepted
};

// The table checks acceptance or the error text alone; the values read from an accepted text are
// checked after the loop.
TEST(BoardDescription, TextFormatReadsEachKeyAndNamesTheLineOfAMistake) {
  const BoardTextCase cases[] = {
      {"empty keeps the shipped board", "", nullptr},
      {"comments and blanks", "# a board\n\n  # indented\n", nullptr},
      {"other I2C1 pins", "i2c1.scl = PB8\ni2c1.sda = PB9 # the other pair\n", nullptr},
      {"faster console", "console.baud = 115200\n", nullptr},
      {"devices", "i2c1.device = bme280@0x76\ni2c1.device = ack@0x50\n", nullptr},
      {"an LED", "led = PC13\n", nullptr},
      {"nCTS held high", "console.cts = high\n", nullptr},
      {"nCTS floating", "console.cts = open\n", "console.cts 'open': low or high"},
      {"unknown key", "\nconsole.parity = even\n", "board:2: unknown key 'console.parity'"},
      {"not key = value", "console.baud 9600\n", "board:1: expected KEY = VALUE"},
      {"port F is absent", "led = PF1\n", "board:1: led 'PF1'"},
      {"pin 16", "i2c1.scl = PB16\n", "board:1: i2c1.scl 'PB16'"},
      {"baud too low", "console.baud = 10\n", "console.baud '10'"},
      {"bad device", "i2c1.device = eeprom@0x50\n", "KIND is bme280, bmp280 or ack"},
      {"address too high", "i2c1.device = ack@0x78\n", "7-bit address"},
      {"a part not modelled", "mcu = STM32F407VG\n", "mcu 'STM32F407VG': one of STM32F401CB"},
      {"too much RAM", "ram_kb = 128\n", "ram_kb '128': 1 to 64 (the STM32F401CC's own)"},
  };
  for (const BoardTextCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    // "board" is the source name that opens the line errors. Lines count from 1 and blank ones
    // count too, so the unknown key after an empty first line is reported at board:2.
    const std::optional<emu::BoardDescription> b = emu::parse_board(c.text, "board", error);
    if (c.error == nullptr) {
      EXPECT_TRUE(b.has_value()) << error;
    } else {
      EXPECT_FALSE(b.has_value());
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
  std::string error;
  // The pins, baud rate and nCTS given here are compared with exact values, so a key that is
  // accepted but not stored shows up.
  const auto moved = emu::parse_board(
      "i2c1.scl = PB8\ni2c1.sda = PB9\nconsole.baud = 115200\nled = PC13\n"
      "i2c1.device = bmp280@0x77\ni2c1.device = ack@0x50\nconsole.cts = high\n",
      "board", error);
  ASSERT_TRUE(moved.has_value()) << error;
  EXPECT_TRUE(moved->console_cts_high);
  EXPECT_FALSE(emu::default_board().console_cts_high) << "the shipped board's nCTS is low";
  EXPECT_EQ(moved->i2c1_scl.name(), "PB8");
  EXPECT_EQ(moved->i2c1_sda.name(), "PB9");
  EXPECT_EQ(moved->console_baud, 115200U);
  ASSERT_EQ(moved->leds.size(), 1U);
  EXPECT_EQ(moved->leds[0].name(), "PC13");
  ASSERT_EQ(moved->i2c1_devices.size(), 2U) << "a device list replaces the shipped one";
  EXPECT_EQ(moved->i2c1_devices[0].kind, emu::BoardDevice::Kind::bmp280);
  EXPECT_EQ(moved->i2c1_devices[1].address7, 0x50);
  // This line is 304 characters long and its key is unknown as well; the error has to be the one
  // about length.
  EXPECT_FALSE(emu::parse_board(std::string(300, 'x') + " = 1\n", "board", error).has_value());
  EXPECT_NE(error.find("line longer than 200"), std::string::npos) << error;
  // 17 * 1024 is 17408 bytes against the limit of 16384. The text is also a single overlong line,
  // so the size error has to win over the line error.
  EXPECT_FALSE(emu::parse_board(std::string(17 * 1024, '#'), "board", error).has_value());
  EXPECT_NE(error.find("larger than 16 KB"), std::string::npos) << error;
}

// Each part brings its own memories (a file may name smaller ones), and the crystal must lie in
// the part's HSE range and divide the time quantum, or its cycles would not be whole quanta.
struct PartCase {
  const char *text;
  // Rows that expect an error leave these at 0, and the loop never reads them.
  uint32_t flash_kb, ram_kb, crystal_hz;
  const char *error;  // part of the error; nullptr: accepted with the figures above
};

// The keys may come in either order: a flash size given before `mcu` is kept while the RAM still
// comes from the part (128 and 96). If that size is too large for the part, the error differs with
// the order. 26 MHz lies inside the allowed range, so its row tests the division alone, while 3
// and 28 MHz fall on either side of the range.
TEST(BoardDescription, PartsBringTheirMemoriesAndCrystalsMustFitThePartAndTheTimeQuantum) {
  const PartCase cases[] = {
      {"mcu = STM32F401CB\n", 128, 64, 25'000'000, nullptr},
      {"mcu = STM32F401CC\n", 256, 64, 25'000'000, nullptr},
      {"mcu = STM32F401CD\n", 384, 96, 25'000'000, nullptr},
      {"mcu = STM32F401CE\n", 512, 96, 25'000'000, nullptr},
      {"mcu = STM32F411CC\n", 256, 128, 25'000'000, nullptr},
      {"mcu = STM32F411CE\ncrystal_hz = 8000000\n", 512, 128, 8'000'000, nullptr},
      {"mcu = STM32F411CE\nflash_kb = 384\n", 384, 128, 25'000'000, nullptr},
      {"flash_kb = 128\nmcu = STM32F401CE\n", 128, 96, 25'000'000, nullptr},
      {"crystal_hz = 4000000\n", 256, 64, 4'000'000, nullptr},
      {"crystal_hz = 12000000\n", 256, 64, 12'000'000, nullptr},
      {"crystal_hz = 26000000\n", 0, 0, 0, "crystal_hz '26000000': does not divide"},
      {"crystal_hz = 3000000\n", 0, 0, 0, "outside the STM32F401CC's 4 to 26 MHz crystal range"},
      {"crystal_hz = 28000000\n", 0, 0, 0, "outside the STM32F401CC's 4 to 26 MHz"},
      {"crystal_hz = 8MHz\n", 0, 0, 0, "crystal_hz '8MHz': a frequency in Hz"},
      {"mcu = STM32F401CB\nflash_kb = 256\n", 0, 0, 0, "flash_kb '256': 1 to 128"},
      {"flash_kb = 256\nmcu = STM32F401CB\n", 0, 0, 0, "exceed the STM32F401CB's 128 and 64"},
  };
  for (const PartCase &c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const std::optional<emu::BoardDescription> b = emu::parse_board(c.text, "board", error);
    if (c.error != nullptr) {
      EXPECT_FALSE(b.has_value());
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      continue;
    }
    // ASSERT because the lines below dereference the optional, which is undefined when it is
    // empty. A failure here ends the whole test, and the remaining rows do not run.
    ASSERT_TRUE(b.has_value()) << error;
    EXPECT_EQ(b->flash_kb, c.flash_kb);
    EXPECT_EQ(b->ram_kb, c.ram_kb);
    EXPECT_EQ(b->crystal_hz, c.crystal_hz);
  }
}

}  // namespace
