// firmware-host: the firmware's own main against the simulated sensor, on virtual time. Prints
// exactly the bytes the firmware sends on its serial line (stdout) and a summary (stderr).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "bmp280_model.h"
#include "firmware_run.h"
#include "simulated_sensor.h"
#include "hal_host.h"

namespace {

constexpr int kUsageExitStatus = 2;

void usage(std::FILE *to) {
  std::fputs(
      "usage: firmware-host [options]\n"
      "\n"
      "Runs the firmware's own main, built for this machine, against a simulated BMP280/BME280\n"
      "on a virtual clock. Prints the bytes the firmware sends on its serial line to stdout and a\n"
      "summary to stderr.\n"
      "\n"
      "  --chip bme280|bmp280|none  the simulated sensor (default bme280)\n"
      "  --address 0x76|0x77        where it answers (default 0x76)\n"
      "  --seconds N                run N seconds of virtual time, then exit 0\n"
      "                             (default: until Ctrl-C; without --realtime that runs as\n"
      "                             fast as it can)\n"
      "  --realtime                 pace virtual time to the wall clock\n"
      "  --timestamps               prefix each output line with its virtual time\n"
      "  --fail-detect K            the first K detection attempts fail\n"
      "  --fail-read K              measurement read number K fails (repeatable)\n"
      "  --temperature C --pressure PA --humidity RH\n"
      "                             what the sensor measures (default 22.5 C, 101325 Pa, 45 %RH)\n"
      "  --help                     this text\n"
      "\n"
      "Exit status: 0 time is up, or stopped by Ctrl-C or SIGTERM; 2 bad command line;\n"
      "3 the firmware stopped for ever (Error_Handler or a fault handler).\n",
      to);
}

struct Options {
  fw_host::SensorOptions sensor;
  uint64_t duration_us = hal_host::kForever;
  bool realtime = false;
  bool timestamps = false;
};

[[noreturn]] void bad_usage(const char *message, const char *value) {
  std::fprintf(stderr, "firmware-host: %s%s%s (see --help)\n", message,
               value != nullptr ? ": " : "", value != nullptr ? value : "");
  std::exit(kUsageExitStatus);
}

double parse_number(const char *text, const char *option) {
  char *end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0') {
    bad_usage("not a number for", option);
  }
  return value;
}

uint32_t parse_count(const char *text, const char *option) {
  char *end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 0);
  if (end == text || *end != '\0' || text[0] == '-' || value > UINT32_MAX) {
    bad_usage("not a count for", option);
  }
  return static_cast<uint32_t>(value);
}

Options parse(int argc, char **argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char * {
      if (i + 1 >= argc) {
        bad_usage("missing value for", argv[i]);
      }
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      std::exit(0);
    } else if (arg == "--chip") {
      const std::string chip = value();
      if (chip == "bme280") {
        options.sensor.chip = fw_host::ChipKind::bme280;
      } else if (chip == "bmp280") {
        options.sensor.chip = fw_host::ChipKind::bmp280;
      } else if (chip == "none") {
        options.sensor.chip = fw_host::ChipKind::none;
      } else {
        bad_usage("unknown chip", chip.c_str());
      }
    } else if (arg == "--address") {
      const uint32_t address = parse_count(value(), "--address");
      if (address != 0x76U && address != 0x77U) {
        bad_usage("the sensor answers at 0x76 or 0x77", argv[i]);
      }
      options.sensor.address7 = static_cast<uint8_t>(address);
    } else if (arg == "--seconds") {
      const double seconds = parse_number(value(), "--seconds");
      if (!(seconds >= 0.0) || seconds > 1e9) {
        bad_usage("--seconds out of range", argv[i]);
      }
      options.duration_us = static_cast<uint64_t>(seconds * 1e6);
    } else if (arg == "--realtime") {
      options.realtime = true;
    } else if (arg == "--timestamps") {
      options.timestamps = true;
    } else if (arg == "--fail-detect") {
      options.sensor.fail_detect = parse_count(value(), "--fail-detect");
    } else if (arg == "--fail-read") {
      const uint32_t nth = parse_count(value(), "--fail-read");
      if (nth == 0U) {
        bad_usage("reads are counted from 1", "--fail-read");
      }
      options.sensor.fail_reads.push_back(nth);
    } else if (arg == "--temperature") {
      options.sensor.celsius = parse_number(value(), "--temperature");
    } else if (arg == "--pressure") {
      options.sensor.pascal = parse_number(value(), "--pressure");
    } else if (arg == "--humidity") {
      options.sensor.percent_rh = parse_number(value(), "--humidity");
    } else {
      bad_usage("unknown option", arg.c_str());
    }
  }
  if (const char *why = sim::physical_range_error(options.sensor.celsius, options.sensor.pascal,
                                                  options.sensor.percent_rh)) {
    bad_usage(why, nullptr);
  }
  return options;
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
  std::string line;  // the line so far, to count the messages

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
  if (terminal->timestamps && terminal->at_line_start) {
    std::printf("[%12.3f ms] ", static_cast<double>(start_us) / 1e3);
  }
  std::fputc(value, stdout);
  ++terminal->bytes;
  terminal->at_line_start = value == '\n';
  if (value == '\n') {
    terminal->count_line();
  } else if (value != '\r' && terminal->line.size() < 64U) {
    terminal->line.push_back(static_cast<char>(value));
  }
  if (terminal->flush_each_byte) {
    std::fflush(stdout);
  }
}

extern "C" void on_signal(int /*signal*/) {
  hal_host::request_stop();
}

const char *chip_name(fw_host::ChipKind chip) {
  switch (chip) {
    case fw_host::ChipKind::bme280:
      return "BME280";
    case fw_host::ChipKind::bmp280:
      return "BMP280";
    case fw_host::ChipKind::none:
      return "no sensor";
  }
  return "?";
}

}  // namespace

int main(int argc, char **argv) {
  const Options options = parse(argc, argv);

  fw_host::power_on();
  // A run may last for days: keep neither the call record nor the captured bytes.
  hal_host::set_recording(false);
  hal_host::set_serial_capture(false);
  Terminal terminal;
  terminal.timestamps = options.timestamps;
  terminal.flush_each_byte = options.realtime;
  hal_host::set_serial_sink(&on_serial_byte, &terminal);

  fw_host::SimulatedSensor sensor(options.sensor);
  sensor.attach();

  std::signal(SIGINT, &on_signal);
  std::signal(SIGTERM, &on_signal);
  hal_host::set_realtime(options.realtime);

  // What is about to run, before the first byte arrives.
  std::fprintf(stderr, "firmware-host: main on the host, ");
  if (options.sensor.chip == fw_host::ChipKind::none) {
    std::fprintf(stderr, "no sensor on the bus");
  } else {
    std::fprintf(stderr, "a simulated %s at 0x%02X (%.2f C, %.2f Pa",
                 chip_name(options.sensor.chip), options.sensor.address7, options.sensor.celsius,
                 options.sensor.pascal);
    if (options.sensor.chip == fw_host::ChipKind::bme280) {
      std::fprintf(stderr, ", %.1f %%RH", options.sensor.percent_rh);
    }
    std::fprintf(stderr, ")");
  }
  if (options.duration_us == hal_host::kForever) {
    std::fprintf(stderr, ", until Ctrl-C");
  } else {
    std::fprintf(stderr, ", for %g s", static_cast<double>(options.duration_us) / 1e6);
  }
  std::fprintf(stderr, "%s\n", options.realtime ? ", in real time" : "");

  const hal_host::RunResult result = fw_host::run_firmware(options.duration_us);
  std::fflush(stdout);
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
               terminal.read_failures == 1 ? "" : "s", chip_name(options.sensor.chip),
               options.sensor.address7);
  switch (result.end) {
    case hal_host::RunEnd::deadline:
      std::fprintf(stderr, "time is up\n");
      return 0;
    case hal_host::RunEnd::stopped:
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
