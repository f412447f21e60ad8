// firmware-host and board-emulator as programs: the host program's command line and summary,
// the changing conditions it runs, and the command lines both refuse.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "board_config.h"
#include "cadence.h"

namespace {

// Runs the host program and the board emulator as child processes and checks their exit status,
// stdout and stderr. run starts one command line and gathers the three results in an Output, which
// the tests then search, count in, or parse into temperatures. Some run lengths come from
// cycle_seconds, so that they follow the board's report cycle. The last test feeds a table of
// malformed command lines to one or both programs.
struct Output {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `program args`; stdout and stderr apart, the exit status (-1 for a signal).
Output run(const std::string &program, const std::string &args) {
  // The status starts at -1, so a temporary file or pipe that cannot be made looks like a failed
  // run to the caller.
  Output o;
  char err_path[] = "/tmp/firmware-host-test-XXXXXX";
  const int fd = mkstemp(err_path);
  if (fd < 0) {
    return o;
  }
  // mkstemp is needed only to reserve a unique name; the shell reopens the file for the child's
  // stderr.
  close(fd);
  // popen captures only stdout, hence the file for stderr. The line goes through a shell, so
  // quotes inside args are taken off there.
  const std::string cmd = program + " " + args + " 2>" + err_path;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    return o;
  }
  char buf[4096];
  size_t n = 0;
  // Reading to the end before pclose keeps a child with much output from blocking on a full pipe.
  // Appending by length keeps zero bytes too.
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
    o.out.append(buf, n);
  }
  // pclose waits for the command to end, so the stderr file is complete when it is read next.
  const int status = pclose(p);
  if (FILE *e = std::fopen(err_path, "r")) {
    while ((n = fread(buf, 1, sizeof buf, e)) > 0) {
      o.err.append(buf, n);
    }
    std::fclose(e);
  }
  std::remove(err_path);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

// "BMP280 at 0x76": the chip as firmware-host names it, where the board looks for it.
std::string chip_at_the_board_address(const char *chip) {
  char text[32];
  std::snprintf(text, sizeof text, "%s at 0x%02X", chip,
                static_cast<unsigned>(BOARD_SENSOR_ADDRESS7));
  return text;
}

// Whole seconds that hold as many report cycles as `shipped_s` does on the shipped board.
int cycle_seconds(int shipped_s) {
  // cycles_ms works in milliseconds. Rounding up keeps a part of a second from being cut off the
  // run: 3200 ms gives 4 s.
  return static_cast<int>(std::ceil(test_support::cycles_ms(shipped_s * 1000.0) / 1000.0));
}

// The search resumes one character after each match, so overlapping matches count as well: "aa" is
// found twice in "aaa". An empty `what` would match at every position.
std::size_t count(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// A single refused access to 0xF7 should cost one reading and no more: detection succeeds, one
// failure line follows, then reports begin.
TEST(FirmwareHost, SerialBytesOnStdoutAndASummaryThatCountsThem) {
  const std::string seconds = std::to_string(cycle_seconds(3));
  const Output o =
      run(FIRMWARE_HOST, "--seconds " + seconds + " --chip BMP280 --fault nack@0xF7:1");
  ASSERT_EQ(o.status, 0) << o.err;
  // rfind with position 0 can match only at the very start, so this is a prefix check that does
  // not scan the whole output.
  EXPECT_EQ(o.out.rfind("BMP280: found BMP280\nTemperature/pressure reading failed\nPressure: ", 0),
            0U)
      << o.out;
  EXPECT_EQ(o.out.find("firmware-host"), std::string::npos) << "nothing but the serial bytes";
  // The banner names what runs, the summary what happened.
  const std::string chip = chip_at_the_board_address("BMP280");
  EXPECT_NE(o.err.find(chip + " (22.50 C, 101325.00 Pa)"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("faults nack@0xF7:1, for " + seconds + " s"), std::string::npos) << o.err;
  const std::size_t reports = count(o.out, "Pressure: ");
  // The expected summary uses the plural "reports", which one report alone might not match.
  ASSERT_GE(reports, 2U);
  // The byte and report counts come from the captured stdout, so the summary is held to what
  // really arrived there. Only the failure counts are fixed, by the single fault.
  const std::string summary =
      "firmware-host: " + seconds + ".000 s of virtual time, " + std::to_string(o.out.size()) +
      " bytes sent, " + std::to_string(reports) +
      " reports, 0 detection failures, 1 reading failure; " + chip + "; time is up\n";
  EXPECT_NE(o.err.find(summary), std::string::npos) << o.err;
}

TEST(FirmwareHost, TimestampsAndDetectionFailures) {
  const Output o = run(FIRMWARE_HOST, "--seconds 5 --chip none --timestamps");
  ASSERT_EQ(o.status, 0) << o.err;
  // The bracket and space before the text tie each failure line to a timestamp.
  EXPECT_EQ(count(o.out, "] BMP280 initialization failed\n"), 3U) << o.out;
  // The output has to open with a timestamp below one second.
  EXPECT_EQ(o.out.rfind("[       0.", 0), 0U) << o.out;
  EXPECT_NE(o.err.find("no sensor on the bus"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find(", 0 reports, 3 detection failures, 0 reading failures; no sensor"),
            std::string::npos)
      << o.err;
}

TEST(FirmwareHost, HelpListsTheScenarioButNoBoardFaults) {
  const Output host = run(FIRMWARE_HOST, "--help");
  EXPECT_EQ(host.status, 0);
  for (const char *item : {"--conditions day|FILE.csv", "stretch[@REG]:K[:MS]", "Exit status",
                           "raw[@REG]:K:ADC_T,ADC_P[,ADC_H]", "brownout:K"}) {
    EXPECT_NE(host.out.find(item), std::string::npos) << item;
  }
  // hse-dead is a fault of the board, so the emulator's help must list it and the host program's
  // must not.
  EXPECT_EQ(host.out.find("hse-dead"), std::string::npos);
  const Output board = run(BOARD_EMULATOR, "--help");
  EXPECT_EQ(board.status, 0);
  EXPECT_NE(board.out.find("--conditions day|FILE.csv"), std::string::npos);
  EXPECT_NE(board.out.find("hse-dead"), std::string::npos);
}

// A real sensor that cannot be reached ends the run before main starts, with the reason.
TEST(FirmwareHost, AMissingLinuxAdapterIsNamedAndRefused) {
  const Output o = run(FIRMWARE_HOST, "--i2c-dev /nonexistent/i2c-9 --seconds 1");
  EXPECT_EQ(o.status, 2);
  // Empty stdout shows that the firmware sent nothing before the refusal.
  EXPECT_TRUE(o.out.empty()) << o.out;
  EXPECT_NE(o.err.find("/nonexistent/i2c-9"), std::string::npos) << o.err;
  const Output help = run(FIRMWARE_HOST, "--help");
  EXPECT_NE(help.out.find("--i2c-dev /dev/i2c-N"), std::string::npos);
}

// The printed temperature of every report.
std::vector<double> printed_temperatures(const std::string &out) {
  std::vector<double> t;
  for (auto at = out.find("Temperature: "); at != std::string::npos;
       at = out.find("Temperature: ", at + 1)) {
    // 13 is the length of "Temperature: ", so strtod starts at the number and stops at the first
    // character after it that cannot belong to it.
    t.push_back(std::strtod(out.c_str() + at + 13, nullptr));
  }
  return t;
}

TEST(FirmwareHost, TheDayProfileMovesThePrintedValues) {
  // The first hour of the day: the night cools from 11.5 C towards 10.05 C.
  const Output o = run(FIRMWARE_HOST, "--conditions day --seconds 3600");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("conditions day"), std::string::npos) << o.err;
  const std::vector<double> t = printed_temperatures(o.out);
  // A report every cycle, less the first reading's start.
  ASSERT_GT(static_cast<double>(t.size()), 3600000.0 / test_support::kReportCycleMs * 0.95);
  EXPECT_NEAR(t.front(), 11.5, 0.02);
  EXPECT_NEAR(t.back(), 10.05, 0.03);
  for (std::size_t i = 1; i < t.size(); ++i) {
    // Cooling should never turn into warming, but a flicker in the last digit is let through: a
    // rise of 0.01 passes, one of 0.02 fails.
    ASSERT_LE(t[i], t[i - 1] + 0.011) << "report " << i;
  }
}

TEST(FirmwareHost, ConditionsFromAFile) {
  char path[] = "/tmp/conditions-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Temperature climbs from -10 to 40 C in two seconds, 25 C per second. A reading 0.1 s in is
  // therefore near -7.5 C, under the -5 C limit below.
  const std::string csv =
      "time_s,temperature_C,pressure_Pa,humidity_pct\n0,-10,90000,20\n"
      "2,40,105000,90\n";
  ASSERT_EQ(write(fd, csv.data(), csv.size()), static_cast<ssize_t>(csv.size()));
  // Closed before either program starts, as each opens the file by its path.
  close(fd);
  const std::string seconds = " --seconds " + std::to_string(cycle_seconds(4));
  const Output o = run(FIRMWARE_HOST, seconds + " --conditions " + path);
  const Output board =
      run(BOARD_EMULATOR, std::string(FW_IMAGE) + seconds + " --conditions " + path);
  // Both programs have ended by now, since run waits for them. Removing the file before the
  // assertions keeps a failed one from leaving it behind.
  std::remove(path);
  ASSERT_EQ(o.status, 0) << o.err;
  // Both programs get the same file and duration, so they are held to the same limits.
  for (const Output *run_output : {&o, &board}) {
    const std::vector<double> t = printed_temperatures(run_output->out);
    ASSERT_GE(t.size(), 5U) << run_output->err;
    EXPECT_LT(t.front(), -5.0) << "the first reading, 0.1 s into the ramp: " << run_output->out;
    EXPECT_NEAR(t.back(), 40.0, 0.01) << "held after the last row";
  }
}

// ---- refused command lines: both programs, the same parser ----------------------------------

struct Refused {
  // Passed through a shell: the single quotes in some rows keep a space inside one argument, as in
  // ' 1', so that the program's own parser has to refuse it.
  const char *args;
  const char *message;  // part of the message that gives the valid form
  bool host;            // firmware-host refuses it
  bool board;           // board-emulator refuses it
};

// Rows marked for one program cover options that differ between the two: the host program refuses
// board faults and does not know --trace, while the emulator has its own checks on trace and wires
// options.
TEST(CommandLines, MalformedOnesEndWithStatus2AndTheValidForm) {
  const Refused table[] = {
      {"--fault nack:1:5", "nack takes no hold time", true, true},
      {"--fault 'busy: 1'", "busy:K[:MS]", true, true},
      {"--fault nack:+1", "digits only", true, true},
      {"--fault 'nack: 1'", "digits only", true, true},
      {"--fault nack:1x", "digits only", true, true},
      {"--fault stretch:1:99999999", "3600000", true, true},
      {"--fault nack:0", "from 1", true, true},
      {"--fault nonsense", "unknown kind", true, true},
      {"--fault hse-dead", "board fault", true, false},
      {"--fault usart-stuck", "board fault", true, false},
      {"--chip bmp180", "the chips are bme280, bmp280, none", true, true},
      {"--address 0x78", "0x76 or 0x77", true, true},
      {"--address 0x76x", "0x76 or 0x77", true, true},
      {"--seconds +1", "a number from 0 to 1e9", true, true},
      {"--seconds ' 1'", "a number from 0 to 1e9", true, true},
      {"--seconds 1s", "a number from 0 to 1e9", true, true},
      {"--seconds inf", "a number from 0 to 1e9", true, true},
      {"--seconds nan", "a number from 0 to 1e9", true, true},
      {"--seconds -1", "a number from 0 to 1e9", true, true},
      {"--seconds 1e10", "a number from 0 to 1e9", true, true},
      {"--temperature 1000", "-40 .. 85 C", true, true},
      {"--pressure nan", "decimal number", true, true},
      {"--humidity 101", "0 .. 100 %RH", true, true},
      {"--conditions /nonexistent.csv", "cannot be read", true, true},
      {"--conditions day --humidity 50", "give one or the other", true, true},
      {"--trace wires", "--trace bus, regs or serial", false, true},
      {"--wires-resolution 1ns", "10ns, 100ns, 1us or 10us", false, true},
      {"--wires-window 2:1", "0 <= T0 < T1", false, true},
      {"--wires-window 1", "0 <= T0 < T1", false, true},
      {"--trace bus", "unknown option '--trace'", true, false},
      {"--seconds", "--seconds needs a value", true, true},
      {"--fault raw:2:0x100000,0", "0 to 0xFFFFF", true, true},
      {"--fault raw:2:0x80000", "ADC_T,ADC_P[,ADC_H], comma separated", true, true},
      {"--fault raw:2:1,2,3 --chip bmp280", "a BMP280 has no humidity", true, true},
      {"--fault brownout:2:5", "brownout takes no hold time", true, true},
  };
  // The checks are EXPECTs that print the row's arguments, so one wrong row is named and the
  // others still run.
  for (const Refused &r : table) {
    if (r.host) {
      const Output o = run(FIRMWARE_HOST, r.args);
      EXPECT_EQ(o.status, 2) << "firmware-host " << r.args << ": " << o.err;
      EXPECT_TRUE(o.out.empty()) << r.args;
      EXPECT_NE(o.err.find(r.message), std::string::npos) << r.args << ": " << o.err;
    }
    if (r.board) {
      // Refused before the image is even looked at.
      const Output o = run(BOARD_EMULATOR, std::string("no-such-image.elf ") + r.args);
      EXPECT_EQ(o.status, 2) << "board-emulator " << r.args << ": " << o.err;
      EXPECT_TRUE(o.out.empty()) << r.args;
      // The image does not exist either, so a bad status alone would not prove much; the message
      // shows that the option was the reason.
      EXPECT_NE(o.err.find(r.message), std::string::npos) << r.args << ": " << o.err;
    }
  }
}

}  // namespace
