// The scenario vocabulary: parser, conditions and the one mapping onto the sensor model.
#include "scenario.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <sstream>

namespace scenario {
namespace {

// Like kMaxHoldMs, this fits in 32 bits, which parse_fault relies on when it narrows K and MS to
// uint32_t.
constexpr uint64_t kMaxTransaction = 1000000000ULL;  // more than any run reaches
constexpr uint64_t kMaxHoldMs = 3600000ULL;          // an hour
constexpr double kMaxSeconds = 1e9;
// The limits here are typed out by hand, as they are in the messages of parse_fault. Changing
// kMaxTransaction or kMaxHoldMs means changing these texts too.
constexpr const char *kFaultForms =
    "absent:K, nack:K, stretch:K[:MS], busy:K[:MS], nack@REG:K, stretch@REG:K[:MS], "
    "busy@REG:K[:MS], nack-data[@REG]:K, nack-reg:K, stuck:K, berr:K, arlo:K, hse-dead, "
    "usart-stuck (K from 1, MS from 0 to "
    "3600000, REG 0x00..0xFF)";
constexpr const char *kChipNames = "bme280, bmp280, none";

std::string lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 0x7F can be.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Gives the same spelling that parse_fault accepts, so what describe_faults prints for a sensor
// fault can be given back to --fault.
const char *kind_name(SensorFault::Kind kind) {
  switch (kind) {
    case SensorFault::Kind::absent:
      return "absent";
    case SensorFault::Kind::nack:
      return "nack";
    case SensorFault::Kind::nack_data:
      return "nack-data";
    case SensorFault::Kind::nack_reg:
      return "nack-reg";
    case SensorFault::Kind::stretch:
      return "stretch";
    case SensorFault::Kind::busy:
      return "busy";
    case SensorFault::Kind::stuck:
      return "stuck";
    case SensorFault::Kind::berr:
      return "berr";
    case SensorFault::Kind::arlo:
      return "arlo";
  }
  return "?";
}

// Faults of the wire itself: only the emulated I2C1 and its pins can stand for them (the host's
// bus back-end has no bit-level lines, and no recovery to free a stuck sensor).
bool board_only(SensorFault::Kind kind) {
  return kind == SensorFault::Kind::stuck || kind == SensorFault::Kind::berr ||
         kind == SensorFault::Kind::arlo;
}

// Decides both whether parse_fault accepts a third field and whether describe_faults prints one,
// so the two stay in step.
bool has_hold(SensorFault::Kind kind) {
  return kind == SensorFault::Kind::stretch || kind == SensorFault::Kind::busy;
}

// Keeps empty fields: "a,,b" gives three parts and an empty text gives one empty part. The result
// is therefore never empty, which lets parse_fault read parts[0] without a check.
std::vector<std::string> split(const std::string &text, char sep) {
  std::vector<std::string> parts;
  std::string::size_type from = 0;
  while (true) {
    const std::string::size_type at = text.find(sep, from);
    parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) {
      return parts;
    }
    from = at + 1;
  }
}

// The carriage return is in the set because conditions files are read in binary mode, where lines
// with CRLF endings still carry it after getline.
std::string trim(const std::string &text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) {
    return "";
  }
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

}  // namespace

const char *chip_name(Chip chip) {
  switch (chip) {
    case Chip::bme280:
      return "BME280";
    case Chip::bmp280:
      return "BMP280";
    case Chip::none:
      return "no sensor";
  }
  return "?";
}

// ---- numbers ---------------------------------------------------------------------------------

bool parse_unsigned(const std::string &text, uint64_t lo, uint64_t hi, bool hex, uint64_t &out) {
  std::string digits = text;
  int base = 10;
  // A prefix needs at least one character after it. A bare "0x" is left as decimal text and is
  // then refused at the x. With hex set, plain decimal stays valid, so 0x76 and 118 mean the same.
  if (hex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    digits = text.substr(2);
    base = 16;
  }
  if (digits.empty() || digits.size() > 19) {
    return false;
  }
  uint64_t value = 0;
  for (const char c : digits) {
    const auto u = static_cast<unsigned char>(c);
    const bool ok = base == 16 ? std::isxdigit(u) != 0 : std::isdigit(u) != 0;
    if (!ok) {
      return false;
    }
    const uint64_t d = std::isdigit(u) != 0
                           ? uint64_t{u} - '0'
                           : uint64_t{static_cast<unsigned char>(std::tolower(u))} - 'a' + 10U;
    value = value * static_cast<uint64_t>(base) + d;
  }
  // The bounds are inclusive, and out is written only after they hold, so a refused text leaves
  // the caller's value as it was.
  if (value < lo || value > hi) {
    return false;
  }
  out = value;
  return true;
}

bool parse_real(const std::string &text, double &out) {
  // -?digits[.digits][(e|E)[+-]digits]: what strtod takes, without its spaces, signs, hex,
  // "inf" and "nan".
  std::size_t i = 0;
  // Moves i past a run of digits and tells whether there was at least one. Requiring one in each
  // place is what refuses ".5", "5." and "1e".
  const auto digits = [&]() {
    const std::size_t from = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0) {
      ++i;
    }
    return i > from;
  };
  if (i < text.size() && text[i] == '-') {
    ++i;
  }
  if (!digits()) {
    return false;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) {
      return false;
    }
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      ++i;
    }
    if (!digits()) {
      return false;
    }
  }
  // Anything left over, such as a unit in "22.5C" or a trailing space, makes the whole text
  // invalid instead of being ignored as strtod would do.
  if (i != text.size()) {
    return false;
  }
  const double value = std::strtod(text.c_str(), nullptr);
  // The grammar check cannot see magnitude: "1e999" is well formed but overflows to infinity, and
  // is refused here.
  if (!std::isfinite(value)) {
    return false;
  }
  out = value;
  return true;
}

// ---- faults ----------------------------------------------------------------------------------

bool parse_fault(const std::string &text, Target target, Scenario &s, std::string &error) {
  // Matching uses the lower-cased copy, while the messages quote the text as the user typed it.
  const std::string rule = lower(text);
  const auto refuse = [&](const std::string &why) {
    error = "bad fault '" + text + "': " + why + "; the forms are " + kFaultForms;
    return false;
  };
  // These two take no K, so they are settled before the split below, which insists on one. Any
  // suffix, as in "hse-dead:1", misses this comparison and ends up as an unknown kind.
  if (rule == "hse-dead" || rule == "usart-stuck") {
    if (target != Target::board) {
      error = "the fault '" + text +
              "' is a board fault: only board-emulator models the crystal and USART1; here the "
              "forms are absent:K, nack:K, stretch:K[:MS], busy:K[:MS] and their @REG variants";
      return false;
    }
    (rule == "hse-dead" ? s.hse_dead : s.usart_stuck) = true;
    return true;
  }
  // The colons are split first, then the register is cut from the head. For "stretch@0xF7:2:500"
  // the parts are "stretch@0xf7", "2" and "500", giving register 247, K = 2 and a hold of 500 ms.
  const std::vector<std::string> parts = split(rule, ':');
  std::string head = parts[0];
  SensorFault f;
  const auto at = head.find('@');
  if (at != std::string::npos) {
    uint64_t reg = 0;
    if (!parse_unsigned(head.substr(at + 1), 0, 0xFF, true, reg)) {
      return refuse("the register is a number from 0x00 to 0xFF");
    }
    f.reg = static_cast<int>(reg);
    head = head.substr(0, at);
  }
  if (head == "absent") {
    f.kind = SensorFault::Kind::absent;
  } else if (head == "nack") {
    f.kind = SensorFault::Kind::nack;
  } else if (head == "nack-data") {
    f.kind = SensorFault::Kind::nack_data;
  } else if (head == "nack-reg") {
    f.kind = SensorFault::Kind::nack_reg;
  } else if (head == "stretch") {
    f.kind = SensorFault::Kind::stretch;
  } else if (head == "busy") {
    f.kind = SensorFault::Kind::busy;
  } else if (head == "stuck") {
    f.kind = SensorFault::Kind::stuck;
  } else if (head == "berr") {
    f.kind = SensorFault::Kind::berr;
  } else if (head == "arlo") {
    f.kind = SensorFault::Kind::arlo;
  } else {
    return refuse("unknown kind '" + head + "'");
  }
  // A register that is zero or above means one was given with @REG. This check comes before the
  // target check, so "stuck@0xF7:1" is refused for its register on either target.
  if ((f.kind == SensorFault::Kind::absent || f.kind == SensorFault::Kind::nack_reg ||
       board_only(f.kind)) &&
      f.reg >= 0) {
    return refuse(std::string(kind_name(f.kind)) + " takes no register");
  }
  if (board_only(f.kind) && target != Target::board) {
    error = "the fault '" + text +
            "' is a fault of the wire: only board-emulator models I2C1's lines; here the forms "
            "are absent:K, nack:K, stretch:K[:MS], busy:K[:MS] and their @REG variants";
    return false;
  }
  if (parts.size() < 2) {
    return refuse("the transaction number K is missing");
  }
  // Only stretch and busy may have the third field. Empty fields count too, so "nack:1:" has three
  // parts and is refused.
  if (parts.size() > (has_hold(f.kind) ? 3U : 2U)) {
    return refuse(has_hold(f.kind) ? std::string("too many fields")
                                   : std::string(kind_name(f.kind)) + " takes no hold time");
  }
  uint64_t k = 0;
  // The lower bound of 1 matters beyond the message: fault_rules computes K - 1 in unsigned
  // arithmetic, and zero would wrap to a huge skip.
  if (!parse_unsigned(parts[1], 1, kMaxTransaction, false, k)) {
    return refuse("K is a whole number from 1 to 1000000000, digits only");
  }
  f.k = static_cast<uint32_t>(k);
  // Without an MS field, hold_ms keeps the default that SensorFault gives it.
  if (parts.size() == 3) {
    uint64_t ms = 0;
    if (!parse_unsigned(parts[2], 0, kMaxHoldMs, false, ms)) {
      return refuse("MS is a whole number of milliseconds from 0 to 3600000, digits only");
    }
    f.hold_ms = static_cast<uint32_t>(ms);
  }
  // The fault is stored only after every check has passed, so a refused rule leaves the scenario
  // unchanged. Repeated --fault options add up in the order given.
  s.sensor_faults.push_back(f);
  return true;
}

// ---- the model -------------------------------------------------------------------------------

void apply_values(const SensorValues &values, sim::Bmp280Model &model) {
  if (values.conditions) {
    // The profile is copied and the lambda holds its own copy, because the model outlives the
    // values: make_sensor for a Scenario passes a temporary Setup. Capturing a reference would
    // leave the model reading freed points.
    const Conditions c = *values.conditions;
    model.set_physical(c.at(0).celsius, c.at(0).pascal, c.at(0).percent_rh);
    // The model's clock runs in microseconds and the profile in seconds, hence the division:
    // 1500000 us reads the profile at 1.5 s.
    model.set_conditions([c](uint64_t now_us) { return c.at(static_cast<double>(now_us) / 1e6); });
  } else {
    model.set_physical(values.fixed.celsius, values.fixed.pascal, values.fixed.percent_rh);
  }
}

// Translates the parsed faults into rules for the sensor's wire, in the same order. The result can
// be shorter than the list of faults, because bus errors and lost arbitrations are left out; setup
// passes those on separately.
std::vector<sim::FaultRule> fault_rules(const Scenario &s) {
  std::vector<sim::FaultRule> rules;
  for (const SensorFault &f : s.sensor_faults) {
    sim::FaultRule rule;
    rule.hold_ms = f.hold_ms;
    rule.reg = f.reg;
    switch (f.kind) {
      case SensorFault::Kind::absent:
        // Away for the first K transactions, whatever they address.
        rule.kind = sim::Fault::nack_address;
        // Here K is a length and not a position: "absent:3" fails three transactions, starting
        // from the rule's default first one.
        rule.count = f.k;
        break;
      case SensorFault::Kind::nack:
        rule.kind = sim::Fault::nack_address;
        break;
      case SensorFault::Kind::nack_data:
        rule.kind = sim::Fault::nack_data;
        break;
      case SensorFault::Kind::nack_reg:
        rule.kind = sim::Fault::nack_register;
        break;
      case SensorFault::Kind::stretch:
        rule.kind = sim::Fault::stretch_clock;
        break;
      case SensorFault::Kind::busy:
        rule.kind = sim::Fault::hold_bus;
        break;
      case SensorFault::Kind::stuck:
        rule.kind = sim::Fault::stuck_mid_byte;
        break;
      case SensorFault::Kind::berr:
      case SensorFault::Kind::arlo:
        // This continues the loop, not just the switch, so no rule is pushed for these kinds.
        continue;  // the I2C peripheral's, not the sensor's: the board injects them
    }
    // For the other kinds K is a position, and there are two ways to count. "nack:3" sets
    // from_transaction to 3 and counts all transactions; "nack@0xF7:3" sets skip to 2 and lets two
    // transactions to 0xF7 pass before the third fails.
    if (f.kind != SensorFault::Kind::absent) {
      if (f.reg >= 0) {
        rule.skip = f.k - 1U;  // the K-th transaction to that register
      } else {
        rule.from_transaction = f.k;
      }
    }
    rules.push_back(rule);
  }
  return rules;
}

void apply_rules(const std::vector<sim::FaultRule> &rules, sim::FaultyTarget &wire) {
  for (const sim::FaultRule &rule : rules) {
    wire.add_fault(rule);
  }
}

// Flattens a scenario into what a back-end needs. Bus errors and lost arbitrations go to
// wire_faults, exactly the two kinds that fault_rules skips, so each sensor fault lands in one
// list and none in both. A new kind must be placed in one of them.
Setup setup(const Scenario &s) {
  Setup out;
  out.chip = s.chip;
  out.address7 = s.address7;
  out.values = SensorValues{s.fixed, s.conditions};
  out.rules = fault_rules(s);
  for (const SensorFault &f : s.sensor_faults) {
    if (f.kind == SensorFault::Kind::berr) {
      out.wire_faults.push_back({WireFault::Kind::bus_error, f.k});
    } else if (f.kind == SensorFault::Kind::arlo) {
      out.wire_faults.push_back({WireFault::Kind::arbitration_lost, f.k});
    }
  }
  out.hse_dead = s.hse_dead;
  out.usart_stuck = s.usart_stuck;
  out.hse_startup_ms = s.hse_startup_ms;
  return out;
}

// Returns null when the scenario has no sensor, so callers must test the pointer. Only chip,
// address and measured values are applied; the fault rules stay in the Setup and need apply_rules
// on the wire that wraps the model.
std::unique_ptr<sim::Bmp280Model> make_sensor(const Setup &s) {
  if (s.chip == Chip::none) {
    return nullptr;
  }
  auto model = std::make_unique<sim::Bmp280Model>(
      s.chip == Chip::bme280 ? sim::Chip::bme280 : sim::Chip::bmp280, s.address7);
  apply_values(s.values, *model);
  return model;
}

std::unique_ptr<sim::Bmp280Model> make_sensor(const Scenario &s) {
  // The Setup is a temporary that dies at the end of this statement, so nothing in the returned
  // model may refer to it.
  return make_sensor(setup(s));
}

std::string Scenario::describe_sensor() const {
  if (chip == Chip::none) {
    return "no sensor on the bus";
  }
  char buf[160];
  // Conditions come first because they replace the fixed values. Their name can be a long file
  // path; snprintf then cuts the line to fit the buffer.
  if (conditions) {
    std::snprintf(buf, sizeof buf, "%s at 0x%02X (conditions %s, %zu points)", chip_name(chip),
                  address7, conditions->name.c_str(), conditions->points.size());
  } else if (chip == Chip::bme280) {
    std::snprintf(buf, sizeof buf, "%s at 0x%02X (%.2f C, %.2f Pa, %.1f %%RH)", chip_name(chip),
                  address7, fixed.celsius, fixed.pascal, fixed.percent_rh);
  } else {
    // The BMP280 has no humidity sensor, so the fixed humidity is left out.
    std::snprintf(buf, sizeof buf, "%s at 0x%02X (%.2f C, %.2f Pa)", chip_name(chip), address7,
                  fixed.celsius, fixed.pascal);
  }
  return buf;
}

// Builds a comma-separated list in the --fault syntax and returns an empty string when nothing is
// injected. For instance, a stretch on register 247 at K = 2 for 500 ms reads
// "stretch@0xF7:2:500".
std::string Scenario::describe_faults() const {
  std::string out;
  const auto add = [&out](const std::string &item) { out += (out.empty() ? "" : ", ") + item; };
  for (const SensorFault &f : sensor_faults) {
    std::string item = kind_name(f.kind);
    if (f.reg >= 0) {
      char reg[16];
      std::snprintf(reg, sizeof reg, "@0x%02X", static_cast<unsigned>(f.reg));
      item += reg;
    }
    item += ":" + std::to_string(f.k);
    // The hold time is printed even when the user left it out, so a default in effect is visible.
    if (has_hold(f.kind)) {
      item += ":" + std::to_string(f.hold_ms);
    }
    add(item);
  }
  if (hse_dead) {
    add("hse-dead");
  }
  if (usart_stuck) {
    add("usart-stuck");
  }
  return out;
}

// ---- conditions ------------------------------------------------------------------------------

sim::PhysicalValues Conditions::at(double time_s) const {
  // A profile without points falls back to the fixed values of a default scenario, which also
  // keeps front() and back() below from touching an empty vector.
  if (points.empty()) {
    return Scenario{}.fixed;
  }
  // Written as a negation so that a NaN time also ends here. With a plain <= it would pass both
  // guards, the search would find no later point, and the code would dereference end().
  if (!(time_s > points.front().time_s)) {
    return points.front().values;
  }
  // Past the last row its values are held. Returning here also guarantees that the search below
  // finds a later point.
  if (time_s >= points.back().time_s) {
    return points.back().values;
  }
  // The first point after time_s; its predecessor is at or before it.
  const auto next =
      std::upper_bound(points.begin(), points.end(), time_s,
                       [](double t, const ConditionPoint &p) { return t < p.time_s; });
  const ConditionPoint &b = *next;
  const ConditionPoint &a = *(next - 1);
  // The divisor is above zero because a is at or before time_s and b is after it. With 20 C at 0 s
  // and 26 C at 600 s, a time of 150 s gives f = 0.25 and 21.5 C.
  const double f = (time_s - a.time_s) / (b.time_s - a.time_s);
  const auto mix = [f](double x, double y) { return x + (y - x) * f; };
  return sim::PhysicalValues{mix(a.values.celsius, b.values.celsius),
                             mix(a.values.pascal, b.values.pascal),
                             mix(a.values.percent_rh, b.values.percent_rh)};
}

Conditions day_profile() {
  Conditions c;
  c.name = "day";
  constexpr double kHour = 3600.0;
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  // Counting whole minutes avoids rounding drift and includes 24:00 itself, giving 145 points.
  // Conditions::at holds the last one afterwards, so the day does not repeat.
  for (int minutes = 0; minutes <= 24 * 60; minutes += 10) {
    const double h = minutes / 60.0;
    // 8 C before dawn (04:00), 22 C in the afternoon (16:00).
    const double celsius = 15.0 - 7.0 * std::cos(kTwoPi * (h - 4.0) / 24.0);
    // The front: pressure falls by 18 hPa towards 14:00 and recovers behind it.
    const double front = std::exp(-((h - 14.0) / 3.0) * ((h - 14.0) / 3.0));
    // At 14:00 front is 1 and the pressure reaches its low of 99800 Pa. Three hours either side,
    // front is about 0.37 and the pressure about 100940 Pa.
    const double pascal = 101600.0 - 1800.0 * front;
    // Damp in the cool night and under the front, drier as the air warms.
    const double percent_rh = 60.0 - 2.0 * (celsius - 15.0) + 25.0 * front;
    // Points are added in rising time order, as Conditions::at needs. Humidity is about 74 % at
    // 04:00, from 60 + 14 at 8 C, and about 73 % at 14:00, where the front adds 25 to some 48.
    c.points.push_back(ConditionPoint{h * kHour, {celsius, pascal, percent_rh}});
  }
  return c;
}

std::optional<Conditions> parse_conditions_csv(const std::string &text, const std::string &name,
                                               std::string &error) {
  Conditions c;
  c.name = name;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  // Prefixes the reason with the name and the current line number, counted from 1 with blank and
  // comment lines included, so it matches what an editor shows.
  const auto fail = [&](const std::string &why) {
    error = name + ":" + std::to_string(number) + ": " + why;
    return std::nullopt;
  };
  while (std::getline(in, line)) {
    ++number;
    // The limit counts every line, so a file made of nothing but comments is bounded as well.
    if (static_cast<size_t>(number) > kMaxConditionsLines) {
      return fail("more than " + std::to_string(kMaxConditionsLines) +
                  " lines; a conditions file holds at most that many");
    }
    const std::string body = trim(line);
    if (body.empty() || body[0] == '#') {
      continue;
    }
    // A line starting with a letter is taken as a header only until the first data row is stored.
    // After that it goes through the column checks and is refused.
    if (c.points.empty() && std::isalpha(static_cast<unsigned char>(body[0])) != 0) {
      continue;  // the header line
    }
    const std::vector<std::string> cells = split(body, ',');
    // Since split keeps empty cells, "0,,101325,45" has four columns and fails as a non-number
    // below, while a trailing comma makes a fifth column and fails here.
    if (cells.size() != 4) {
      return fail("expected 4 columns time_s,temperature_C,pressure_Pa,humidity_pct, found " +
                  std::to_string(cells.size()));
    }
    double v[4] = {};
    static const char *const kColumns[] = {"time_s", "temperature_C", "pressure_Pa",
                                           "humidity_pct"};
    for (std::size_t i = 0; i < 4; ++i) {
      if (!parse_real(trim(cells[i]), v[i])) {
        return fail(std::string("column ") + kColumns[i] + " is not a number: '" + trim(cells[i]) +
                    "'");
      }
    }
    if (v[0] < 0.0) {
      return fail("time_s must not be negative");
    }
    // Strictly increasing times are what Conditions::at depends on: its search needs sorted
    // points, and two equal times would make its divisor zero.
    if (!c.points.empty() && !(v[0] > c.points.back().time_s)) {
      return fail("time_s must increase from row to row");
    }
    // A null result means the three values are within range; otherwise it is the text of the
    // complaint.
    if (const char *why = sim::physical_range_error(v[1], v[2], v[3])) {
      return fail(why);
    }
    c.points.push_back(ConditionPoint{v[0], {v[1], v[2], v[3]}});
  }
  // A file with only comments, blanks or a header is an error, reported without a line number
  // because no single line is at fault.
  if (c.points.empty()) {
    number = 0;
    error = name + ": no rows of time_s,temperature_C,pressure_Pa,humidity_pct";
    return std::nullopt;
  }
  return c;
}

std::optional<Conditions> read_conditions_csv(const std::string &path, std::string &error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = path + ": cannot be read";
    return std::nullopt;
  }
  // In pieces, and never more than the bound and one piece beyond it.
  std::string text;
  std::vector<char> piece(size_t{64} << 10);
  while (file) {
    file.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    // The last read usually comes up short and sets the fail state, yet its bytes are in the
    // buffer. Appending gcount() bytes before the loop tests the stream again keeps that tail.
    text.append(piece.data(), static_cast<size_t>(file.gcount()));
    if (text.size() > kMaxConditionsBytes) {
      error = path + ": larger than " + std::to_string(kMaxConditionsBytes >> 20) +
              " MiB; a conditions file holds at most that much";
      return std::nullopt;
    }
  }
  // Reaching the end of the file is the only good way out of the loop. A read error also stops it,
  // and the partial text must not be parsed as if it were the whole file.
  if (file.bad() || !file.eof()) {
    error = path + ": cannot be read";
    return std::nullopt;
  }
  return parse_conditions_csv(text, path, error);
}

// ---- the command line ------------------------------------------------------------------------

namespace {

// The flags in each row tell, in order, whether the form takes a register, a K and a hold time,
// and whether it is for the board only. parse_fault does not read this table, so a new fault must
// be added in both places.
constexpr FaultGrammar kFaultGrammar[] = {
    {"absent", false, true, false, false, "absent:K"},
    {"nack", true, true, false, false, "nack[@REG]:K"},
    {"nack-data", true, true, false, false, "nack-data[@REG]:K"},
    {"nack-reg", false, true, false, false, "nack-reg:K"},
    {"stretch", true, true, true, false, "stretch[@REG]:K[:MS]"},
    {"busy", true, true, true, false, "busy[@REG]:K[:MS]"},
    {"stuck", false, true, false, true, "stuck:K"},
    {"berr", false, true, false, true, "berr:K"},
    {"arlo", false, true, false, true, "arlo:K"},
    {"hse-dead", false, false, false, true, "hse-dead"},
    {"usart-stuck", false, false, false, true, "usart-stuck"},
};

}  // namespace

// The span points at a constant array with static storage, so it stays valid for the whole run.
std::span<const FaultGrammar> fault_grammar() {
  return kFaultGrammar;
}

std::string options_help(Target target) {
  // The formatted line nearly fills these 80 bytes. Longer wording needs a larger buffer, or
  // snprintf cuts the end of the line, newline included.
  char address[80];
  std::snprintf(address, sizeof address,
                "  --address 0x76|0x77         where it answers (default 0x%02X, the board's)\n",
                static_cast<unsigned>(BOARD_SENSOR_ADDRESS7));
  std::string h =
      "  --chip bme280|bmp280|none   the simulated sensor, any letter case (default bme280)\n";
  h += address;
  h += "  --seconds N                 run N seconds (0 to 1e9), then exit 0 (default: until\n"
       "                              Ctrl-C; without --realtime that runs as fast as it can)\n"
       "  --realtime                  pace the run to the wall clock\n"
       "  --timestamps                prefix each output line with its time\n"
       "  --temperature C --pressure PA --humidity RH\n"
       "                              what the sensor measures (default 22.5 C, 101325 Pa,\n"
       "                              45 %RH; -40..85 C, 30000..110000 Pa, 0..100 %RH)\n"
       "  --conditions day|FILE.csv   changing values instead: the built-in 24 h profile, or\n"
       "                              rows time_s,temperature_C,pressure_Pa,humidity_pct\n"
       "                              (header allowed), interpolated, held after the last row\n"
       "  --fault RULE                inject a fault (repeatable); K counts transactions from 1,\n"
       "                              with @REG only those to register REG:\n"
       "      absent:K          the sensor does not answer its first K transactions\n"
       "      nack[@REG]:K      transaction K is not acknowledged\n"
       "      nack-data[@REG]:K the first data byte of a write from transaction K is not\n"
       "                        acknowledged\n"
       "      nack-reg:K        the register byte of transaction K is not acknowledged\n"
       "      stretch[@REG]:K[:MS]  the sensor stretches SCL in transaction K for MS ms (6000)\n"
       "      busy[@REG]:K[:MS]     the sensor holds SDA low from transaction K for MS ms (6000)\n";
  if (target == Target::board) {
    const std::string startup =
        "  --hse-startup-ms MS         the crystal's start-up time (0 to 1000, default 2)\n";
    // Finds its place by the text of the --fault line. If that text changes and is no longer
    // found, insert gets npos as its position and throws std::out_of_range.
    h.insert(h.find("  --fault RULE"), startup);
    h += "      stuck:K           the sensor is found mid-byte holding SDA low when transaction\n"
         "                        K is due; the SCL clocks that finish its byte free it\n"
         "      berr:K, arlo:K    a bus error or a lost arbitration in the address of\n"
         "                        transaction K\n"
         "      hse-dead          the 25 MHz crystal never starts\n"
         "      usart-stuck       the first byte written never leaves and TXE stays low\n";
  }
  return h;
}

std::string describe_output_error(int error_number) {
  if (output_exit_status(error_number) == kOutputClosedExitStatus) {
    return "standard output closed by its reader; the run ends here";
  }
  return std::string("cannot write standard output: ") + std::strerror(error_number);
}

std::string shared_exit_status_help() {
  // The status numbers are typed into the text and not taken from kOutputClosedExitStatus, so a
  // change of the codes has to be repeated here.
  return "   2  bad command line\n"
         "   5  standard output closed by its reader (a pipe into head, a closed terminal)\n"
         "   6  standard output cannot be written (disk full, /dev/full, I/O error)\n";
}

std::optional<CommandLine> parse_command_line(const std::vector<std::string> &args, Target target,
                                              const ExtraOption &extra, std::string &error) {
  CommandLine cl;
  bool fixed_given = false;
  std::size_t i = 0;
  const auto refuse = [&error](const std::string &why) {
    error = why;
    return std::nullopt;
  };
  for (; i < args.size(); ++i) {
    const std::string &arg = args[i];
    // Declared inside the loop so that it starts false for each option. It lets the extra
    // handler's failure be told apart from an option at the end of the line without its value.
    bool missing = false;
    const auto next = [&]() -> const char * {
      if (i + 1 >= args.size()) {
        missing = true;
        return nullptr;
      }
      // Advancing i consumes the value, whatever it looks like, so "--temperature -5" works. The
      // reference arg still names the option itself, which the messages need.
      return args[++i].c_str();
    };
    const auto value = [&]() -> std::optional<std::string> {
      const char *v = next();
      if (v == nullptr) {
        return std::nullopt;
      }
      return std::string(v);
    };
    if (arg == "--help" || arg == "-h") {
      // Parsing goes on after --help, so a bad option later on the line is still refused.
      cl.help = true;
    } else if (arg == "--realtime") {
      cl.run.realtime = true;
    } else if (arg == "--timestamps") {
      // Outside the board target this branch does not match, and the option falls through to the
      // extra handler or is refused as unknown.
      cl.run.timestamps = true;
    } else if (arg == "--hse-startup-ms" && target == Target::board) {
      const std::optional<std::string> v = value();
      double ms = 0;
      if (!v || !parse_real(*v, ms) || ms < 0.0 || ms > 1000.0) {
        return refuse("bad --hse-startup-ms: a number of milliseconds from 0 to 1000, e.g. 2");
      }
      cl.scenario.hse_startup_ms = ms;
    } else if (arg == "--chip" || arg == "--address" || arg == "--seconds" ||
               arg == "--temperature" || arg == "--pressure" || arg == "--humidity" ||
               arg == "--conditions" || arg == "--fault") {
      const std::optional<std::string> v = value();
      if (!v) {
        return refuse(arg + " needs a value");
      }
      if (arg == "--chip") {
        const std::string chip = lower(*v);
        if (chip == "bme280") {
          cl.scenario.chip = Chip::bme280;
        } else if (chip == "bmp280") {
          cl.scenario.chip = Chip::bmp280;
        } else if (chip == "none") {
          cl.scenario.chip = Chip::none;
        } else {
          return refuse("unknown chip '" + *v + "': the chips are " + kChipNames);
        }
      } else if (arg == "--address") {
        uint64_t a = 0;
        if (!parse_unsigned(*v, 0x76, 0x77, true, a)) {
          return refuse("bad address '" + *v + "': the sensor answers at 0x76 or 0x77");
        }
        cl.scenario.address7 = static_cast<uint8_t>(a);
      } else if (arg == "--seconds") {
        double seconds = 0;
        if (!parse_real(*v, seconds) || seconds < 0.0 || seconds > kMaxSeconds) {
          return refuse("bad --seconds '" + *v + "': a number from 0 to 1e9, e.g. 10 or 2.5");
        }
        cl.run.seconds = seconds;
      } else if (arg == "--fault") {
        // parse_fault fills in error itself, so the message is passed on as it is.
        if (!parse_fault(*v, target, cl.scenario, error)) {
          return std::nullopt;
        }
      } else if (arg == "--conditions") {
        if (lower(*v) == "day") {
          cl.scenario.conditions = day_profile();
        } else {
          std::optional<Conditions> c = read_conditions_csv(*v, error);
          if (!c) {
            // The error already starts with the file name, and the line number for a bad row; the
            // prefix adds which option brought the file in.
            error = "--conditions " + error;
            return std::nullopt;
          }
          cl.scenario.conditions = std::move(c);
        }
      } else {
        double number = 0;
        if (!parse_real(*v, number)) {
          return refuse("bad " + arg + " '" + *v + "': a decimal number such as 22.5 or -5");
        }
        // The last case needs no test because only --humidity is left. Giving one of these options
        // twice keeps the later value; the range check waits until the whole line is read.
        double &slot = arg == "--temperature" ? cl.scenario.fixed.celsius
                       : arg == "--pressure"  ? cl.scenario.fixed.pascal
                                              : cl.scenario.fixed.percent_rh;
        slot = number;
        fixed_given = true;
      }
    } else {
      std::string why;
      // The extra handler is asked only when no branch above took the option. It fetches a value
      // through next, which moves this loop's index along with it.
      if (!extra || !extra(arg, next, why)) {
        // Tested before the handler's own reason, so an option that ran out of arguments gets the
        // same message as the built-in ones.
        if (missing) {
          return refuse(arg + " needs a value");
        }
        return refuse(why.empty() ? "unknown option '" + arg + "'" : why);
      }
    }
  }
  // Checked after the loop so that the conflict is found in whichever order the options were
  // given. Either kind alone is fine.
  if (fixed_given && cl.scenario.conditions) {
    return refuse(
        "--conditions replaces --temperature, --pressure and --humidity: give one or "
        "the other");
  }
  const sim::PhysicalValues &f = cl.scenario.fixed;
  if (const char *why = sim::physical_range_error(f.celsius, f.pascal, f.percent_rh)) {
    return refuse(why);
  }
  return cl;
}

}  // namespace scenario
