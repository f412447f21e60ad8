// A GDB remote serial protocol server for the emulated board: `board-emulator IMAGE --gdb PORT`
// waits on 127.0.0.1:PORT for gdb (gdb-multiarch with `target remote :PORT`), then serves it
// whenever the board halts the core (board_debug.cpp): registers (r0-r12, sp, lr, pc, xpsr, the
// FPU's d0-d15 that gdb shows as s0-s31 too, fpscr, msp, psp, primask, basepri, faultmask,
// control), memory (peripheral registers through their models, with their side effects),
// software breakpoints, single steps, continue, Ctrl-C, kill and detach.
#ifndef EMULATOR_GDB_SERVER_H
#define EMULATOR_GDB_SERVER_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "board.h"

namespace emu {
namespace gdb {

// The packet layer: `$payload#xx`, xx the payload's byte sum modulo 256 in two hex digits;
// binary data escapes '#', '$', '}' and '*' as '}' followed by the byte XOR 0x20.
uint8_t checksum(std::string_view payload);
std::string frame(std::string_view payload);
std::string escape(std::string_view data);
// False on a '}' with nothing after it.
bool unescape(std::string_view data, std::string &out);
std::string hex(const uint8_t *bytes, size_t n);
// Exactly the hex digits of `text` (none other, at least one, at most 16) into `value`.
bool parse_hex(std::string_view text, uint64_t &value);
// Pairs of hex digits into bytes; false on an odd length or a non-hex digit.
bool parse_hex_bytes(std::string_view text, std::string &out);

// Cuts the byte stream from gdb into packets, acknowledgements and interrupts.
class PacketReader {
 public:
  enum class Event : uint8_t { none, packet, bad_packet, interrupt, ack, nak };
  static constexpr size_t kMaxPacket = 16384;  // as qSupported announces (PacketSize)

  Event feed(char c);
  // The payload of the last complete packet, as sent (still escaped where it carries binary).
  const std::string &packet() const { return packet_; }

 private:
  enum class State : uint8_t { idle, payload, check_high, check_low };
  State state_ = State::idle;
  std::string body_, packet_;
  uint8_t sum_ = 0, expected_ = 0;
  bool overflow_ = false;
};

}  // namespace gdb

class GdbServer final : public Debugger {
 public:
  GdbServer() = default;
  ~GdbServer() override;
  GdbServer(const GdbServer &) = delete;
  GdbServer &operator=(const GdbServer &) = delete;

  // Listens on 127.0.0.1:port (0: any free port); false with the reason in `error`.
  bool listen(uint16_t port, std::string &error);
  uint16_t port() const { return port_; }
  // Waits for gdb; false if the emulator was told to stop meanwhile or accept failed.
  bool accept_client(std::string &error);

  // Writes to gdb give up after this long without the whole message taken (a client that
  // stops reading is dropped, so it cannot hold the run or its signals).
  void set_write_deadline_ms(int ms) { write_deadline_ms_ = ms; }
  // False once the client is gone (closed, dropped or hung up).
  bool connected() const { return fd_ >= 0; }

  // Attaches to the board's core as its debugger; the board's summary answers `monitor`.
  void serve(Board &board);
  Resume halted(DebugPort &port, HaltReason why) override;
  bool interrupt_requested() override;
  // The run is over: tells a gdb that waits for the target how it ended, and hangs up. After a
  // fault gdb first gets the core halted where the fault left it (with the fault's signal).
  void ended(Board &board);

  // One request's reply (empty: not supported); sets `resume` when the request lets the core go.
  // Public for the tests of the command layer.
  std::string respond(Board &board, const std::string &packet, bool &resumes, Resume &resume);
  static std::string target_xml();

 private:
  void send_packet(std::string_view payload);
  // Sends all of `bytes` within the write deadline, or drops the client.
  void send_raw(const std::string &bytes);
  // Serves requests while the core is halted.
  Resume serve_halted(Board &board);
  // Reads what gdb sent into the reader; false when the connection is gone.
  bool receive(int timeout_ms);
  std::string read_registers(Board &board);
  static std::string monitor(Board &board, const std::string &command);
  std::string stop_reply() const;
  void hang_up();
  // Hangs up on a client that misbehaves, saying why on stderr.
  void drop(const char *why);

  int listen_fd_ = -1, fd_ = -1;
  uint16_t port_ = 0;
  gdb::PacketReader reader_;
  // What gdb sent and the server has not served yet, in order: requests, and Ctrl-C that came
  // behind a request (after a continue it stops that run; before one it is dropped).
  struct Pending {
    bool interrupt;
    std::string packet;
  };
  std::deque<Pending> pending_;
  size_t pending_bytes_ = 0;
  // Requests queued while the core runs are bounded: a client that floods them is dropped.
  static constexpr size_t kMaxPendingBytes = 1U << 20;
  int write_deadline_ms_ = 2000;
  bool core_halted_ = false;  // a Ctrl-C that comes now, with no request ahead, is dropped
  bool dropped_ = false;      // said so on stderr already
  bool no_ack_ = false;
  bool waiting_for_stop_ = false;  // gdb resumed the core and waits for a stop reply
  bool interrupt_ = false;
  HaltReason last_ = HaltReason::attach;
  unsigned fault_signal_ = 0;
  std::string last_sent_;
  Board *board_ = nullptr;
};

}  // namespace emu

#endif  // EMULATOR_GDB_SERVER_H
