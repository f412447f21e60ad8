// board-emulator: runs the STM32F401 firmware image against models of the board.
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
#include "board.h"
#include "console.h"
#include "board_scenario.h"
#include "fault_kinds.h"
#include "gdb_server.h"
#include "wires.h"
#include "scenario.h"

namespace {

// Turns the command line into an emulated board, runs it and reports the result. main parses the
// arguments through a callback that fills its local variables, builds the board from the options,
// attaches the console, the wire recorder and the gdb server, and then runs for the time asked.
// Firmware bytes go to stdout, while the start line, errors and the summary go to stderr. Signals
// and failed writes don't exit the process: they ask the board to stop, so that control comes back
// to main for the closing reports. The exit status comes from the board first and from output
// errors second.
const char kUsageHead[] =
    "usage: board-emulator IMAGE [options]\n"
    "\n"
    "Runs the ARM ELF IMAGE on an emulated STM32F401CC board: Cortex-M4F core, RCC/PWR/FLASH,\n"
    "GPIO, I2C1 with a BMP280/BME280 model, USART1, SysTick. Prints the bytes the firmware\n"
    "sends on USART1 to stdout and a summary to stderr.\n"
    "\n";
const char kUsageTail[] =
    "  --trace bus|regs|serial     trace I2C bus events, every peripheral access, or each byte\n"
    "                              USART1 sends with its start bit's time (stderr)\n"
    "  --wires FILE.vcd            record SCL, SDA and TX as a logic analyser would, in\n"
    "                              emulated time, while the run goes (sigrok-cli, PulseView and\n"
    "                              GTKWave read it)\n"
    "  --wires-resolution UNIT     its time unit: 10ns, 100ns, 1us (default) or 10us\n"
    "  --wires-window T0:T1        only the seconds T0 to T1 of emulated time\n"
    "  --wires-extra               also who pulls each bus line low (SCL_MASTER, SCL_SENSOR,\n"
    "                              SDA_MASTER, SDA_SENSOR) and pulses at an injected fault of\n"
    "                              the wire (FAULT), at drive contention (CONTENTION) and at\n"
    "                              each halt of the core by gdb (HALT)\n"
    "  --profile                   after the summary, instructions per function, split into\n"
    "                              polling and work, and per report cycle (stderr)\n"
    "  --no-warp                   run every SysTick period of a wait in WFI on the core instead\n"
    "                              of applying those that only move the tick (same result)\n"
    "  --gdb PORT                  wait for gdb on 127.0.0.1:PORT (0: a free port) and let it\n"
    "                              halt, step and inspect the core; the board starts halted;\n"
    "                              a client that leaves its replies unread for 2 s is dropped\n"
    "  --board FILE                the board's hardware from FILE instead of the shipped board:\n"
    "                              the part (STM32F401CB/CC/CD/CE, STM32F411CC/CE) and its\n"
    "                              memory, the crystal, pins of I2C1 and the console, its baud\n"
    "                              rate, devices and LEDs\n"
    "                              (format: emulator/src/board_description.h)\n"
    "  --device KIND@ADDRESS       one more device on I2C1 (repeatable): bme280, bmp280, or ack\n"
    "                              (acknowledges its address, reads 0xFF), e.g. bme280@0x77\n"
    "  --list-faults [--json]      the --fault kinds with their grammar and the exit statuses\n"
    "                              with their names, as text or as JSON for scripts\n"
    "  --help                      this text\n"
    "\n"
    "Exit status:\n"
    "   0  ran for the time asked, or stopped by Ctrl-C, SIGTERM or SIGHUP (the terminal\n"
    "      closed); each ends the run with its summary\n";
const char kOwnStatusHelp[] =
    "   3  image cannot be loaded\n"
    "   4  the gdb port cannot be opened\n";

// The exit statuses of the faults come from the table of fault kinds.
void usage(std::FILE *to) {
  // The pieces are printed in reading order, and the scenario's own options stand between head and
  // tail because kUsageHead ends just before the option list and kUsageTail continues it.
  std::fputs(kUsageHead, to);
  std::fputs(scenario::options_help(scenario::Target::board).c_str(), to);
  std::fputs(kUsageTail, to);
  const std::string shared = scenario::shared_exit_status_help();
  // In number order: 2 from the shared lines, then 3 and 4, then 5 and 6.
  const size_t after_2 = shared.find('\n') + 1;
  // The cut falls just after the first newline, so the first shared line is printed, then statuses
  // 3 and 4, then the remaining shared lines. The shared text must therefore keep status 2 alone
  // on its first line.
  std::fputs(shared.substr(0, after_2).c_str(), to);
  std::fputs(kOwnStatusHelp, to);
  std::fputs(shared.substr(after_2).c_str(), to);
  std::fputs(emu::fault_exit_status_help().c_str(), to);
}

// Builds a quoted JSON string by putting a backslash before each quote and backslash, so a"b
// becomes "a\"b" with the outer quotes included.
std::string json_text(const std::string &s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out + "\"";
}

// The fault vocabulary and the exit statuses, from the tables the parser and the run use.
void list_faults(bool json) {
  struct Status {
    int status;
    std::string name, meaning;
  };
  // These statuses have no entry in the fault table, so they are written out here and must agree
  // with what main returns; the statuses of the faults are appended below.
  std::vector<Status> statuses = {
      {0, "none", "ran for the time asked, or stopped by Ctrl-C or SIGTERM"},
      {scenario::kUsageExitStatus, "usage", "bad command line"},
      {3, "image", "image cannot be loaded"},
      {4, "gdb-port", "the gdb port cannot be opened"},
      {scenario::kOutputClosedExitStatus, "output-closed", "standard output closed"},
      {scenario::kOutputFailedExitStatus, "output-failed", "standard output cannot be written"},
  };
  for (const emu::FaultKindInfo &k : emu::fault_kinds()) {
    // The none kind is skipped because the "none" row above already stands for status 0.
    if (k.kind != emu::FaultKind::none) {
      statuses.push_back({k.exit_status, k.name, k.help});
    }
  }
  if (!json) {
    std::puts("fault kinds (--fault RULE):");
    for (const scenario::FaultGrammar &g : scenario::fault_grammar()) {
      std::printf("  %-22s%s\n", g.grammar, g.board_only ? "board only" : "");
    }
    std::puts("exit statuses:");
    for (const Status &st : statuses) {
      std::printf("  %3d  %-22s %s\n", st.status, st.name.c_str(), st.meaning.c_str());
    }
    return;
  }
  std::string out = "{\"fault_kinds\": [";
  bool first = true;
  for (const scenario::FaultGrammar &g : scenario::fault_grammar()) {
    // The separator goes before an element rather than after it, so the list never ends in a
    // comma, which JSON forbids.
    out += first ? "\n  " : ",\n  ";
    first = false;
    out += "{\"name\": " + json_text(g.name) + ", \"grammar\": " + json_text(g.grammar) +
           ", \"takes_reg\": " + (g.takes_reg ? "true" : "false") +
           ", \"takes_k\": " + (g.takes_k ? "true" : "false") +
           ", \"takes_ms\": " + (g.takes_ms ? "true" : "false") +
           ", \"board_only\": " + (g.board_only ? "true" : "false") +
           ", \"takes_values\": " + (g.takes_values ? "true" : "false") + "}";
  }
  out += "],\n\"exit_statuses\": [";
  first = true;
  for (const Status &st : statuses) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    out += "{\"status\": " + std::to_string(st.status) + ", \"name\": " + json_text(st.name) +
           ", \"meaning\": " + json_text(st.meaning) + "}";
  }
  out += "]}\n";
  std::fputs(out.c_str(), stdout);
}

// --wires FILE, --wires-resolution UNIT, --wires-window T0:T1 (seconds of emulated time).
bool wire_option(const std::string &arg, const char *v, emu::WiresOptions &o, std::string &error) {
  // Handles three options, with whatever is neither --wires nor --wires-resolution read as a
  // window; the caller must pass no other name. On a bad value it fills error and returns false.
  if (arg == "--wires") {
    o.path = v;
    if (o.path.empty()) {
      error = "--wires needs a file name";
      return false;
    }
    return true;
  }
  if (arg == "--wires-resolution") {
    o.resolution = emu::Wires::parse_resolution(v);
    // A resolution of 0 is how parse_resolution reports a unit it doesn't know.
    if (o.resolution == 0) {
      error = std::string("bad --wires-resolution '") + v + "': 10ns, 100ns, 1us or 10us";
      return false;
    }
    return true;
  }
  char *end = nullptr;
  // strtod sets errno on a range error but never clears it, so an old value would make a good
  // window look bad.
  errno = 0;
  const double t0 = std::strtod(v, &end);
  // For "0.5:1.5" the first strtod stops at the colon, second points to "1.5", and the next strtod
  // must stop at the end of the text. "0.5:" fails because nothing is consumed after the colon.
  const bool colon = end != v && *end == ':';
  const char *second = colon ? end + 1 : end;
  const double t1 = colon ? std::strtod(second, &end) : 0;
  const double limit = 1e9;  // about 32 years: beyond it the quanta overflow
  // The comparisons are negated so that NaN, which strtod accepts as text, is refused too: each
  // comparison with NaN is false. Infinity fails the limit, and "1:1" fails because T1 must be
  // greater than T0. As T0 is below T1, the limit bounds both.
  if (!colon || end == second || *end != '\0' || errno != 0 || !(t0 >= 0) || !(t1 > t0) ||
      !(t1 < limit)) {
    error = std::string("bad --wires-window '") + v +
            "': T0:T1 in seconds of emulated time, 0 <= T0 < T1, e.g. 0.5:1.5";
    return false;
  }
  // The window is stored only after both ends have passed the checks, converted from seconds to
  // the board's time quanta.
  o.from = static_cast<emu::Time>(t0 * static_cast<double>(emu::kQuantaPerSecond));
  o.to = static_cast<emu::Time>(t1 * static_cast<double>(emu::kQuantaPerSecond));
  return true;
}

// The gdb server, with each halt of the core marked on the wires' HALT line.
class HaltMarks final : public emu::Debugger {
 public:
  // Only references are kept, so the server, the wires and the board's context must outlive this
  // object. main declares it after all three, which means it is destroyed before them.
  HaltMarks(emu::Debugger &inner, emu::Wires &wires, const emu::Context &ctx)
      : inner_(inner), wires_(wires), ctx_(ctx) {}
  emu::Resume halted(emu::DebugPort &port, emu::HaltReason why) override {
    // The mark is set before the inner debugger takes over, with the time read from the live
    // context at the moment of the halt.
    wires_.mark(emu::Marker::halt, ctx_.now);
    return inner_.halted(port, why);
  }
  bool interrupt_requested() override { return inner_.interrupt_requested(); }

 private:
  emu::Debugger &inner_;
  emu::Wires &wires_;
  const emu::Context &ctx_;
};

void on_sigint(int) {
  // The handler only leaves a request, so the run can end in order and main still prints the
  // summary.
  emu::Board::request_stop();
}

// Ctrl-C, SIGTERM and a closed terminal (SIGHUP) all end the run with its summary; a SIGHUP
// that the caller ignores (nohup) stays ignored.
void stop_on_signals() {
  std::signal(SIGINT, on_sigint);
  std::signal(SIGTERM, on_sigint);
  // signal returns the previous disposition, which is how an ignored SIGHUP is noticed after the
  // handler has replaced it; the second call puts the ignoring back.
  if (std::signal(SIGHUP, on_sigint) == SIG_IGN) {
    std::signal(SIGHUP, SIG_IGN);
  }
}

}  // namespace

// The order of steps matters: options are complete before the board is built, console and wires
// are attached before power-on, and signal handlers are set before anything is announced. Returns
// ahead of board.run print no summary.
int main(int argc, char **argv) {
  std::string image;
  uint8_t trace = 0;
  bool profile = false;
  bool warp = true;
  // -1 means that no gdb was asked for; 0 can't serve for that, since it is a valid request for a
  // free port.
  int gdb_port = -1;
  std::vector<emu::ExtraDevice> devices;
  std::optional<emu::BoardDescription> board_file;
  bool list = false, json = false;
  emu::WiresOptions wires_opt;
  // Without --wires-window the recording has no end time.
  wires_opt.to = emu::kNever;
  // The emulator's own options: the image, --trace, --profile and --gdb; the rest is the
  // scenario.
  const scenario::ExtraOption extra =
      [&](const std::string &arg, const std::function<const char *()> &next, std::string &error) {
        if (arg == "--profile") {
          profile = true;
          return true;
        }
        if (arg == "--no-warp") {
          warp = false;
          return true;
        }
        if (arg == "--trace") {
          const char *v = next();
          if (v == nullptr) {
            return false;
          }
          const std::string t = v;
          if (t != "bus" && t != "regs" && t != "serial") {
            error = "bad --trace '" + t + "': --trace bus, regs or serial";
            return false;
          }
          // The kinds are combined with OR, so --trace bus --trace serial turns on both.
          trace |= t == "bus" ? emu::kTraceBus : t == "regs" ? emu::kTraceRegs : emu::kTraceSerial;
          return true;
        }
        if (arg == "--wires" || arg == "--wires-resolution" || arg == "--wires-window") {
          const char *v = next();
          return v != nullptr && wire_option(arg, v, wires_opt, error);
        }
        if (arg == "--wires-extra") {
          wires_opt.extra_lines = true;
          return true;
        }
        if (arg == "--list-faults" || arg == "--json") {
          (arg == "--json" ? json : list) = true;
          return true;
        }
        if (arg == "--board") {
          const char *v = next();
          if (v == nullptr) {
            return false;
          }
          // A repeated --board replaces the earlier description, whereas each --device adds one
          // more to the list.
          board_file = emu::read_board(v, error);
          return board_file.has_value();
        }
        if (arg == "--device") {
          const char *v = next();
          emu::ExtraDevice d;
          if (v == nullptr || !emu::parse_device(v, d, error)) {
            return false;
          }
          devices.push_back(d);
          return true;
        }
        if (arg == "--gdb") {
          const char *v = next();
          if (v == nullptr) {
            return false;
          }
          char *end = nullptr;
          // Cleared first because strtol reports overflow only through errno.
          errno = 0;
          const long port = std::strtol(v, &end, 10);
          // The first character must be a digit, which refuses an empty value, a sign and leading
          // spaces, all of which strtol would let through. So "-1" can't be mistaken for the
          // no-gdb value, and "80x" fails on the unread x.
          if (*v < '0' || *v > '9' || *end != '\0' || errno != 0 || port > 65535) {
            error = std::string("bad --gdb '") + v + "': --gdb PORT, PORT 0 to 65535";
            return false;
          }
          gdb_port = static_cast<int>(port);
          return true;
        }
        // Anything starting with a dash that wasn't matched above is an unknown option, not an
        // image name; false is returned with error left as it was.
        if (arg.empty() || arg[0] == '-') {
          return false;
        }
        if (!image.empty()) {
          error = "one image only (" + image + ", then " + arg + ")";
          return false;
        }
        image = arg;
        return true;
      };
  std::string error;
  // The callback runs inside this call and writes to the locals above by reference, so image,
  // gdb_port and the others are final only once it has returned.
  const std::optional<scenario::CommandLine> cl = scenario::parse_command_line(
      std::vector<std::string>(argv + 1, argv + argc), scenario::Target::board, extra, error);
  if (!cl) {
    std::fprintf(stderr, "board-emulator: %s (see --help)\n", error.c_str());
    return scenario::kUsageExitStatus;
  }
  if (cl->help) {
    usage(stdout);
    return 0;
  }
  // Help and the fault list are answered before the image check, so both work without an image.
  // --json alone changes nothing.
  if (list) {
    list_faults(json);
    return 0;
  }
  if (image.empty()) {
    usage(stderr);
    return scenario::kUsageExitStatus;
  }
  emu::Options opt = emu::board_options(cl->scenario, cl->run);
  opt.image = image;
  opt.trace = trace;
  opt.profile = profile;
  opt.warp = warp;
  opt.devices = devices;
  // Without --board, the board that board_options chose stays in place.
  if (board_file) {
    opt.board = *board_file;
  }
  // A run may last for days: the bytes go to stdout as they come, and only counters stay.
  opt.capture_bytes = 0;
  opt.bus_log = 0;
  opt.sensor_log = 0;
  const double seconds = cl->run.seconds;

  emu::Board board(opt);
  // The console: the firmware's bytes on stdout as they come, the reports counted for the
  // profile; a write that fails ends the run.
  emu::Console console(emu::ConsoleOptions{
      .echo_stdout = true, .timestamps = cl->run.timestamps, .flush_each_byte = opt.realtime});
  // A failed write may come in the middle of the run, so it asks the board to finish instead of
  // leaving main at once; the error itself is fetched from the console after the run.
  console.on_write_error = [&board]() { board.finish(); };
  board.attach_console(&console);
  emu::Wires wires;
  if (!wires_opt.path.empty()) {
    // The comment has to be set before open, which takes the options, and it needs the board
    // because the pins depend on its description.
    wires_opt.comment = board.wire_pins();
    std::string wires_error;
    if (!wires.open(wires_opt, wires_error)) {
      std::fprintf(stderr, "board-emulator: --wires: %s\n", wires_error.c_str());
      return scenario::kUsageExitStatus;
    }
    board.attach_wires(&wires);
  }
  std::string load_error;
  if (!board.power_on(load_error)) {
    std::fprintf(stderr, "board-emulator: %s\n", load_error.c_str());
    return 3;
  }
  // A closed pipe shows up as EPIPE on the write, which ends the run with the summary. The
  // handlers are in place before the first line, so whoever waits for it may signal at once.
  std::signal(SIGPIPE, SIG_IGN);
  stop_on_signals();
  {
    // What is about to run, so a user sees it before the first byte arrives.
    size_t bytes = 0;
    for (const emu::Segment &seg : board.image().segments) {
      bytes += seg.bytes.size();
    }
    const std::string version = emu::text_at_symbol(board.image(), "firmware_version");
    const std::string version_text = version.empty() ? "no version" : "version " + version;
    // Bit 0 of an ARM entry address marks Thumb state and isn't part of the address, so it is
    // cleared before the lookup: 0x08000199 is looked up as 0x08000198.
    std::fprintf(stderr, "board-emulator: %s (%zu bytes, entry %s, %s), %s on I2C1",
                 opt.image.c_str(), bytes, board.where(board.image().entry & ~1U).c_str(),
                 version_text.c_str(), cl->scenario.describe_sensor().c_str());
    if (!opt.injected.empty()) {
      std::fprintf(stderr, ", faults %s", opt.injected.c_str());
    }
    if (seconds < 0) {
      std::fprintf(stderr, ", until Ctrl-C");
    } else {
      std::fprintf(stderr, ", for %g s", seconds);
    }
    std::fprintf(stderr, "%s\n", opt.realtime ? ", in real time" : "");
  }
  // Declared outside the condition because halt_marks below binds to it whether or not gdb is in
  // use.
  emu::GdbServer gdb;
  if (gdb_port >= 0) {
    std::string gdb_error;
    // The option check has already limited the port to 0 to 65535, so the cast loses nothing.
    if (!gdb.listen(static_cast<uint16_t>(gdb_port), gdb_error)) {
      std::fprintf(stderr, "board-emulator: %s\n", gdb_error.c_str());
      return 4;
    }
    // The number comes from the server, not from the option, because with --gdb 0 the actual port
    // is known only after listen.
    std::fprintf(stderr, "gdb server listening on 127.0.0.1:%u\n", gdb.port());
    if (!gdb.accept_client(gdb_error)) {
      std::fprintf(stderr, "board-emulator: %s\n", gdb_error.c_str());
      // Stopping while no client has connected yet is a normal end with status 0; other failures
      // here give 4.
      return emu::Board::stop_requested() ? 0 : 4;
    }
    gdb.serve(board);
  }
  HaltMarks halt_marks(gdb, wires, board.context());
  if (gdb_port >= 0 && wires_opt.extra_lines) {
    board.attach_debugger(&halt_marks);
  }
  // A negative number of seconds means no time limit, in keeping with the "until Ctrl-C" text
  // above.
  const emu::Time duration =
      seconds < 0 ? emu::kNever
                  : static_cast<emu::Time>(seconds * static_cast<double>(emu::kQuantaPerSecond));
  board.run(duration);
  if (gdb_port >= 0) {
    gdb.ended(board);
  }
  bool wires_failed = false;
  if (!wires_opt.path.empty()) {
    // The recording is closed at the emulated time the run reached, which may be earlier than the
    // duration asked for. A failure here is shown on the wires line below and leaves the exit
    // status as it is.
    wires_failed = !wires.finish(board.context().now);
  }
  int output_error = console.output_error();
  errno = 0;
  // Bytes may still sit in stdio's buffer, so a full disk can show up only at this flush. An error
  // the console saw earlier is kept, and EIO stands in when errno gives no reason, so that a
  // failure never reads as 0.
  if (std::fflush(stdout) != 0 && output_error == 0) {
    output_error = errno != 0 ? errno : EIO;
  }
  if (board.bytes_sent() != 0 && !console.at_line_start() && isatty(STDOUT_FILENO) &&
      isatty(STDERR_FILENO)) {
    std::fputc('\n', stderr);  // the summary on a line of its own when both share a terminal
  }
  if (output_error != 0) {
    std::fprintf(stderr, "board-emulator: %s\n",
                 scenario::describe_output_error(output_error).c_str());
  }
  std::fputs(board.summary().c_str(), stderr);
  if (!wires_opt.path.empty()) {
    std::fprintf(stderr, "  wires: %s, %llu bytes, %s per unit%s\n", wires_opt.path.c_str(),
                 static_cast<unsigned long long>(wires.bytes_written()),
                 emu::Wires::resolution_name(wires_opt.resolution).c_str(),
                 wires_failed ? ", WRITE FAILED" : "");
  }
  // The console's count of reports is what the profile divides its totals by to get the figures
  // per report cycle.
  std::fputs(board.profile_report(console.reports()).c_str(), stderr);
  const int status = board.exit_status();
  // A status from the board takes precedence: an output error decides the exit status only when
  // the board itself ended with 0.
  if (status == 0 && output_error != 0) {
    return scenario::output_exit_status(output_error);
  }
  return status;
}
