// board-emulator: runs the STM32F401 firmware image against models of the board.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "bmp280_model.h"
#include "board.h"

namespace {

const char kUsage[] =
    "usage: board-emulator IMAGE [options]\n"
    "\n"
    "Runs the ARM ELF IMAGE on an emulated STM32F401CC board: Cortex-M4F core, RCC/PWR/FLASH,\n"
    "GPIO, I2C1 with a BMP280/BME280 model, USART1, SysTick. Prints the bytes the firmware\n"
    "sends on USART1 to stdout and a summary to stderr.\n"
    "\n"
    "  --chip bme280|bmp280|none   sensor on I2C1 (default bme280)\n"
    "  --address 0x76|0x77         the sensor's strapped address (default 0x76)\n"
    "  --seconds N                 emulated seconds to run (default: until Ctrl-C; without\n"
    "                              --realtime that runs as fast as it can)\n"
    "  --realtime                  pace emulated time to the wall clock\n"
    "  --timestamps                prefix each output line with its emulated time\n"
    "  --trace bus|regs            trace I2C bus events or every peripheral access (stderr)\n"
    "  --temperature C --pressure PA --humidity RH\n"
    "                              what the sensor measures (default 22.5 C, 101325 Pa, 45 %RH)\n"
    "  --fault RULE                inject a fault (repeatable):\n"
    "      absent:K       the sensor does not answer its first K transactions\n"
    "      nack:K         transaction K is not acknowledged\n"
    "      stretch:K[:MS] the sensor stretches SCL in transaction K for MS ms (6000)\n"
    "      busy:K[:MS]    the sensor holds SDA low from transaction K for MS ms (6000)\n"
    "      stuck:K        the sensor is found mid-byte holding SDA low when transaction K is\n"
    "                     due; SCL clocks that finish its byte free it\n"
    "      berr:K, arlo:K a bus error or a lost arbitration in the address of transaction K\n"
    "      hse-dead       the 25 MHz crystal never starts\n"
    "      usart-stuck    the first byte written never leaves and TXE stays low\n"
    "  --help                      this text\n"
    "\n"
    "Exit status:\n"
    "   0  ran for the time asked, or stopped by Ctrl-C or SIGTERM\n"
    "   2  bad command line          3  image cannot be loaded\n"
    "  10  load or store outside flash, RAM and the modelled peripherals\n"
    "  11  access to a peripheral or register that is not modelled\n"
    "  12  store into flash          13  jump to an invalid address\n"
    "  14  FPU used while CPACR grants no access\n"
    "  15  fault handler or Default_Handler entered\n"
    "  16  stopped inside Error_Handler (interrupts masked, endless loop)\n"
    "  17  endless loop that nothing can end\n"
    "  18  undefined instruction or other core exception\n"
    "  19  clock tree outside the chip's limits (PLL, SYSCLK, APB, flash latency, VOS)\n"
    "  20  USART1 baud rate more than 0.5 % from 9600, or not 8N1 (the run goes on)\n";

void on_sigint(int) {
  emu::Board::request_stop();
}

bool parse_number(const char *text, double &out) {
  char *end = nullptr;
  out = std::strtod(text, &end);
  return end != text && *end == '\0';
}

bool parse_fault(const std::string &rule, emu::Options &opt) {
  if (rule == "hse-dead") {
    opt.hse_dead = true;
    return true;
  }
  if (rule == "usart-stuck") {
    opt.usart_stuck = true;
    return true;
  }
  const size_t colon = rule.find(':');
  if (colon == std::string::npos) {
    return false;
  }
  const std::string kind = rule.substr(0, colon);
  emu::BusFault f;
  if (kind == "absent") {
    f.kind = emu::BusFault::Kind::absent;
  } else if (kind == "nack") {
    f.kind = emu::BusFault::Kind::nack;
  } else if (kind == "stretch") {
    f.kind = emu::BusFault::Kind::stretch;
  } else if (kind == "busy") {
    f.kind = emu::BusFault::Kind::busy;
  } else if (kind == "stuck") {
    f.kind = emu::BusFault::Kind::stuck;
  } else if (kind == "berr") {
    f.kind = emu::BusFault::Kind::berr;
  } else if (kind == "arlo") {
    f.kind = emu::BusFault::Kind::arlo;
  } else {
    return false;
  }
  char *end = nullptr;
  const char *rest = rule.c_str() + colon + 1;
  const unsigned long k = std::strtoul(rest, &end, 10);
  if (end == rest || k == 0 || k > 0xFFFFFFFFUL) {
    return false;
  }
  f.transaction = static_cast<uint32_t>(k);
  if (*end == ':') {
    const char *ms = end + 1;
    const unsigned long hold = std::strtoul(ms, &end, 10);
    if (end == ms || hold > 0xFFFFFFFFUL) {
      return false;
    }
    f.hold_ms = static_cast<uint32_t>(hold);
  }
  if (*end != '\0') {
    return false;
  }
  opt.bus_faults.push_back(f);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  emu::Options opt;
  opt.echo_stdout = true;
  double seconds = -1;

  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char *name) -> const char * {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "board-emulator: %s needs a value\n", name);
        std::exit(2);
      }
      return argv[++i];
    };
    double num = 0;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--chip") {
      const std::string c = value("--chip");
      if (c == "bme280") {
        opt.chip = emu::ChipKind::bme280;
      } else if (c == "bmp280") {
        opt.chip = emu::ChipKind::bmp280;
      } else if (c == "none") {
        opt.chip = emu::ChipKind::none;
      } else {
        std::fprintf(stderr, "board-emulator: unknown chip %s\n", c.c_str());
        return 2;
      }
    } else if (a == "--address") {
      const std::string v = value("--address");
      if (v == "0x76") {
        opt.address = 0x76;
      } else if (v == "0x77") {
        opt.address = 0x77;
      } else {
        std::fprintf(stderr, "board-emulator: the address is 0x76 or 0x77\n");
        return 2;
      }
    } else if (a == "--seconds") {
      // Written so that NaN fails too; a billion seconds is more than anyone waits for.
      if (!parse_number(value("--seconds"), seconds) || !(seconds >= 0 && seconds <= 1e9)) {
        std::fprintf(stderr, "board-emulator: --seconds takes a number from 0 to 1e9\n");
        return 2;
      }
    } else if (a == "--realtime") {
      opt.realtime = true;
    } else if (a == "--timestamps") {
      opt.timestamps = true;
    } else if (a == "--trace") {
      const std::string t = value("--trace");
      if (t == "bus") {
        opt.trace |= emu::kTraceBus;
      } else if (t == "regs") {
        opt.trace |= emu::kTraceRegs;
      } else {
        std::fprintf(stderr, "board-emulator: --trace bus or --trace regs\n");
        return 2;
      }
    } else if (a == "--fault") {
      const std::string rule = value("--fault");
      if (!parse_fault(rule, opt)) {
        std::fprintf(stderr, "board-emulator: bad fault %s (see --help)\n", rule.c_str());
        return 2;
      }
    } else if (a == "--temperature" || a == "--pressure" || a == "--humidity") {
      if (!parse_number(value(a.c_str()), num)) {
        std::fprintf(stderr, "board-emulator: %s takes a number\n", a.c_str());
        return 2;
      }
      if (a == "--temperature") {
        opt.celsius = num;
      }
      if (a == "--pressure") {
        opt.pascal = num;
      }
      if (a == "--humidity") {
        opt.humidity = num;
      }
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "board-emulator: unknown option %s (see --help)\n", a.c_str());
      return 2;
    } else if (opt.image.empty()) {
      opt.image = a;
    } else {
      std::fprintf(stderr, "board-emulator: one image only\n");
      return 2;
    }
  }
  if (opt.image.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (const char *why = sim::physical_range_error(opt.celsius, opt.pascal, opt.humidity)) {
    std::fprintf(stderr, "board-emulator: %s\n", why);
    return 2;
  }
  // Everyday values unless told otherwise, so a plain run shows a plausible report.
  opt.physical = true;

  emu::Board board(opt);
  std::string error;
  if (!board.power_on(error)) {
    std::fprintf(stderr, "board-emulator: %s\n", error.c_str());
    return 3;
  }
  {
    // What is about to run, so a user sees it before the first byte arrives.
    size_t bytes = 0;
    for (const emu::Segment &seg : board.image().segments) {
      bytes += seg.bytes.size();
    }
    const char *chip = opt.chip == emu::ChipKind::bme280   ? "BME280"
                       : opt.chip == emu::ChipKind::bmp280 ? "BMP280"
                                                           : "no sensor";
    std::fprintf(stderr, "board-emulator: %s (%zu bytes, entry %s)", opt.image.c_str(), bytes,
                 board.where(board.image().entry & ~1U).c_str());
    if (opt.chip == emu::ChipKind::none) {
      std::fprintf(stderr, ", no sensor on I2C1");
    } else {
      std::fprintf(stderr, ", %s at 0x%02X on I2C1 (%.2f C, %.2f Pa", chip, opt.address,
                   opt.celsius, opt.pascal);
      if (opt.chip == emu::ChipKind::bme280) {
        std::fprintf(stderr, ", %.1f %%RH", opt.humidity);
      }
      std::fprintf(stderr, ")");
    }
    if (seconds < 0) {
      std::fprintf(stderr, ", until Ctrl-C");
    } else {
      std::fprintf(stderr, ", for %g s", seconds);
    }
    std::fprintf(stderr, "%s\n", opt.realtime ? ", in real time" : "");
  }
  std::signal(SIGINT, on_sigint);
  std::signal(SIGTERM, on_sigint);
  const emu::Time duration =
      seconds < 0 ? emu::kNever
                  : static_cast<emu::Time>(seconds * static_cast<double>(emu::kQuantaPerSecond));
  board.run(duration);
  std::fflush(stdout);
  const std::string sent = board.output();
  if (!sent.empty() && sent.back() != '\n' && isatty(STDOUT_FILENO) && isatty(STDERR_FILENO)) {
    std::fputc('\n', stderr);  // the summary on a line of its own when both share a terminal
  }
  std::fputs(board.summary().c_str(), stderr);
  return board.exit_status();
}
