// The scenario vocabulary: what the parser refuses and accepts, the conditions' interpolation
// and profile, and how a scenario lands on the sensor model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "scenario.h"

namespace {

using scenario::Target;

// The address bytes of a write and of a read to where a scenario puts the sensor.
uint8_t write_address(const scenario::Scenario &s) {
  // The 7-bit address sits in the upper seven bits of the byte and bit 0 says read or write, so
  // 0x76 gives 0xEC for a write and 0xED for a read.
  return static_cast<uint8_t>(s.address7 << 1U);
}
uint8_t read_address(const scenario::Scenario &s) {
  return static_cast<uint8_t>(write_address(s) | 1U);
}

// Splits at whitespace alone and knows no quoting. An argument that is empty or holds a space,
// such as " 0x76" in the table below, cannot be written this way and has to be given as a list.
std::vector<std::string> words(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) {
    out.push_back(w);
  }
  return out;
}

// ---- refused command lines -----------------------------------------------------------------

struct Malformed {
  // Becomes the last part of the test's name, so it must be unique within the table and hold only
  // characters that GoogleTest allows there: letters, digits and underscores.
  const char *name;
  std::vector<std::string> args;
  Target target;
  const char *message_part;  // what the message must say to show the valid form
};

// GoogleTest prints a parameter through this operator when a case fails; without it the report
// would show the raw bytes of the struct.
std::ostream &operator<<(std::ostream &os, const Malformed &m) {
  return os << m.name;
}

class Refused : public ::testing::TestWithParam<Malformed> {};

TEST_P(Refused, WithAMessageGivingTheValidForm) {
  std::string error;
  // The nullptr makes an empty ExtraOption, so a word outside the scenario vocabulary has no
  // program to go to and must be refused by the parser itself.
  const auto cl = scenario::parse_command_line(GetParam().args, GetParam().target, nullptr, error);
  EXPECT_FALSE(cl.has_value());
  EXPECT_NE(error.find(GetParam().message_part), std::string::npos) << error;
}

const Target kHost = Target::host;
const Target kBoard = Target::board;

// Each row should be wrong in one way only, since the message part is what shows which check
// refused it. Range rows sit just past the limit where they can: a hold of 3600001 against
// 3600000, register 0x100 against 0xFF, a start-up of 1001 against 1000. The target matters too:
// hse-dead and --hse-startup-ms are refused for kHost but belong to the vocabulary for kBoard.
INSTANTIATE_TEST_SUITE_P(
    Table, Refused,
    ::testing::Values(
        Malformed{"NackWithHold", {"--fault", "nack:1:5"}, kBoard, "nack takes no hold time"},
        Malformed{"NackRegWithRegister",
                  {"--fault", "nack-reg@0xF7:1"},
                  kBoard,
                  "nack-reg takes no register"},
        Malformed{"NackDataWithHold",
                  {"--fault", "nack-data:1:5"},
                  kHost,
                  "nack-data takes no hold time"},
        Malformed{"AbsentWithHold", {"--fault", "absent:2:5"}, kHost, "absent:K"},
        Malformed{"SpaceInCount", {"--fault", "busy: 1"}, kBoard, "busy:K[:MS]"},
        Malformed{"PlusSign", {"--fault", "nack:+1"}, kHost, "digits only"},
        Malformed{"ZeroTransaction", {"--fault", "nack:0"}, kHost, "from 1"},
        Malformed{"TrailingJunk", {"--fault", "stretch:3:200ms"}, kBoard, "MS is a whole"},
        Malformed{"HoldOutOfRange", {"--fault", "busy:1:3600001"}, kBoard, "3600000"},
        Malformed{"CountOutOfRange", {"--fault", "nack:99999999999"}, kHost, "1000000000"},
        Malformed{"NoCount", {"--fault", "stretch"}, kHost, "K is missing"},
        Malformed{"UnknownKind", {"--fault", "drop:1"}, kHost, "unknown kind"},
        Malformed{"RegisterOutOfRange", {"--fault", "nack@0x100:1"}, kHost, "0x00 to 0xFF"},
        Malformed{"AbsentWithRegister", {"--fault", "absent@0xF7:1"}, kHost, "no register"},
        Malformed{"BoardFaultOnHost", {"--fault", "hse-dead"}, kHost, "board fault"},
        Malformed{"StuckUsartOnHost", {"--fault", "usart-stuck"}, kHost, "board fault"},
        Malformed{"UnknownChip", {"--chip", "bmp180"}, kHost, "bme280, bmp280, none"},
        Malformed{"AddressElsewhere", {"--address", "0x78"}, kBoard, "0x76 or 0x77"},
        Malformed{"AddressWithJunk", {"--address", "0x76h"}, kHost, "0x76 or 0x77"},
        Malformed{"AddressWithSpace", {"--address", " 0x76"}, kHost, "0x76 or 0x77"},
        Malformed{"SecondsLeadingSpace", {"--seconds", " 1"}, kHost, "a number from 0 to 1e9"},
        Malformed{"SecondsPlus", {"--seconds", "+1"}, kBoard, "a number from 0 to 1e9"},
        Malformed{"SecondsJunk", {"--seconds", "1s"}, kHost, "a number from 0 to 1e9"},
        Malformed{"SecondsNegative", {"--seconds", "-1"}, kHost, "a number from 0 to 1e9"},
        Malformed{"SecondsTooMany", {"--seconds", "2e9"}, kHost, "a number from 0 to 1e9"},
        Malformed{"SecondsInf", {"--seconds", "inf"}, kBoard, "a number from 0 to 1e9"},
        Malformed{"SecondsHex", {"--seconds", "0x10"}, kHost, "a number from 0 to 1e9"},
        Malformed{"TemperatureNan", {"--temperature", "nan"}, kHost, "decimal number"},
        Malformed{"TemperatureOutOfRange", {"--temperature", "1000"}, kHost, "-40 .. 85 C"},
        Malformed{"HumidityOutOfRange", {"--humidity", "101"}, kBoard, "0 .. 100 %RH"},
        Malformed{"PressureTrailingDot", {"--pressure", "101325."}, kHost, "decimal number"},
        Malformed{"MissingValue", {"--chip"}, kHost, "--chip needs a value"},
        Malformed{"UnknownOption", {"--colour"}, kHost, "unknown option '--colour'"},
        Malformed{"ConditionsAndFixed",
                  {"--conditions", "day", "--temperature", "20"},
                  kHost,
                  "give one or the other"},
        Malformed{"CrystalStartUpOnHost", {"--hse-startup-ms", "5"}, kHost, "unknown option"},
        Malformed{"CrystalStartUpTooLong", {"--hse-startup-ms", "1001"}, kBoard, "0 to 1000"},
        Malformed{"CrystalStartUpNegative", {"--hse-startup-ms", "-1"}, kBoard, "0 to 1000"},
        Malformed{"CrystalStartUpMissing", {"--hse-startup-ms"}, kBoard, "0 to 1000"},
        Malformed{"ConditionsFileMissing",
                  {"--conditions", "/nonexistent/day.csv"},
                  kBoard,
                  "cannot be read"}),
    [](const ::testing::TestParamInfo<Malformed> &row) { return std::string(row.param.name); });

// ---- accepted command lines ----------------------------------------------------------------

TEST(Accepted, ChipNamesInAnyCaseAndTheWholeVocabulary) {
  std::string error;
  // The board target is needed because hse-dead, usart-stuck and --hse-startup-ms are refused for
  // the host. The value -5 begins with a dash and must still be taken as the temperature and not
  // as an option.
  const auto cl = scenario::parse_command_line(
      words("--chip BmP280 --address 0x77 --seconds 2.5 --realtime --timestamps --temperature "
            "-5 --pressure 95000 --humidity 30 --fault absent:2 --fault nack@0xF7:3 --fault "
            "stretch:4:200 --fault BUSY@0xf5:1 --fault nack-data@0xE0:2 --fault nack-reg:5 "
            "--fault hse-dead --fault usart-stuck "
            "--hse-startup-ms 7.5"),
      Target::board, nullptr, error);
  // Stops the test here on a refusal, because the next line dereferences the optional.
  ASSERT_TRUE(cl.has_value()) << error;
  const scenario::Scenario &s = cl->scenario;
  EXPECT_EQ(s.chip, scenario::Chip::bmp280);
  EXPECT_EQ(s.address7, 0x77);
  EXPECT_EQ(cl->run.seconds, 2.5);
  EXPECT_TRUE(cl->run.realtime);
  EXPECT_TRUE(cl->run.timestamps);
  EXPECT_EQ(s.fixed, (sim::PhysicalValues{-5.0, 95000.0, 30.0}));
  EXPECT_TRUE(s.hse_dead);
  EXPECT_TRUE(s.usart_stuck);
  EXPECT_EQ(s.hse_startup_ms, 7.5);
  // The text is the normal form and not an echo: BUSY@0xf5:1 comes back as busy@0xF5:1:6000, with
  // the kind in lower case, the register in upper-case hex and the default hold time filled in.
  // The sensor faults keep the order they were given in, and the board faults follow them.
  EXPECT_EQ(s.describe_faults(),
            "absent:2, nack@0xF7:3, stretch:4:200, busy@0xF5:1:6000, nack-data@0xE0:2, "
            "nack-reg:5, hse-dead, usart-stuck");
}

// The fault vocabulary's table is what the parser takes and what --help shows: each kind's rule
// in its full form is accepted where the kind applies and refused elsewhere, each form it does
// not take is refused, and the help lists the kind as the table writes it.
TEST(Accepted, TheFaultTableIsWhatTheParserTakesAndTheHelpShows) {
  // An empty table would let the loop below pass without checking anything.
  ASSERT_FALSE(scenario::fault_grammar().empty());
  const std::string help = scenario::options_help(Target::board);
  for (const scenario::FaultGrammar &g : scenario::fault_grammar()) {
    SCOPED_TRACE(g.name);
    std::string grammar = g.grammar;
    // The separator in front is part of the search, so a grammar that is merely the tail of a
    // longer entry does not count as listed.
    const bool listed = help.find("      " + grammar) != std::string::npos ||
                        help.find(", " + grammar) != std::string::npos;  // "berr:K, arlo:K"
    EXPECT_TRUE(listed) << "not in --help";
    // Builds the fullest form the row allows. A kind that takes all three parts, like stretch,
    // becomes stretch@0xF7:2:300, while hse-dead stays as it is.
    std::string rule = g.name;
    if (g.takes_reg) rule += "@0xF7";
    if (g.takes_k) rule += ":2";
    if (g.takes_ms) rule += ":300";
    for (const Target t : {Target::host, Target::board}) {
      std::string error;
      const bool ok =
          scenario::parse_command_line({"--fault", rule}, t, nullptr, error).has_value();
      // The board must accept every row of the table, the host only those that are not board_only.
      EXPECT_EQ(ok, t == Target::board || !g.board_only) << rule << ": " << error;
    }
    std::string error;
    // The forms a kind does not take are tried on the board target, so that a refusal cannot come
    // from the board-only rule instead.
    if (!g.takes_reg) {
      EXPECT_FALSE(scenario::parse_command_line({"--fault", std::string(g.name) + "@0xF7:2"},
                                                Target::board, nullptr, error)
                       .has_value())
          << "takes no @REG";
    }
    if (!g.takes_k) {
      EXPECT_FALSE(scenario::parse_command_line({"--fault", std::string(g.name) + ":2"},
                                                Target::board, nullptr, error)
                       .has_value())
          << "takes no K";
    }
  }
}

TEST(Accepted, ProgramOptionsGoToTheProgram) {
  std::vector<std::string> seen;
  // A program's handler has three outcomes: it takes the word and returns true, refuses it with a
  // message of its own, or returns false with `error` untouched, which leaves the wording to the
  // parser.
  const scenario::ExtraOption extra = [&seen](const std::string &arg,
                                              const std::function<const char *()> &next,
                                              std::string &error) {
    if (arg == "--trace") {
      // Asking for the value also consumes it. The nullptr for a missing value has to be tested
      // first, because building a std::string from a null pointer is undefined.
      const char *v = next();
      if (v == nullptr || std::string(v) != "bus") {
        error = "--trace bus";
        return false;
      }
      seen.push_back(v);
      return true;
    }
    // A word without a leading dash is a positional argument, here the image. The check for an
    // empty word comes first.
    if (!arg.empty() && arg[0] != '-') {
      seen.push_back(arg);
      return true;
    }
    return false;
  };
  std::string error;
  ASSERT_TRUE(
      scenario::parse_command_line(words("image.elf --trace bus"), Target::board, extra, error))
      << error;
  // The value "bus" appears once: next() took it off the line, so it was not offered to the
  // handler again as a word of its own.
  EXPECT_EQ(seen, (std::vector<std::string>{"image.elf", "bus"}));
  EXPECT_FALSE(scenario::parse_command_line(words("--trace regs"), Target::board, extra, error));
  EXPECT_EQ(error, "--trace bus");
  EXPECT_FALSE(scenario::parse_command_line(words("--trace"), Target::board, extra, error));
  // The handler sets "--trace bus" in this case as well, yet the expected text is the parser's.
  // When next() finds no value, the parser's message replaces the handler's.
  EXPECT_EQ(error, "--trace needs a value");
}

struct NumberCase {
  const char *text;
  bool ok;
  double value;
};

TEST(Numbers, RealsAreStrictDecimal) {
  // Many of the refused texts are ones strtod would take: a leading space or plus sign, .5 and 5.
  // without digits on both sides of the point, hex, nan and inf. 1e999 has valid syntax but is too
  // large for a double, so it fails the rule that the result is finite.
  const NumberCase cases[] = {{"1", true, 1},     {"-5", true, -5},     {"2.5", true, 2.5},
                              {"1e9", true, 1e9}, {"1E-3", true, 1e-3}, {"+1", false, 0},
                              {" 1", false, 0},   {"1 ", false, 0},     {".5", false, 0},
                              {"5.", false, 0},   {"0x10", false, 0},   {"nan", false, 0},
                              {"inf", false, 0},  {"1e999", false, 0},  {"", false, 0},
                              {"1e", false, 0},   {"--1", false, 0}};
  for (const NumberCase &c : cases) {
    // A start value that no case expects, so a text that is accepted without `v` being written
    // shows up as a wrong number.
    double v = -1234;
    EXPECT_EQ(scenario::parse_real(c.text, v), c.ok) << "'" << c.text << "'";
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(Numbers, UnsignedAreDigitsOrHexWithinRange) {
  uint64_t v = 0;
  EXPECT_TRUE(scenario::parse_unsigned("0x76", 0, 0xFF, true, v));
  EXPECT_EQ(v, 0x76U);
  EXPECT_TRUE(scenario::parse_unsigned("118", 0, 0xFF, true, v));
  EXPECT_EQ(v, 118U);
  // The same text passes four lines up; only the `hex` flag differs. 0x76 and 118 are the same
  // number in the two notations.
  EXPECT_FALSE(scenario::parse_unsigned("0x76", 0, 0xFF, false, v)) << "no hex here";
  EXPECT_FALSE(scenario::parse_unsigned("0x", 0, 0xFF, true, v));
  EXPECT_FALSE(scenario::parse_unsigned("256", 0, 0xFF, true, v));
  EXPECT_FALSE(scenario::parse_unsigned("-1", 0, 0xFF, true, v));
  // The range is the whole of uint64_t, so only overflow can refuse this: the text is above
  // 18446744073709551615 and must not wrap round to a smaller number.
  EXPECT_FALSE(scenario::parse_unsigned("99999999999999999999", 0, UINT64_MAX, false, v));
}

// ---- conditions ----------------------------------------------------------------------------

struct InterpolationCase {
  double time_s;
  sim::PhysicalValues want;
};

TEST(Conditions, LinearBetweenRowsAndHeldAtTheEnds) {
  std::string error;
  // Besides the rows, the text holds what a file may contain around them: a header, a comment, a
  // blank line, spaces after the commas and a CRLF line end. None of these may add a point or
  // spoil a number.
  const auto c = scenario::parse_conditions_csv(
      "time_s,temperature_C,pressure_Pa,humidity_pct\n"
      "# a cold front\n"
      "10, 20, 100000, 40\r\n"
      "\n"
      "20,30,101000,60\n"
      "40,10,101000,20\n",
      "front.csv", error);
  ASSERT_TRUE(c.has_value()) << error;
  ASSERT_EQ(c->points.size(), 3U);
  // At 12.5 s a quarter of the span from 10 to 20 s has passed: 20 + 0.25 * 10 = 22.5 C, 100000 +
  // 0.25 * 1000 = 100250 Pa and 40 + 0.25 * 20 = 45 %RH. At 39 s it is 19/20 of the span from 20
  // to 40 s, so 30 falls to 11 and 60 to 22. Times before the first row and after the last give
  // that row's values.
  const InterpolationCase cases[] = {
      {0.0, {20, 100000, 40}},  {10.0, {20, 100000, 40}}, {12.5, {22.5, 100250, 45}},
      {20.0, {30, 101000, 60}}, {30.0, {20, 101000, 40}}, {39.0, {11, 101000, 22}},
      {40.0, {10, 101000, 20}}, {1e6, {10, 101000, 20}},  {-5.0, {20, 100000, 40}}};
  for (const InterpolationCase &k : cases) {
    const sim::PhysicalValues v = c->at(k.time_s);
    // Interpolated doubles carry rounding errors, hence a tolerance. The one for pressure is wider
    // because its values are thousands of times larger.
    EXPECT_NEAR(v.celsius, k.want.celsius, 1e-9) << "t=" << k.time_s;
    EXPECT_NEAR(v.pascal, k.want.pascal, 1e-6) << "t=" << k.time_s;
    EXPECT_NEAR(v.percent_rh, k.want.percent_rh, 1e-9) << "t=" << k.time_s;
  }
}

struct BadFile {
  const char *name;
  const char *text;
  const char *message;
};

TEST(Conditions, MalformedFilesNameTheLineAndTheFault) {
  const BadFile cases[] = {
      {"columns", "time_s,t,p,h\n0,20,100000\n", "f.csv:2: expected 4 columns"},
      {"not_a_number", "0,20,100000,40\n5,warm,100000,40\n", "f.csv:2: column temperature_C"},
      {"junk", "0,20,100000,40x\n", "f.csv:1: column humidity_pct"},
      {"order", "0,20,100000,40\n0,21,100000,40\n", "f.csv:2: time_s must increase"},
      {"negative", "-1,20,100000,40\n", "f.csv:1: time_s must not be negative"},
      {"range", "0,20,100000,140\n", "f.csv:1: the humidity must lie"},
      {"empty", "time_s,temperature_C,pressure_Pa,humidity_pct\n", "f.csv: no rows"},
      {"late_header", "0,20,100000,40\ntime_s,t,p,h\n", "f.csv:2: column time_s"}};
  for (const BadFile &b : cases) {
    std::string error;
    EXPECT_FALSE(scenario::parse_conditions_csv(b.text, "f.csv", error).has_value()) << b.name;
    EXPECT_NE(error.find(b.message), std::string::npos) << b.name << ": " << error;
  }
}

// A day of 1-second rows, as long as `width` bytes a row, in a file of its own.
std::string day_of_seconds(size_t width) {
  std::string text = "time_s,temperature_C,pressure_Pa,humidity_pct\n";
  char row[64];
  // Both ends are included, which makes 86401 rows and not 86400.
  for (int t = 0; t <= 86400; ++t) {
    // The longest row, for t = 86400, is "86400,20.864,100086.40,40.00": 28 characters, well
    // within the buffer.
    std::snprintf(row, sizeof row, "%d,%.3f,%.2f,%.2f", t, 20.0 + t * 1e-5, 100000.0 + t * 1e-3,
                  40.0);
    std::string line = row;
    // Pads with spaces to width - 1, and the newline makes up the rest. The max keeps a small
    // width from cutting off the end of a row, because resize also shortens.
    line.resize(std::max(line.size(), width - 1), ' ');
    text += line + "\n";
  }
  return text;
}

struct TempFile {
  std::string path;
  explicit TempFile(const std::string &text) {
    // mkstemp writes the chosen name over the X characters, so this must be a writable array and
    // `path` can be set only after the call.
    char name[] = "/tmp/conditions-XXXXXX";
    const int fd = mkstemp(name);
    path = name;
    if (fd >= 0) {
      // The stream takes over the descriptor, so fclose closes both and flushes the text before a
      // test opens the file by its path.
      std::FILE *f = fdopen(fd, "wb");
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
  }
  ~TempFile() { std::remove(path.c_str()); }
  // A copy would hold the same path, and the first of the two to be destroyed would delete the
  // file under the other.
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;
};

TEST(Conditions, ADayOfSecondsFitsAndEndlessOrHugeFilesAreRefused) {
  {
    // With 40 bytes a row the file is about 3.5 MB, roughly a fifth of the size bound. The block
    // ends the file's life before the larger ones are made.
    const TempFile day(day_of_seconds(40));
    std::string error;
    const auto c = scenario::read_conditions_csv(day.path, error);
    ASSERT_TRUE(c.has_value()) << error;
    EXPECT_EQ(c->points.size(), 86401U);
  }
  // One byte over 16 MiB. It also has far more than a million lines, so the size message expected
  // below shows that the byte bound is reported first.
  const TempFile big(std::string(scenario::kMaxConditionsBytes + 1, '\n'));
  // One line over the bound but only about 1 MB, so the size bound cannot be what refuses it.
  // Blank lines count towards the limit.
  const TempFile many(std::string(scenario::kMaxConditionsLines + 1, '\n'));
  struct Bound {
    const char *name;
    std::string path;
    const char *message;
  };
  // /dev/zero has no end, so the reader must stop by counting what it has read. A folder can be
  // opened for reading on Linux and fails only at the first read, which must give the same message
  // as a missing file.
  const Bound cases[] = {
      {"endless", "/dev/zero", "/dev/zero: larger than 16 MiB"},
      {"huge", big.path, ": larger than 16 MiB"},
      {"too many lines", many.path, ":1000001: more than 1000000 lines"},
      {"a folder", "/tmp", "/tmp: cannot be read"},
      {"missing", "/nonexistent/c.csv", "/nonexistent/c.csv: cannot be read"},
  };
  for (const Bound &r : cases) {
    std::string error;
    EXPECT_FALSE(scenario::read_conditions_csv(r.path, error).has_value()) << r.name;
    EXPECT_NE(error.find(r.message), std::string::npos) << r.name << ": " << error;
  }
}

TEST(Conditions, DayProfileSwingsWithinTheOperatingRange) {
  const scenario::Conditions day = scenario::day_profile();
  ASSERT_GE(day.points.size(), 2U);
  EXPECT_EQ(day.points.front().time_s, 0.0);
  EXPECT_EQ(day.points.back().time_s, 86400.0);
  // Each low starts above and each high below anything the profile can give, so the first sample
  // replaces them all.
  double t_lo = 1e9, t_hi = -1e9, p_lo = 1e9, p_hi = -1e9, h_lo = 1e9, h_hi = -1e9;
  double t_min_at = 0, t_max_at = 0, p_min_at = 0;
  // One sample a minute, 1441 in all. The steps are whole numbers that a double holds exactly, so
  // the last sample falls on 86400 itself.
  for (double t = 0; t <= 86400.0; t += 60.0) {
    const sim::PhysicalValues v = day.at(t);
    // A null result means all three values are within range; otherwise it is the text of the
    // fault.
    ASSERT_EQ(sim::physical_range_error(v.celsius, v.pascal, v.percent_rh), nullptr) << t;
    if (v.celsius < t_lo) {
      t_lo = v.celsius;
      t_min_at = t;
    }
    if (v.celsius > t_hi) {
      t_hi = v.celsius;
      t_max_at = t;
    }
    if (v.pascal < p_lo) {
      p_lo = v.pascal;
      p_min_at = t;
    }
    p_hi = std::max(p_hi, v.pascal);
    h_lo = std::min(h_lo, v.percent_rh);
    h_hi = std::max(h_hi, v.percent_rh);
  }
  EXPECT_NEAR(t_lo, 8.0, 0.1);
  EXPECT_NEAR(t_hi, 22.0, 0.1);
  EXPECT_LT(t_min_at, 6 * 3600.0) << "coolest before dawn";
  EXPECT_GT(t_max_at, 12 * 3600.0) << "warmest in the afternoon";
  EXPECT_GT(p_hi - p_lo, 1500.0) << "the front is a real drop";
  // The lowest pressure must fall within ten minutes of 14:00, that is between 49800 and 51000 s.
  EXPECT_NEAR(p_min_at, 14 * 3600.0, 600.0);
  EXPECT_GT(h_hi - h_lo, 20.0);
  EXPECT_LE(h_hi, 100.0);
  EXPECT_GE(h_lo, 0.0);
  // Held after the day ends.
  EXPECT_EQ(day.at(86400.0 * 3), day.at(86400.0));
}

// ---- onto the model ------------------------------------------------------------------------

TEST(Model, ConditionsAreMeasuredAtEachBurstRead) {
  scenario::Scenario s;
  std::string error;
  s.conditions = scenario::parse_conditions_csv("0,10,90000,20\n100,30,100000,80\n", "c", error);
  ASSERT_TRUE(s.conditions) << error;
  const auto model = scenario::make_sensor(s);
  ASSERT_NE(model, nullptr);
  // Raw values the model gives for fixed values, for comparison.
  sim::Bmp280Model at_50(sim::Chip::bme280);
  // Halfway through the 100 s series: 10 to 30 C gives 20, 90000 to 100000 Pa gives 95000 and 20
  // to 80 %RH gives 50.
  at_50.set_physical(20, 95000, 50);
  sim::Bmp280Model at_0(sim::Chip::bme280);
  at_0.set_physical(10, 90000, 20);
  // The values for time 0 are in the model as soon as it is made, before any transaction on the
  // bus.
  EXPECT_EQ(model->raw_temperature(), at_0.raw_temperature());
  const uint8_t wr = write_address(s);
  const uint8_t rd = read_address(s);
  // Sets the clock first, then selects register 0xF7 with a write and turns to reading through a
  // repeated start, without a stop between. The ASSERT macros leave only this lambda when they
  // fail, and they need it to return void.
  const auto burst = [&model, wr, rd](uint64_t now_us) {
    model->set_time_us(now_us);
    ASSERT_TRUE(model->address(wr));
    model->write_byte(0xF7);
    model->start();
    ASSERT_TRUE(model->address(rd));
    // Eight bytes cover pressure, temperature and humidity. The first seven are acknowledged and
    // the last is not, which is how a master ends a read.
    for (int i = 0; i < 8; ++i) {
      (void)model->read_byte(i < 7);
    }
    model->stop();
  };
  burst(50'000'000);
  EXPECT_EQ(model->raw_temperature(), at_50.raw_temperature());
  EXPECT_EQ(model->raw_pressure(), at_50.raw_pressure());
  EXPECT_EQ(model->raw_humidity(), at_50.raw_humidity());
  // A register write or another register read does not measure.
  model->set_time_us(100'000'000);
  // The clock now stands at 100 s, where the series says 30 C. The temperature must still be that
  // of 50 s, because only a read from 0xF7 takes a new measurement.
  ASSERT_TRUE(model->address(wr));
  model->write_byte(0xF4);
  model->write_byte(0x27);
  model->stop();
  EXPECT_EQ(model->raw_temperature(), at_50.raw_temperature());
}

TEST(Model, FaultsLandOnTheRightTransactions) {
  std::string error;
  const auto cl = scenario::parse_command_line(
      words("--fault absent:2 --fault nack:4 --fault nack@0xF7:2 --fault nack@0xF7:3"),
      Target::host, nullptr, error);
  ASSERT_TRUE(cl) << error;
  const auto sensor = scenario::make_sensor(cl->scenario);
  ASSERT_NE(sensor, nullptr);
  // The wrapper works on the sensor it is given, so the sensor must outlive it; declared first, it
  // is destroyed last.
  sim::FaultyTarget wire(*sensor, cl->scenario.address7);
  scenario::apply_rules(scenario::fault_rules(cl->scenario), wire);
  sim::I2cTarget *model = &wire;
  const uint8_t wr = write_address(cl->scenario);
  const uint8_t rd = read_address(cl->scenario);
  // Transactions: 1, 2 any register (absent), 3 reads 0xD0, 4 (nack), then bursts at 0xF7.
  const auto read = [&model, wr, rd](uint8_t reg) {
    model->address(wr);
    model->write_byte(reg);
    model->start();
    const bool acked = model->address(rd);
    if (acked) {
      (void)model->read_byte(false);
    }
    // Sent even after a refusal, so that the next call begins a new transaction and the counts
    // stay in step.
    model->stop();
    return acked;
  };
  EXPECT_FALSE(model->address(wr)) << "transaction 1: absent";
  model->stop();
  EXPECT_FALSE(read(0xD0)) << "transaction 2: absent";
  EXPECT_TRUE(read(0xD0)) << "transaction 3";
  EXPECT_FALSE(model->address(wr)) << "transaction 4: nack";
  model->stop();
  // These four are transactions 5 to 8 on the bus but 1 to 4 for register 0xF7, which is what the
  // rules with @0xF7 count. The refused second burst counts too, so the rule for K = 3 hits the
  // one right after it.
  EXPECT_TRUE(read(0xF7)) << "first burst";
  EXPECT_FALSE(read(0xF7)) << "second burst";
  EXPECT_FALSE(read(0xF7)) << "third burst";
  EXPECT_TRUE(read(0xF7)) << "fourth burst";
}

// The setup is the scenario as data: each kind of fault lands in its own place, the sensor's
// rules in their order.
TEST(Setup, EachFaultLandsWhereItsProgramLooks) {
  std::string error;
  // Sensor, wire and board faults are mixed on purpose, to show that sorting them into their
  // places keeps the order within each list.
  const auto cl = scenario::parse_command_line(
      words("--chip bmp280 --address 0x77 --pressure 95000 --fault berr:3 --fault stuck:2 "
            "--fault nack@0xF7:2 --fault arlo:5 --fault busy:4:10 --fault absent:6 "
            "--fault hse-dead --hse-startup-ms 5"),
      Target::board, nullptr, error);
  ASSERT_TRUE(cl) << error;
  const scenario::Setup s = scenario::setup(cl->scenario);
  EXPECT_EQ(s.chip, scenario::Chip::bmp280);
  EXPECT_EQ(s.address7, 0x77);
  EXPECT_EQ(s.values.fixed.pascal, 95000.0);
  EXPECT_FALSE(s.values.conditions.has_value());
  using sim::Fault;
  // What the rules become: nack@0xF7:2 starts at transaction 1 and skips K - 1 = 1 match, whereas
  // stuck:2 and busy:4:10 start at K itself. absent:6 is an address nack from transaction 1 with a
  // count of 6. Kinds written without a hold time carry the default of 6000.
  const struct {
    Fault kind;
    uint32_t from, count, skip, hold_ms;
    int reg;
  } rules[] = {{Fault::stuck_mid_byte, 2, 1, 0, 6000, -1},
               {Fault::nack_address, 1, 1, 1, 6000, 0xF7},
               {Fault::hold_bus, 4, 1, 0, 10, -1},
               {Fault::nack_address, 1, 6, 0, 6000, -1}};
  // Must hold before the loop, which indexes both lists by the same number.
  ASSERT_EQ(s.rules.size(), std::size(rules));
  for (std::size_t i = 0; i < s.rules.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.rules[i].kind, rules[i].kind);
    EXPECT_EQ(s.rules[i].from_transaction, rules[i].from);
    EXPECT_EQ(s.rules[i].count, rules[i].count);
    EXPECT_EQ(s.rules[i].skip, rules[i].skip);
    EXPECT_EQ(s.rules[i].hold_ms, rules[i].hold_ms);
    EXPECT_EQ(s.rules[i].reg, rules[i].reg);
  }
  // berr and arlo stand in a list of their own, in the order given, and are absent from the rules
  // above.
  ASSERT_EQ(s.wire_faults.size(), 2U);
  EXPECT_EQ(s.wire_faults[0].kind, scenario::WireFault::Kind::bus_error);
  EXPECT_EQ(s.wire_faults[0].transaction, 3U);
  EXPECT_EQ(s.wire_faults[1].kind, scenario::WireFault::Kind::arbitration_lost);
  EXPECT_EQ(s.wire_faults[1].transaction, 5U);
  EXPECT_TRUE(s.hse_dead);
  EXPECT_FALSE(s.usart_stuck);
  EXPECT_EQ(s.hse_startup_ms, 5.0);
}

}  // namespace
