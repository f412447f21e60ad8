// What a simulated run stands for, in one vocabulary for the host program, the emulator and
// their tests: which sensor is on the bus and where, what it measures (fixed values or a time
// series of them), and the faults that hit it. One parser reads it from a command line.
#ifndef SCENARIO_SCENARIO_H
#define SCENARIO_SCENARIO_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bmp280_model.h"
#include "board_config.h"
#include "faulty_target.h"

namespace scenario {

enum class Chip : uint8_t { none, bmp280, bme280 };

// "BME280", "BMP280" or "no sensor".
const char *chip_name(Chip chip);

// A fault on the sensor's bus. `k` counts transactions from 1; with a register given (reg >= 0)
// it counts only the transactions to that register.
struct SensorFault {
  enum class Kind : uint8_t {
    absent,     // the sensor does not answer its first k transactions
    nack,       // transaction k is not acknowledged
    nack_data,  // the first data byte of a write, from transaction k, is not acknowledged
    nack_reg,   // the register byte of transaction k is not acknowledged
    stretch,    // the sensor stretches SCL in transaction k for hold_ms
    busy,       // the sensor holds SDA low from transaction k for hold_ms
    // Board only: the wire as the emulated I2C1 sees it.
    stuck,  // the sensor is found mid-byte holding SDA low when transaction k is due
    berr,   // a bus error (misplaced START or STOP) in the address of transaction k
    arlo,   // arbitration lost to another master in the address of transaction k
  };
  Kind kind = Kind::nack;
  uint32_t k = 1;
  int reg = -1;
  uint32_t hold_ms = 6000;
};

// Changing conditions: physical values at points in time, linearly interpolated between them
// and held at the first and last values outside. Times strictly increase.
struct ConditionPoint {
  double time_s;
  sim::PhysicalValues values;
};
struct Conditions {
  std::string name;  // "day" or the file it came from
  std::vector<ConditionPoint> points;
  sim::PhysicalValues at(double time_s) const;
};

// The built-in 24 h profile: a daily temperature swing (coolest before dawn, warmest in the
// afternoon), a weather front that lowers the pressure for some hours around midday, and the
// humidity rising with the front and falling as the air warms.
Conditions day_profile();
// A conditions file is read only up to these bounds (a day of 1-second rows, 86,401 rows of about
// 40 bytes, fits many times over); beyond them it is refused, so an endless or huge input such as
// /dev/zero is an error message and not an exhausted memory.
inline constexpr size_t kMaxConditionsBytes = size_t{16} << 20;
inline constexpr size_t kMaxConditionsLines = 1000000;
// Reads time_s,temperature_C,pressure_Pa,humidity_pct rows (a header line, blank lines and
// '#' comments allowed). Nullopt with `error` naming the file, the line and the fault.
std::optional<Conditions> read_conditions_csv(const std::string &path, std::string &error);
// The same from text already read; `name` stands for the file in messages. Holds the line bound
// too.
std::optional<Conditions> parse_conditions_csv(const std::string &text, const std::string &name,
                                               std::string &error);

struct Scenario {
  Chip chip = Chip::bme280;
  // Strapped where the board's firmware looks for it, unless a scenario moves it.
  uint8_t address7 = BOARD_SENSOR_ADDRESS7;
  // Everyday values, so that a plain run shows a plausible report.
  sim::PhysicalValues fixed{22.5, 101325.0, 45.0};
  std::optional<Conditions> conditions;  // when set, it replaces `fixed`
  std::vector<SensorFault> sensor_faults;
  // Board-level faults: only the emulator models them.
  bool hse_dead = false;        // the 25 MHz crystal never starts
  bool usart_stuck = false;     // the first byte written never leaves and TXE stays low
  double hse_startup_ms = 2.0;  // how long the crystal takes to start (board only)

  bool has_board_faults() const { return hse_dead || usart_stuck; }
  // One line for the start-up banner, e.g. "BME280 at 0x76 (22.50 C, 101325.00 Pa, 45.0 %RH)".
  std::string describe_sensor() const;
  // The faults as the command line writes them, comma separated; empty when there are none.
  std::string describe_faults() const;
};

// How long and how a run goes.
struct RunOptions {
  double seconds = -1;  // negative: until stopped
  bool realtime = false;
  bool timestamps = false;
};

// Where a command line runs: the board-level faults apply only on the emulated board.
enum class Target : uint8_t { host, board };

// ---- a scenario as data for the programs that run it --------------------------------------

// What the sensor measures: fixed values, or conditions that replace them.
struct SensorValues {
  sim::PhysicalValues fixed{22.5, 101325.0, 45.0};
  std::optional<Conditions> conditions;
};

// A fault of the wire itself, in the address byte of a transaction: the emulated I2C1's.
struct WireFault {
  enum class Kind : uint8_t { bus_error, arbitration_lost };
  Kind kind;
  uint32_t transaction;
};

// Everything a run is made of, as plain data that firmware-host and board-emulator each turn
// into their objects: the sensor (kind and address; none for Chip::none), its values, the rules
// in front of it (faulty_target.h), and the faults of the wire and the board.
struct Setup {
  Chip chip = Chip::bme280;
  uint8_t address7 = BOARD_SENSOR_ADDRESS7;
  SensorValues values;
  std::vector<sim::FaultRule> rules;  // in the order given; stuck is one (board only)
  std::vector<WireFault> wire_faults;
  bool hse_dead = false;
  bool usart_stuck = false;
  double hse_startup_ms = 2.0;
};
Setup setup(const Scenario &s);

// The sensor of a setup (nullptr for Chip::none), with its values or conditions applied.
std::unique_ptr<sim::Bmp280Model> make_sensor(const Setup &s);
std::unique_ptr<sim::Bmp280Model> make_sensor(const Scenario &s);
// Puts values (or conditions) into a model.
void apply_values(const SensorValues &values, sim::Bmp280Model &model);
// The rules that stand for the sensor faults (the wire's own, berr and arlo, are not among them),
// in the order given.
std::vector<sim::FaultRule> fault_rules(const Scenario &s);
// Adds rules to the wrapper in front of the sensor.
void apply_rules(const std::vector<sim::FaultRule> &rules, sim::FaultyTarget &wire);

// The --fault vocabulary, one row per kind: how its rule is written (an optional @REG, a
// transaction count K, an optional hold time MS) and whether only the emulated board has it.
// The parser and --help say the same; a test holds the three together, and
// `board-emulator --list-faults --json` gives this table to the scripts.
struct FaultGrammar {
  const char *name;
  bool takes_reg, takes_k, takes_ms, board_only;
  const char *grammar;  // as --help writes it, e.g. "stretch[@REG]:K[:MS]"
};
std::span<const FaultGrammar> fault_grammar();

// ---- the command line --------------------------------------------------------------------

// Options a program adds of its own: called with an argument the scenario parser does not know;
// `next` gives the option's value (nullptr when there is none). Returns false to refuse it, with
// `error` set (left empty: "unknown option").
using ExtraOption = std::function<bool(
    const std::string &arg, const std::function<const char *()> &next, std::string &error)>;

struct CommandLine {
  Scenario scenario;
  RunOptions run;
  bool help = false;
};

// Parses the words after the program name. Nullopt with `error` set on the first malformed
// word; the caller prints it and exits with kUsageExitStatus.
std::optional<CommandLine> parse_command_line(const std::vector<std::string> &args, Target target,
                                              const ExtraOption &extra, std::string &error);
inline constexpr int kUsageExitStatus = 2;
// Both programs write the serial bytes to stdout. A reader that goes away (EPIPE: `| head`)
// ends the run with kOutputClosedExitStatus; any other failed write (a full disk, /dev/full)
// with kOutputFailedExitStatus. Either way the summary still goes to stderr.
inline constexpr int kOutputClosedExitStatus = 5;
inline constexpr int kOutputFailedExitStatus = 6;
// The status for a failed write with this errno.
inline int output_exit_status(int error_number) {
  return error_number == EPIPE ? kOutputClosedExitStatus : kOutputFailedExitStatus;
}
// "output closed (...)" or "cannot write standard output: ...", for the programs' stderr.
std::string describe_output_error(int error_number);
// The help lines for the statuses both programs share: 2, 5 and 6.
std::string shared_exit_status_help();

// The help lines for the scenario options, shared by both programs' --help.
std::string options_help(Target target);

// Strict number syntax: digits only (or 0x and hex digits when `hex` is allowed), no sign, no
// space, no trailing characters, within [lo, hi].
bool parse_unsigned(const std::string &text, uint64_t lo, uint64_t hi, bool hex, uint64_t &out);
// A decimal number: optional '-', digits, optional fraction and exponent; finite.
bool parse_real(const std::string &text, double &out);
// One --fault rule, e.g. "stretch:3:200", "nack@0xF7:2", "hse-dead".
bool parse_fault(const std::string &text, Target target, Scenario &s, std::string &error);

}  // namespace scenario

#endif  // SCENARIO_SCENARIO_H
