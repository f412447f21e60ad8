// firmware-host: the firmware's own main against the simulated sensor, on virtual time. Prints
// exactly the bytes the firmware sends on its serial line (stdout) and a summary (stderr).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "bmp280_model.h"
#include "firmware_run.h"
#include "hal_host.h"
#include "linux_i2c.h"
#include "scenario.h"
#include "simulated_sensor.h"

namespace {

void usage(std::FILE *to) {
  std::fputs(
      "usage: firmware-host [options]\n"
      "\n"
      "Runs the firmware's own main, built for this machine, against a simulated BMP280/BME280\n"
      "on a virtual clock. Prints the bytes the firmware sends on its serial line to stdout and a\n"
      "summary to stderr.\n"
      "\n",
      to);
  std::fputs(scenario::options_help(scenario::Target::host).c_str(), to);
  std::fputs(
      "  --i2c-dev /dev/i2c-N        a real BMP280/BME280 on a Linux I2C adapter in place of the\n"
      "                              simulated one, in real time (the sensor options then\n"
      "                              do not apply)\n"
      "  --help                      this text\n"
      "\n"
      "Exit status:\n"
      "   0  time is up, or stopped by Ctrl-C, SIGTERM or SIGHUP (the terminal closed); each\n"
      "      ends the run with its summary\n"
      "   1  the firmware's main returned\n",
      to);
  const std::string shared = scenario::shared_exit_status_help();
  // In number order: 2 from the shared lines, then 3, then 5 and 6.
  const size_t after_2 = shared.find('\n') + 1;
  std::fputs(shared.substr(0, after_2).c_str(), to);
  std::fputs("   3  the firmware stopped for ever (Error_Handler or a fault handler)\n", to);
  std::fputs(shared.substr(after_2).c_str(), to);
}

scenario::CommandLine parse(int argc, char **argv, std::string &i2c_dev) {
  std::string error;
  const std::vector<std::string> args(argv + 1, argv + argc);
  // The host program's own option: a real sensor instead of the model.
  const scenario::ExtraOption extra =
      [&](const std::string &arg, const std::function<const char *()> &next, std::string &why) {
        if (arg != "--i2c-dev") {
          return false;
        }
        const char *path = next();
        if (path == nullptr || *path == '\0') {
          why = "--i2c-dev needs the adapter's device, e.g. --i2c-dev /dev/i2c-1";
          return false;
        }
        i2c_dev = path;
        return true;
      };
  std::optional<scenario::CommandLine> cl =
      scenario::parse_command_line(args, scenario::Target::host, extra, error);
  if (!cl) {
    std::fprintf(stderr, "firmware-host: %s (see --help)\n", error.c_str());
    std::exit(scenario::kUsageExitStatus);
  }
  if (cl->help) {
    usage(stdout);
    std::exit(0);
  }
  return *cl;
}

// The serial line, as a terminal on it would show it, and what the summary counts.
struct Terminal {
  bool timestamps = false;
  bool flush_each_byte = false;
  bool at_line_start = true;
  uint64_t bytes = 0;
  uint64_t reports = 0;
  uint64_t detect_failures = 0;
  uint64_t read_failures = 0;
  std::string line;     // the line so far, to count the messages
  int write_errno = 0;  // a failed write to stdout ends the run

  void count_line() {
    if (line.rfind("Pressure: ", 0) == 0) {
      ++reports;
    } else if (line == "BMP280 initialization failed") {
      ++detect_failures;
    } else if (line == "Temperature/pressure reading failed") {
      ++read_failures;
    }
    line.clear();
  }
};

void on_serial_byte(void *ctx, uint8_t value, uint64_t start_us) {
  auto *terminal = static_cast<Terminal *>(ctx);
  if (terminal->write_errno != 0) {
    return;
  }
  bool ok = true;
  errno = 0;
  if (terminal->timestamps && terminal->at_line_start) {
    ok = std::printf("[%12.3f ms] ", static_cast<double>(start_us) / 1e3) > 0;
  }
  ok = ok && std::fputc(value, stdout) != EOF;
  // Each line is flushed, so a reader that went away is seen within a line.
  if (ok && (value == '\n' || terminal->flush_each_byte)) {
    ok = std::fflush(stdout) == 0;
  }
  if (!ok) {
    terminal->write_errno = errno != 0 ? errno : EIO;
    hal_host::request_stop();
  }
  ++terminal->bytes;
  terminal->at_line_start = value == '\n';
  if (value == '\n') {
    terminal->count_line();
  } else if (value != '\r' && terminal->line.size() < 64U) {
    terminal->line.push_back(static_cast<char>(value));
  }
}

extern "C" void on_signal(int /*signal*/) {
  hal_host::request_stop();
}

}  // namespace

int main(int argc, char **argv) {
  std::string i2c_dev;
  scenario::CommandLine options = parse(argc, argv, i2c_dev);
  if (!i2c_dev.empty()) {
    options.run.realtime = true;  // a real sensor lives on the wall clock
  }
  const scenario::Scenario &sc = options.scenario;
  const uint64_t duration_us = options.run.seconds < 0
                                   ? hal_host::kForever
                                   : static_cast<uint64_t>(options.run.seconds * 1e6);

  fw_host::power_on();
  // A run may last for days: keep neither the call record nor the captured bytes.
  hal_host::set_recording(false);
  hal_host::set_serial_capture(false);
  Terminal terminal;
  terminal.timestamps = options.run.timestamps;
  terminal.flush_each_byte = options.run.realtime;
  hal_host::set_serial_sink(&on_serial_byte, &terminal);

  fw_host::SimulatedSensor sensor(sc);
  if (sensor.wire() != nullptr) {
    sensor.wire()->set_log_limit(0);  // nothing reads the transaction log here
  }
  if (i2c_dev.empty()) {
    sensor.attach();
  } else {
    std::string error;
    if (!fw_host::attach_linux_i2c(i2c_dev.c_str(), error)) {
      std::fprintf(stderr, "firmware-host: %s\n", error.c_str());
      return scenario::kUsageExitStatus;
    }
  }

  // A closed pipe shows up as EPIPE on the write, which ends the run with the summary.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGINT, &on_signal);
  std::signal(SIGTERM, &on_signal);
  // A closed terminal ends the run as Ctrl-C does; under nohup SIGHUP stays ignored.
  if (std::signal(SIGHUP, &on_signal) == SIG_IGN) {
    std::signal(SIGHUP, SIG_IGN);
  }
  hal_host::set_realtime(options.run.realtime);

  // What is about to run, before the first byte arrives.
  if (i2c_dev.empty()) {
    std::fprintf(stderr, "firmware-host: main on the host, %s", sc.describe_sensor().c_str());
  } else {
    std::fprintf(stderr, "firmware-host: main on the host, the sensor on %s", i2c_dev.c_str());
  }
  if (i2c_dev.empty() && !sc.sensor_faults.empty()) {
    std::fprintf(stderr, ", faults %s", sc.describe_faults().c_str());
  }
  if (duration_us == hal_host::kForever) {
    std::fprintf(stderr, ", until Ctrl-C");
  } else {
    std::fprintf(stderr, ", for %g s", options.run.seconds);
  }
  std::fprintf(stderr, "%s\n", options.run.realtime ? ", in real time" : "");

  const hal_host::RunResult result = fw_host::run_firmware(duration_us);
  errno = 0;
  if (std::fflush(stdout) != 0 && terminal.write_errno == 0) {
    terminal.write_errno = errno != 0 ? errno : EIO;
  }
  if (terminal.write_errno != 0) {
    std::fprintf(stderr, "firmware-host: %s\n",
                 scenario::describe_output_error(terminal.write_errno).c_str());
  }
  if (!terminal.at_line_start && isatty(STDOUT_FILENO) && isatty(STDERR_FILENO)) {
    std::fputc('\n', stderr);  // the summary on a line of its own when both share a terminal
  }

  std::fprintf(stderr,
               "firmware-host: %.3f s of virtual time, %llu bytes sent, %llu report%s, %llu "
               "detection failure%s, %llu reading failure%s; %s at 0x%02X; ",
               static_cast<double>(result.end_us) / 1e6,
               static_cast<unsigned long long>(terminal.bytes),
               static_cast<unsigned long long>(terminal.reports), terminal.reports == 1 ? "" : "s",
               static_cast<unsigned long long>(terminal.detect_failures),
               terminal.detect_failures == 1 ? "" : "s",
               static_cast<unsigned long long>(terminal.read_failures),
               terminal.read_failures == 1 ? "" : "s", scenario::chip_name(sc.chip), sc.address7);
  switch (result.end) {
    case hal_host::RunEnd::deadline:
      std::fprintf(stderr, "time is up\n");
      return terminal.write_errno != 0 ? scenario::output_exit_status(terminal.write_errno) : 0;
    case hal_host::RunEnd::stopped:
      if (terminal.write_errno != 0) {
        std::fprintf(stderr, "output failed\n");
        return scenario::output_exit_status(terminal.write_errno);
      }
      std::fprintf(stderr, "interrupted\n");
      return 0;
    case hal_host::RunEnd::halted:
      std::fprintf(stderr, "stopped for ever in %s\n", result.halted_at);
      return hal_host::kHaltExitStatus;
    case hal_host::RunEnd::returned:
      std::fprintf(stderr, "main returned\n");
      return 1;
  }
  return 1;
}
