// The board's wires as a logic analyser would record them: SCL, SDA and TX as a VCD file written
// while the run goes, in emulated time. The models tell it their edges (the I2C1 steps, the
// sensor's holds, the bit-banged pins, the USART1 frames); the file is streamed, so memory stays
// the same at any length.
//
// A model may describe a step once it is over, with edges back to the time it began: it claims
// that time first (claim()), and nothing at or after the oldest claim is written until the claim
// is given back. Edges wait in a bounded queue meanwhile; should it fill (a claim never given
// back), the oldest edges are written and a later edge before them is written at their time.
#ifndef EMULATOR_WIRES_H
#define EMULATOR_WIRES_H

#include <array>
#include <cstdint>
#include <cstdio>
#include <queue>
#include <string>
#include <vector>

#include "context.h"

namespace emu {

// The lines the file carries: the three a decoder reads, then the picture's extra lines.
enum class Wire : uint8_t { scl, sda, tx };
// Who drives a bus line: the lines are wired-AND, each party pulls low or lets go.
enum class Driver : uint8_t { peripheral, gpio, sensor };
// Time marks on lines of their own: an injected fault striking, a push-pull pin driving high
// against a device pulling the same line low, a debugger halting the core (emulated time stands
// still while it is halted, so each halt is a pulse one unit wide).
enum class Marker : uint8_t { fault, contention, halt };
// Models that describe steps after the fact, each with one claim.
enum class Claimant : uint8_t { i2c_step, i2c_scl_hold, i2c_sda_hold, usart };

struct WiresOptions {
  std::string path;
  Time resolution = kQuantaPerUs;  // one VCD time unit
  Time from = 0, to = kNever;      // the window written
  bool extra_lines = false;        // who pulls each bus line low, and the markers
  std::string comment;             // which pins carry the lines
};

class Wires {
 public:
  // Opens the file; false with the reason in `error`.
  bool open(const WiresOptions &options, std::string &error);
  ~Wires();
  Wires() = default;
  Wires(const Wires &) = delete;
  Wires &operator=(const Wires &) = delete;

  // `who` pulls `wire` low (level false) or lets go (true) from `at` on.
  void drive(Wire wire, Driver who, bool level, Time at);
  void mark(Marker marker, Time at);
  void claim(Claimant who, Time since);
  void release(Claimant who) { claim(who, kNever); }
  // Emulated time has reached `now`: what no claim holds back can be written.
  void advance(Time now);
  // The end of the run: everything left is written, the file closed. False if a write failed.
  bool finish(Time now);
  uint64_t bytes_written() const { return bytes_; }
  bool failed() const { return failed_; }

  // "1us", "100ns", "10us": one VCD time unit, in quanta; 0 for a text that names none.
  static Time parse_resolution(const std::string &text);
  static std::string resolution_name(Time resolution);

 private:
  struct Edge {
    Time at;
    uint64_t seq;
    uint8_t line;  // a driver slot (kSlots) or a marker line
    bool level;
    bool operator>(const Edge &o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };
  static constexpr unsigned kDrivers = 3;
  static constexpr unsigned kBusSlots = 2 * kDrivers;  // SCL and SDA, each by every driver
  static constexpr uint8_t kTxSlot = kBusSlots;
  static constexpr uint8_t kFaultSlot = kTxSlot + 1, kContentionSlot = kTxSlot + 2;
  static constexpr uint8_t kHaltSlot = kTxSlot + 3;
  static constexpr unsigned kSlots = kHaltSlot + 1;
  static constexpr std::size_t kQueueLimit = std::size_t{1} << 16;
  // The VCD lines: the decoded three, then four "pulled low by" lines and the three markers.
  enum Line : uint8_t {
    kScl,
    kSda,
    kTx,
    kSclMaster,
    kSclSensor,
    kSdaMaster,
    kSdaSensor,
    kFault,
    kContention,
    kHalt,
    kLines
  };

  void push(uint8_t slot, bool level, Time at);
  void flush(Time upto);
  void apply(const Edge &e);
  void set_line(Line line, bool level, Time at);
  void write_header();
  void write_time(Time at);
  void put(const char *text, std::size_t n);

  std::FILE *out_ = nullptr;
  WiresOptions opt_;
  std::priority_queue<Edge, std::vector<Edge>, std::greater<>> queue_;
  uint64_t seq_ = 0;
  std::array<Time, 4> claims_{kNever, kNever, kNever, kNever};
  std::array<bool, kSlots> slot_{};     // each driver's level, each marker's state
  std::array<bool, kLines> line_{};     // the levels written
  std::array<bool, kLines> pending_{};  // levels set at the time being gathered
  std::array<bool, kLines> touched_{};  // lines set at that time
  std::array<bool, kLines> away_{};     // lines that left their written level at that time
  std::array<Time, kLines> away_at_{};  // when they left it
  Time gathering_ = kNever;             // the time unit being gathered (not yet written)
  Time written_ = 0;                    // the latest edge time handed on (queue order)
  Time last_stamp_ = 0;                 // the latest time stamp in the file, in units
  bool header_done_ = false;
  bool failed_ = false;
  uint64_t bytes_ = 0;
  std::vector<char> buffer_;
};

}  // namespace emu

#endif  // EMULATOR_WIRES_H
