// The STM32F401CC board around the ARM image: the Cortex-M4F core (core/cortex_m.h) with flash
// and RAM, the chip's peripherals (soc/), the devices on I2C1, and a console sink on USART1's
// TX pin (console.h: the program's console counts the reports and echoes the bytes).
//
// The board's parts live in files of their own: board.cpp (composition and wiring), summary.cpp
// (what the run ends with, read from the parts); the core and its run loop live in core/, the
// chip in soc/.
#ifndef EMULATOR_BOARD_H
#define EMULATOR_BOARD_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board_description.h"
#include "console.h"
#include "context.h"
#include "core/cortex_m.h"
#include "elf_image.h"
#include "faulty_target.h"
#include "i2c_bus.h"
#include "soc/i2c.h"
#include "soc/stm32f401.h"
#include "scenario.h"

namespace sim {
class Bmp280Model;
}

namespace emu {

using ChipKind = scenario::Chip;

// A fault of the wire that I2C1 detects, at the address byte of transaction `transaction`.
struct WireFaultAt {
  I2c::WireFault kind;
  uint32_t transaction;
};

// Another device on I2C1 besides the sensor the firmware talks to: a second BMP280/BME280 or one
// that only acknowledges its address ("--device bme280@0x77", "--device ack@0x50").
using ExtraDevice = BoardDevice;
bool parse_device(const std::string &text, ExtraDevice &out, std::string &error);

struct Options {
  std::string image;
  // The hardware: pins, memory, the console's rate, the devices beside the sensor.
  BoardDescription board = default_board();
  ChipKind chip = ChipKind::bme280;
  // Where the sensor answers: by default where the board's firmware looks, as in a scenario.
  uint8_t address = BOARD_SENSOR_ADDRESS7;
  bool realtime = false;
  uint8_t trace = 0;
  bool hse_dead = false;
  bool usart_stuck = false;
  // The core clock this board is built for; a different one in use is reported.
  uint64_t board_sysclk = 84'000'000, board_hclk = 84'000'000;
  Time hse_startup = 2 * kQuantaPerMs;  // the crystal's start-up time
  // What the sensor measures; without it the model keeps its power-on results (0x80000).
  std::optional<scenario::SensorValues> sensor_values;
  // The sensor's fault rules, in front of it on the bus (faulty_target.h).
  std::vector<sim::FaultRule> sensor_rules;
  std::string injected;              // the injected faults, for the summary
  std::vector<ExtraDevice> devices;  // on I2C1 beside the sensor
  // BERR and ARLO at the address of a transaction, injected into I2C1.
  std::vector<WireFaultAt> wire_faults;
  bool profile = false;  // count instructions per function (profile_report())
  bool warp = true;      // apply tick periods of a proven wait without running them
  // What stays in memory for inspection: the first bytes USART1 sent (Board::output()), the
  // latest bus transactions (I2c::transactions()) and those the sensor saw
  // (Board::sensor_wire()). A long run sets all three to 0 and streams.
  std::size_t capture_bytes = Usart::kDefaultCapture;
  std::size_t bus_log = I2c::kDefaultLogLimit;
  std::size_t sensor_log = sim::kDefaultLogLimit;
};

// RAM use as the run left it. The stack's high-water mark is the lowest byte below _estack that
// no longer holds the power-on junk pattern, searched between the end of the static data (or the
// heap break, once the heap grew) and _estack; the heap's extent is the C library's break
// __sbrk_heap_end, read from RAM.
struct MemoryUse {
  bool known = false;  // the image names _end, _estack and the two reserves
  uint32_t stack_reserve = 0, heap_reserve = 0;
  uint32_t stack_used = 0;          // bytes from the high-water mark up to _estack
  uint32_t stack_lowest = 0;        // the high-water mark's address
  bool stack_searched_all = false;  // no junk byte left in the region: at least stack_used
  bool heap_known = false;  // the image has __sbrk_heap_end; without it the heap cannot grow
  uint32_t heap_used = 0;   // bytes from _end up to the break; 0 while it never moved
};

class Board final {
 public:
  static constexpr uint8_t kRamJunkByte = CortexM::kRamJunkByte;

  explicit Board(Options options);
  ~Board();
  Board(const Board &) = delete;
  Board &operator=(const Board &) = delete;

  // Loads the image and powers the board up; false with the reason in `error`.
  bool power_on(std::string &error);
  // Runs for `duration` of emulated time (kNever: until a fault or request_stop()).
  // Returns the kind of the fault that stopped it, or FaultKind::none.
  FaultKind run(Time duration);
  // Safe from a signal handler.
  static void request_stop() { CortexM::request_stop(); }
  static bool stop_requested() { return CortexM::stop_requested(); }

  // A debugger on the core (gdb_server.h); attach before run(): the core then starts halted.
  void attach_debugger(Debugger *debugger) { core_.attach_debugger(debugger); }
  DebugPort &debug_port() { return core_; }

  std::string summary() const;
  int exit_status() const;
  MemoryUse memory_use() const;
  // The other end of USART1's TX line (the program's Console); none: the bytes are only
  // captured. Attach before run().
  void attach_console(ConsoleSink *sink) { console_ = sink; }
  // A recording of SCL, SDA and TX (wires.h); attach before run(). The text names their pins.
  void attach_wires(Wires *wires) {
    soc_.i2c1().attach_wires(wires);
    soc_.usart1().attach_wires(wires);
  }
  std::string wire_pins() const {
    return "SCL on " + soc_.pins().i2c1_scl.name() + ", SDA on " + soc_.pins().i2c1_sda.name() +
           ", TX on " + soc_.pins().usart1_tx.name();
  }
  // The instruction profile (Options::profile) with `reports` complete reports; empty without it.
  std::string profile_report(uint64_t reports) { return core_.profile_report(reports); }

  const Context &context() const { return ctx_; }
  const Stm32f401 &soc() const { return soc_; }
  const Rcc &rcc() const { return soc_.rcc(); }
  const Gpio &gpio() const { return soc_.gpio(); }
  const I2c &i2c() const { return soc_.i2c1(); }
  const Usart &usart() const { return soc_.usart1(); }
  const Scs &scs() const { return soc_.scs(); }
  sim::Bmp280Model *sensor() { return sensor_.get(); }
  // The sensor's fault rules and the transactions it saw; null without a sensor.
  sim::FaultyTarget *sensor_wire() { return sensor_wire_.get(); }
  const ElfImage &image() const { return core_.image(); }
  const RunStats &stats() const { return core_.stats(); }
  std::string output() const;  // the bytes USART1 sent, up to Options::capture_bytes
  uint64_t bytes_sent() const { return soc_.usart1().sent(); }
  // Ends the run at the next instruction boundary (a console that can no longer write).
  void finish() { core_.finish(); }
  std::string where(uint32_t address) const { return core_.where(address); }
  const Fault *stop_fault() const;
  // A word of RAM or flash as the core would read it; false outside them.
  bool peek(uint32_t address, uint32_t &value) const { return core_.peek(address, value); }
  // After the core's registers or RAM were written from outside the emulated code.
  void state_written() { core_.state_written(); }

 private:
  void check_clock_tree_in_use();

  Options opt_;
  Context ctx_;
  Stm32f401 soc_;
  std::unique_ptr<sim::Bmp280Model> sensor_;
  std::unique_ptr<sim::FaultyTarget> sensor_wire_;        // in front of the sensor
  std::vector<std::unique_ptr<sim::I2cTarget>> devices_;  // Options::devices, in their order
  // In front of each BMP280/BME280 among them, counting the transactions it sees; null for the
  // others.
  std::vector<std::unique_ptr<sim::FaultyTarget>> device_wires_;
  sim::I2cBus bus_;  // the sensor and the devices
  CortexM core_;
  ConsoleSink *console_ = nullptr;
  bool clocks_checked_ = false;
};

}  // namespace emu

#endif  // EMULATOR_BOARD_H
