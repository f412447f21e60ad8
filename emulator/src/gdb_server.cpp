// The GDB remote serial protocol over one TCP connection: the packet layer, the requests gdb
// sends a bare-metal target, and the target description that makes gdb-multiarch treat the core
// as a Cortex-M4F.
#include "gdb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace emu {
namespace gdb {

namespace {

// Takes both cases, though replies are written in lower case. The -1 for any other character is
// what the parsers below test for.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

// The sum of the bytes modulo 256. The cast matters where char is signed: a byte of 0x80 or more
// would otherwise be added as a negative number. "OK" gives 0x4F + 0x4B = 0x9A.
uint8_t checksum(std::string_view payload) {
  unsigned sum = 0;
  for (const char c : payload) {
    sum += static_cast<uint8_t>(c);
  }
  return static_cast<uint8_t>(sum & 0xFFU);
}

// "OK" becomes "$OK#9a" and an empty payload "$#00"; the four extra bytes reserved are '$', '#'
// and the two digits. The payload goes in as it stands, so binary data must pass through escape
// first, and the checksum then covers the escaped form.
std::string frame(std::string_view payload) {
  const uint8_t sum = checksum(payload);
  std::string out;
  out.reserve(payload.size() + 4);
  out.push_back('$');
  out.append(payload);
  out.push_back('#');
  out.push_back(kHexDigits[sum >> 4]);
  out.push_back(kHexDigits[sum & 0xFU]);
  return out;
}

std::string escape(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (const char c : data) {
    // '#' and '$' would be taken for packet borders, '}' for an escape, and '*' for the run-length
    // mark that replies may use. '#' (0x23) goes out as '}' followed by 0x03.
    if (c == '#' || c == '$' || c == '}' || c == '*') {
      out.push_back('}');
      out.push_back(static_cast<char>(static_cast<uint8_t>(c) ^ 0x20U));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool unescape(std::string_view data, std::string &out) {
  out.clear();
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] != '}') {
      out.push_back(data[i]);
      continue;
    }
    // Steps on to the escaped byte. A '}' at the very end has none, so the data is cut short and
    // refused.
    if (++i == data.size()) {
      return false;
    }
    out.push_back(static_cast<char>(static_cast<uint8_t>(data[i]) ^ 0x20U));
  }
  return true;
}

std::string hex(const uint8_t *bytes, size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHexDigits[bytes[i] >> 4]);
    out.push_back(kHexDigits[bytes[i] & 0xFU]);
  }
  return out;
}

// Reads a number with its highest digit first, unlike parse_hex_bytes, which keeps the byte order
// of the text. Sixteen digits fill 64 bits, so the shift never pushes a digit out. On a bad digit
// `value` is left partly built: use it only after true.
bool parse_hex(std::string_view text, uint64_t &value) {
  if (text.empty() || text.size() > 16) {
    return false;
  }
  value = 0;
  for (const char c : text) {
    const int d = hex_digit(c);
    if (d < 0) {
      return false;
    }
    value = (value << 4) | static_cast<uint64_t>(d);
  }
  return true;
}

bool parse_hex_bytes(std::string_view text, std::string &out) {
  out.clear();
  if (text.size() % 2 != 0) {
    return false;
  }
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      return false;
    }
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return true;
}

// Takes the stream one character at a time and keeps its state between calls, so a packet may
// arrive in pieces or several in one read. The sum runs over the raw characters, escapes included,
// as the sender computed it; unescaping is left to the request that needs it.
PacketReader::Event PacketReader::feed(char c) {
  switch (state_) {
    case State::idle:
      if (c == '$') {
        state_ = State::payload;
        body_.clear();
        sum_ = 0;
        overflow_ = false;
        return Event::none;
      }
      // Counts as Ctrl-C only between packets. Within a payload the same byte is data, for
      // instance in a binary memory write.
      if (c == '\x03') {
        return Event::interrupt;
      }
      if (c == '+') {
        return Event::ack;
      }
      if (c == '-') {
        return Event::nak;
      }
      return Event::none;  // noise between packets
    case State::payload:
      if (c == '#') {
        state_ = State::check_high;
        return Event::none;
      }
      if (c == '$') {
        // A packet that never ended: this one starts afresh.
        body_.clear();
        sum_ = 0;
        overflow_ = false;
        return Event::bad_packet;
      }
      sum_ = static_cast<uint8_t>(sum_ + static_cast<uint8_t>(c));
      // Past the limit characters are counted in the sum but not stored, so memory stays bounded
      // while the reader still finds the closing '#'. The packet is then refused at its last
      // checksum digit.
      if (body_.size() < kMaxPacket) {
        body_.push_back(c);
      } else {
        overflow_ = true;
      }
      return Event::none;
    case State::check_high: {
      const int d = hex_digit(c);
      if (d < 0) {
        state_ = State::idle;
        return Event::bad_packet;
      }
      // The first digit is the upper half: for "9a" this holds 0x90, and the second digit
      // completes it to 0x9A.
      expected_ = static_cast<uint8_t>(d << 4);
      state_ = State::check_low;
      return Event::none;
    }
    case State::check_low: {
      state_ = State::idle;
      const int d = hex_digit(c);
      if (d < 0 || overflow_ || static_cast<uint8_t>(expected_ | d) != sum_) {
        return Event::bad_packet;
      }
      // Copied only after the checksum matched, so a damaged packet leaves the last good one in
      // place.
      packet_ = body_;
      return Event::packet;
    }
  }
  return Event::none;
}

}  // namespace gdb

namespace {

// The register file as gdb numbers it in the target description below.
struct RegisterRow {
  const char *name;
  int lo, hi;  // Unicorn registers; hi for the upper half of a double register, else -1
  // Goes into the target description as the type gdb shows the register with.
  const char *type;
  const char *group;
};

constexpr size_t kFirstDouble = 17;
// The index of a row is the register number in `p` and `P` requests and its place in the `g` and
// `G` data. A row moved here therefore needs the ranges in kFeatures moved too. The 40 rows are r0
// to xpsr (17), d0 to d15 (16) and seven others.
constexpr std::array<RegisterRow, 40> kRegisters = [] {
  std::array<RegisterRow, 40> r{};
  const char *core[16] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                          "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
  for (int i = 0; i < 13; ++i) {
    r[static_cast<size_t>(i)] = {core[i], UC_ARM_REG_R0 + i, -1, "uint32", "general"};
  }
  r[13] = {core[13], UC_ARM_REG_SP, -1, "data_ptr", "general"};
  r[14] = {core[14], UC_ARM_REG_LR, -1, "uint32", "general"};
  r[15] = {core[15], UC_ARM_REG_PC, -1, "code_ptr", "general"};
  r[16] = {"xpsr", UC_ARM_REG_XPSR, -1, "uint32", "general"};
  const char *doubles[16] = {"d0", "d1", "d2",  "d3",  "d4",  "d5",  "d6",  "d7",
                             "d8", "d9", "d10", "d11", "d12", "d13", "d14", "d15"};
  // A double register is a pair of single ones, the lower half first: d3 is s6 and s7. This counts
  // on Unicorn numbering its S registers without gaps.
  for (int i = 0; i < 16; ++i) {
    r[kFirstDouble + static_cast<size_t>(i)] = {doubles[i], UC_ARM_REG_S0 + 2 * i,
                                                UC_ARM_REG_S0 + 2 * i + 1, "ieee_double", "float"};
  }
  r[33] = {"fpscr", UC_ARM_REG_FPSCR, -1, "int", "float"};
  r[34] = {"msp", UC_ARM_REG_MSP, -1, "data_ptr", "system"};
  r[35] = {"psp", UC_ARM_REG_PSP, -1, "data_ptr", "system"};
  r[36] = {"primask", UC_ARM_REG_PRIMASK, -1, "uint32", "system"};
  r[37] = {"basepri", UC_ARM_REG_BASEPRI, -1, "uint32", "system"};
  r[38] = {"faultmask", UC_ARM_REG_FAULTMASK, -1, "uint32", "system"};
  r[39] = {"control", UC_ARM_REG_CONTROL, -1, "uint32", "system"};
  return r;
}();

// Features and the registers each holds, in register order.
struct FeatureRow {
  const char *name;
  // `end` is one past the last register of the feature.
  size_t first, end;
};
// The ranges must join without gap or overlap up to the size of kRegisters. A row outside them
// would be missing from the description but still take up bytes in the `g` reply, and gdb would
// misread what follows it.
constexpr FeatureRow kFeatures[] = {
    {"org.gnu.gdb.arm.m-profile", 0, 17},
    {"org.gnu.gdb.arm.vfp", 17, 34},
    {"org.gnu.gdb.arm.m-system", 34, 36},
    {"board-emulator.arm.m-masks", 36, 40},
};

unsigned register_bytes(const RegisterRow &r) {
  return r.hi >= 0 ? 8 : 4;
}

// Appends the register in target byte order, lowest byte first, as gdb expects: 0x08000100 becomes
// "00010008". A double puts its lower word first.
void put_register(std::string &out, DebugPort &port, const RegisterRow &r) {
  uint8_t bytes[8];
  const uint32_t lo = port.reg(r.lo);
  for (unsigned i = 0; i < 4; ++i) {
    bytes[i] = static_cast<uint8_t>(lo >> (8U * i));
  }
  if (r.hi >= 0) {
    const uint32_t hi = port.reg(r.hi);
    for (unsigned i = 0; i < 4; ++i) {
      bytes[4 + i] = static_cast<uint8_t>(hi >> (8U * i));
    }
  }
  out += gdb::hex(bytes, register_bytes(r));
}

// The reverse of put_register, on bytes already decoded from hex. `bytes` must hold
// register_bytes(r) bytes; the callers check this, as the indexing here does not.
void set_register(DebugPort &port, const RegisterRow &r, const std::string &bytes) {
  auto word = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) {
      v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])) << (8U * i);
    }
    return v;
  };
  port.set_reg(r.lo, word(0));
  if (r.hi >= 0) {
    port.set_reg(r.hi, word(4));
  }
}

// "addr,length" (and what follows, into `rest`).
bool parse_range(std::string_view text, uint32_t &address, size_t &length,
                 std::string_view *rest = nullptr) {
  // With `rest` given, a ':' after the length is required: "20000000,4:01020304" gives address
  // 0x20000000, length 4 and rest "01020304". `rest` is a view into `text` and lives no longer
  // than it.
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos) {
    return false;
  }
  size_t end = text.size();
  if (rest != nullptr) {
    end = text.find(':', comma);
    if (end == std::string_view::npos) {
      return false;
    }
    *rest = text.substr(end + 1);
  }
  uint64_t a = 0, n = 0;
  if (!gdb::parse_hex(text.substr(0, comma), a) ||
      !gdb::parse_hex(text.substr(comma + 1, end - comma - 1), n) || a > 0xFFFFFFFFULL ||
      n > gdb::PacketReader::kMaxPacket) {
    return false;
  }
  address = static_cast<uint32_t>(a);
  length = static_cast<size_t>(n);
  return true;
}

// The signal a halt or a fault shows in gdb.
unsigned signal_of(HaltReason why) {
  // Serves halts without a fault: Ctrl-C shows as SIGINT, other reasons such as a finished step as
  // SIGTRAP. For a fault, stop_reply uses the signal that ended() stored.
  constexpr unsigned kSigInt = 2, kSigTrap = 5;
  return why == HaltReason::interrupt ? kSigInt : kSigTrap;
}

unsigned signal_of(FaultKind kind) {
  constexpr unsigned kSigIll = 4, kSigAbrt = 6, kSigSegv = 11;
  // Bad addresses show as SIGSEGV and instructions the core could not execute as SIGILL. The rest,
  // such as a hang or a wrong clock setting, has no close match and shows as SIGABRT.
  switch (kind) {
    case FaultKind::unmapped_access:
    case FaultKind::unmodelled_register:
    case FaultKind::flash_write:
    case FaultKind::invalid_jump:
      return kSigSegv;
    case FaultKind::fpu_disabled:
    case FaultKind::cpu_exception:
      return kSigIll;
    default:
      return kSigAbrt;
  }
}

std::string two_hex(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02x", v & 0xFFU);
  return buf;
}

}  // namespace

// Built afresh on each call from constant tables, so the text is the same each time. respond
// relies on that, as gdb fetches it in slices over several requests.
std::string GdbServer::target_xml() {
  std::string x =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
      "<target version=\"1.0\">\n<architecture>arm</architecture>\n";
  for (const FeatureRow &f : kFeatures) {
    x += "<feature name=\"";
    x += f.name;
    x += "\">\n";
    for (size_t i = f.first; i < f.end; ++i) {
      const RegisterRow &r = kRegisters[i];
      x += "<reg name=\"" + std::string(r.name) + "\" bitsize=\"" +
           std::to_string(8 * register_bytes(r)) + "\" regnum=\"" + std::to_string(i) +
           "\" type=\"" + r.type + "\" group=\"" + r.group + "\"/>\n";
    }
    x += "</feature>\n";
  }
  x += "</target>\n";
  return x;
}

GdbServer::~GdbServer() {
  hang_up();
  if (listen_fd_ >= 0) {
    close(listen_fd_);
  }
}

// Port 0 lets the system choose a free port, which is read back into port_ at the end. After a
// failure the socket may stay open in listen_fd_ until the destructor closes it.
bool GdbServer::listen(uint16_t port, std::string &error) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    error = std::string("gdb server: socket: ") + std::strerror(errno);
    return false;
  }
  const int one = 1;
  // Lets a new run bind the port while connections of the previous run are still in TIME_WAIT.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // Loopback only: a debugger on another machine cannot connect directly.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 1) != 0) {
    error = "gdb server: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
            std::strerror(errno);
    return false;
  }
  socklen_t len = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
  port_ = ntohs(a.sin_port);
  return true;
}

// Waits in slices of 200 ms, so a stop request is noticed even if no debugger ever connects. A
// poll broken off by a signal goes round the loop again and sees the request there.
bool GdbServer::accept_client(std::string &error) {
  while (!Board::stop_requested()) {
    pollfd p{listen_fd_, POLLIN, 0};
    const int r = poll(&p, 1, 200);
    if (r < 0 && errno != EINTR) {
      error = std::string("gdb server: poll: ") + std::strerror(errno);
      return false;
    }
    if (r <= 0) {
      continue;
    }
    fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd_ < 0) {
      error = std::string("gdb server: accept: ") + std::strerror(errno);
      return false;
    }
    const int one = 1;
    // Requests and replies are small and alternate; without this, a reply could be held back to be
    // joined with later data.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    close(listen_fd_);  // one debugger per run
    listen_fd_ = -1;
    return true;
  }
  error = "stopped while waiting for gdb";
  return false;
}

// Can be called at any time and more than once. fd_ at -1 is the sign for "no client" that the
// send and receive loops test, and the queue is emptied so that no request of a gone client is
// served.
void GdbServer::hang_up() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  pending_.clear();
  pending_bytes_ = 0;
}

// Ends the connection from this side and says why. dropped_ keeps serve_halted from also reporting
// that gdb closed it; when the client is gone already, nothing is printed.
void GdbServer::drop(const char *why) {
  if (fd_ < 0) {
    return;
  }
  std::fprintf(stderr, "board-emulator: %s; the gdb connection is dropped\n", why);
  dropped_ = true;
  hang_up();
}

// Sends everything or ends the connection; callers see the failure as fd_ < 0. The deadline covers
// the whole call, so a client that reads a few bytes now and then cannot stretch it.
void GdbServer::send_raw(const std::string &bytes) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(write_deadline_ms_);
  size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error code where SIGPIPE would end the process.
    // MSG_DONTWAIT keeps a full window from blocking past the deadline.
    const ssize_t n =
        send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      hang_up();
      return;
    }
    // The client's window is full. Wait in short slices, so a signal is seen at once.
    if (Board::stop_requested()) {
      drop("gdb is not reading and the run was told to stop");
      return;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      char why[96];
      std::snprintf(why, sizeof why, "gdb did not read its replies for %d ms", write_deadline_ms_);
      drop(why);
      return;
    }
    pollfd p{fd_, POLLOUT, 0};
    poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
  }
}

void GdbServer::send_packet(std::string_view payload) {
  // The frame is kept because gdb may answer '-', upon which receive sends the same bytes again.
  last_sent_ = gdb::frame(payload);
  send_raw(last_sent_);
}

// Reads what has arrived and sorts it into pending_ and interrupt_; it runs no request itself.
// False means the connection can no longer be used. A timeout, an interrupted call or half a
// packet all give true, so the caller must look at pending_ to know whether there is work.
bool GdbServer::receive(int timeout_ms) {
  if (fd_ < 0) {
    return false;
  }
  pollfd p{fd_, POLLIN, 0};
  const int r = poll(&p, 1, timeout_ms);
  if (r <= 0) {
    return r == 0 || errno == EINTR;
  }
  char buf[4096];
  const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
    return true;
  }
  if (n <= 0) {
    hang_up();
    return false;
  }
  // The test of fd_ is repeated because an acknowledgement sent in the loop can fail and hang up;
  // the rest of the buffer is then ignored.
  for (ssize_t i = 0; i < n && fd_ >= 0; ++i) {
    switch (reader_.feed(buf[i])) {
      case gdb::PacketReader::Event::packet:
        if (!no_ack_) {
          send_raw("+");
        }
        // One byte is added per packet so that empty packets count towards the limit too.
        // serve_halted takes off the same amount when it removes the packet.
        pending_bytes_ += reader_.packet().size() + 1;
        if (pending_bytes_ > kMaxPendingBytes) {
          drop("gdb sent over 1 MiB of requests without waiting for their replies");
          return false;
        }
        pending_.push_back({false, reader_.packet()});
        break;
      case gdb::PacketReader::Event::bad_packet:
        if (!no_ack_) {
          send_raw("-");  // asks for it again
        }
        break;
      case gdb::PacketReader::Event::nak:
        send_raw(last_sent_);
        break;
      case gdb::PacketReader::Event::interrupt:
        // A Ctrl-C for a halted core is dropped: kept, it would stop the next run at once. One
        // behind a request waits its turn, for it may follow a continue.
        if (!core_halted_) {
          interrupt_ = true;
        } else if (!pending_.empty()) {
          pending_.push_back({true, {}});
        }
        break;
      case gdb::PacketReader::Event::ack:
      case gdb::PacketReader::Event::none:
        break;
    }
  }
  return fd_ >= 0;
}

// Looks at the socket without waiting, for use while the core runs. The answer is given once: the
// flag is cleared on the way out. Ordinary requests that arrive meanwhile stay queued until the
// next halt.
bool GdbServer::interrupt_requested() {
  if (!receive(0)) {
    return true;  // gdb went away: halt, and halted() ends the run
  }
  // A Ctrl-C that came right behind the continue.
  while (!pending_.empty() && pending_.front().interrupt) {
    pending_.pop_front();
    interrupt_ = true;
  }
  const bool now = interrupt_;
  interrupt_ = false;
  return now;
}

// A breakpoint or step gives "T05thread:1;", Ctrl-C "T02thread:1;", and a fault with SIGSEGV
// "T0bthread:1;".
std::string GdbServer::stop_reply() const {
  return "T" + two_hex(last_ == HaltReason::fault ? fault_signal_ : signal_of(last_)) + "thread:1;";
}

// Keeps a pointer to the board, which must outlive its use here. Until this is called halted() has
// no board and answers with kill.
void GdbServer::serve(Board &board) {
  board_ = &board;
  board.attach_debugger(this);
}

// Brackets the halt with core_halted_, which tells receive how to treat a Ctrl-C. interrupt_ is
// cleared on both sides, so that a request already met by this halt does not stop the next run at
// once.
Resume GdbServer::halted(DebugPort & /*port*/, HaltReason why) {
  if (board_ == nullptr) {
    return Resume::kill;
  }
  Board &board = *board_;
  last_ = why;
  interrupt_ = false;
  core_halted_ = true;
  const Resume r = serve_halted(board);
  core_halted_ = false;
  interrupt_ = false;
  return r;
}

Resume GdbServer::serve_halted(Board &board) {
  // A stop reply is the answer to an earlier continue or step. At the first halt gdb has asked for
  // nothing yet, so nothing is sent; it learns the state with '?'.
  if (waiting_for_stop_) {
    send_packet(stop_reply());
    waiting_for_stop_ = false;
  }
  for (;;) {
    while (pending_.empty()) {
      if (Board::stop_requested()) {
        return Resume::kill;
      }
      if (!receive(200)) {
        if (!dropped_) {
          std::fprintf(stderr, "board-emulator: gdb closed the connection; the run ends\n");
        }
        return Resume::kill;
      }
    }
    // A copy, since pop_front destroys the element and hang_up clears the whole queue.
    const Pending next = pending_.front();
    pending_.pop_front();
    if (next.interrupt) {
      continue;  // the core is halted already
    }
    const std::string &packet = next.packet;
    pending_bytes_ -= std::min(pending_bytes_, packet.size() + 1);
    bool resumes = false;
    Resume resume = Resume::go;
    const std::string reply = respond(board, packet, resumes, resume);
    // Three ways out of the halt. Detach sends its reply before the socket is closed. Kill replies
    // to vKill but not to `k`, which expects no answer. Continue and step send nothing now: their
    // answer is the stop reply at the next halt, or the closing packet from ended().
    if (resumes) {
      if (resume == Resume::detach) {
        send_packet(reply);
        std::fprintf(stderr, "board-emulator: gdb detached; the run goes on\n");
        hang_up();
      } else if (resume == Resume::kill) {
        if (!reply.empty()) {
          send_packet(reply);
        }
        std::fprintf(stderr, "board-emulator: killed from gdb\n");
        hang_up();
      } else {
        waiting_for_stop_ = true;
      }
      return resume;
    }
    send_packet(reply);
    if (fd_ < 0) {
      return Resume::kill;  // dropped while replying: the run ends as on a closed connection
    }
  }
}

// Tells gdb how the run finished, provided it is waiting for the answer to a continue or step. A
// fault gives a message and one more halt for inspection; otherwise the exit status goes out as
// "W" and two digits, "W00" for 0. After a kill or detach the client is gone and nothing happens.
void GdbServer::ended(Board &board) {
  if (fd_ < 0) {
    return;
  }
  if (waiting_for_stop_) {
    const Fault *f = board.stop_fault();
    if (f != nullptr && !Board::stop_requested()) {
      // The core stays as the fault left it, for gdb to look at; running on ends the run.
      const std::string text = "board-emulator: " + f->what + " at " + board.where(f->pc) + "\n";
      send_packet("O" + gdb::hex(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
      // Must be set before halted(), whose stop reply reads it.
      fault_signal_ = signal_of(f->kind);
      board_ = &board;
      const Resume r = halted(board.debug_port(), HaltReason::fault);
      // Running on is not possible after the fault, so the continue or step is answered with "X",
      // ended by that signal. After kill or detach nothing more is owed.
      if (r == Resume::go || r == Resume::step) {
        send_packet("X" + two_hex(fault_signal_));
      }
    } else {
      send_packet("W" + two_hex(static_cast<unsigned>(board.exit_status())));
    }
  }
  hang_up();
}

// `monitor ...` in gdb: what the board knows and gdb does not.
std::string GdbServer::monitor(Board &board, const std::string &command) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "emulated time %.6f ms, %llu instructions, %llu exceptions\n",
                to_ms(board.context().now),
                static_cast<unsigned long long>(board.stats().instructions),
                static_cast<unsigned long long>(board.stats().exceptions));
  if (command == "time") {
    return buf;
  }
  if (command == "summary") {
    // The summary's first line holds end-of-run figures; the time line stands in for it.
    const std::string s = board.summary();
    // If the summary has no line break, find returns npos, and npos + 1 wraps to 0, so the whole
    // text is kept.
    return buf + s.substr(s.find('\n') + 1);
  }
  return "monitor commands: time (emulated time so far), summary (the run's summary so far)\n";
}

// The reply holds each register in table order without separators: 24 of 4 bytes and 16 of 8, that
// is 224 bytes or 448 digits.
std::string GdbServer::read_registers(Board &board) {
  std::string out;
  for (const RegisterRow &r : kRegisters) {
    put_register(out, board.debug_port(), r);
  }
  return out;
}

// Carries out one request and returns the bare payload; framing and sending are up to
// serve_halted. An empty payload tells gdb that the request is not supported. When `resumes` comes
// back true, `resume` says how to leave the halt.
std::string GdbServer::respond(Board &board, const std::string &packet, bool &resumes,
                               Resume &resume) {
  // E01 answers a request that cannot be parsed or carried out, E14 memory that cannot be read or
  // written.
  static const std::string kError = "E01", kFault = "E14", kOk = "OK";
  resumes = false;
  // Must come before substr(1), which throws on an empty view.
  if (packet.empty()) {
    return "";
  }
  const std::string_view p = packet;
  const std::string_view args = p.substr(1);
  switch (p[0]) {
    case '?':
      return stop_reply();
    case 'H':
    case 'T':
      return kOk;  // one thread
    case 'g':
      return read_registers(board);
    case 'G': {
      std::string bytes;
      size_t size = 0;
      for (const RegisterRow &r : kRegisters) {
        size += register_bytes(r);
      }
      // The size is checked as a whole before the first write, so a malformed packet changes no
      // register.
      if (!gdb::parse_hex_bytes(args, bytes) || bytes.size() != size) {
        return kError;
      }
      size_t at = 0;
      for (const RegisterRow &r : kRegisters) {
        set_register(board.debug_port(), r, bytes.substr(at, register_bytes(r)));
        at += register_bytes(r);
      }
      return kOk;
    }
    case 'p':
    case 'P': {
      const size_t eq = args.find('=');
      uint64_t n = 0;
      // The number is hexadecimal: "pd" reads register 13, sp, and "p11" reads register 17, d0. A
      // `P` without '=' gets through here if its digits are valid, and is refused below where eq
      // is tested.
      if (!gdb::parse_hex(p[0] == 'p' ? args : args.substr(0, eq), n)) {
        return kError;
      }
      if (n >= kRegisters.size()) {
        return p[0] == 'p' ? "" : kError;  // unknown: gdb then treats it as unavailable
      }
      const RegisterRow &r = kRegisters[n];
      if (p[0] == 'p') {
        std::string out;
        put_register(out, board.debug_port(), r);
        return out;
      }
      std::string bytes;
      if (eq == std::string_view::npos || !gdb::parse_hex_bytes(args.substr(eq + 1), bytes) ||
          bytes.size() != register_bytes(r)) {
        return kError;
      }
      set_register(board.debug_port(), r, bytes);
      return kOk;
    }
    case 'm': {
      uint32_t address = 0;
      size_t length = 0;
      if (!parse_range(args, address, length)) {
        return kError;
      }
      std::vector<uint8_t> bytes(length);
      const size_t n = board.debug_port().read(address, bytes.data(), length);
      // A read that stops early returns the bytes it got, and gdb sees the shorter reply. Only a
      // read that gets nothing at all is an error.
      return n == 0 && length > 0 ? kFault : gdb::hex(bytes.data(), n);
    }
    case 'M':
    case 'X': {
      uint32_t address = 0;
      size_t length = 0;
      std::string_view data;
      std::string bytes;
      // `M` carries its data as hex digits, `X` as escaped binary. The length is compared after
      // decoding, so it counts bytes of memory and not characters of the packet.
      if (!parse_range(args, address, length, &data) ||
          !(p[0] == 'M' ? gdb::parse_hex_bytes(data, bytes) : gdb::unescape(data, bytes)) ||
          bytes.size() != length) {
        return kError;
      }
      return board.debug_port().write(address, reinterpret_cast<const uint8_t *>(bytes.data()),
                                      length)
                 ? kOk
                 : kFault;
    }
    case 'Z':
    case 'z': {
      // Z0 (software) and Z1 (hardware) breakpoints are the same code hook here.
      uint32_t address = 0;
      size_t kind = 0;
      if (args.size() < 2 || (args[0] != '0' && args[0] != '1') || args[1] != ',') {
        return "";  // watchpoints are not offered
      }
      // The text is "0,address,kind". The kind is parsed for its form but plays no part in setting
      // the breakpoint.
      if (!parse_range(args.substr(2), address, kind)) {
        return kError;
      }
      return board.debug_port().breakpoint(address, p[0] == 'Z') ? kOk : kError;
    }
    case 'c':
    case 's':
    case 'C':
    case 'S': {
      // An optional resume address follows ("c addr", "C sig;addr").
      std::string_view at = args;
      // The signal number in front of ';' is ignored: the core has no signals to receive.
      if (p[0] == 'C' || p[0] == 'S') {
        const size_t semi = args.find(';');
        at = semi == std::string_view::npos ? std::string_view{} : args.substr(semi + 1);
      }
      if (!at.empty()) {
        uint64_t a = 0;
        if (!gdb::parse_hex(at, a) || a > 0xFFFFFFFFULL) {
          return kError;
        }
        board.debug_port().set_reg(UC_ARM_REG_PC, static_cast<uint32_t>(a));
      }
      resumes = true;
      resume = p[0] == 'c' || p[0] == 'C' ? Resume::go : Resume::step;
      return "";
    }
    case 'k':
      resumes = true;
      resume = Resume::kill;
      return "";
    case 'D':
      resumes = true;
      resume = Resume::detach;
      return kOk;
    case 'q':
      if (p.starts_with("qSupported")) {
        return "PacketSize=" + std::to_string(gdb::PacketReader::kMaxPacket) +
               ";qXfer:features:read+;QStartNoAckMode+;vContSupported+";
      }
      if (p.starts_with("qXfer:features:read:target.xml:")) {
        uint32_t offset = 0;
        size_t length = 0;
        if (!parse_range(p.substr(std::strlen("qXfer:features:read:target.xml:")), offset,
                         length)) {
          return kError;
        }
        const std::string xml = target_xml();
        if (offset >= xml.size()) {
          return "l";
        }
        const std::string part = xml.substr(offset, length);
        // "m" means more follows, "l" that this slice is the last. The end is judged by the length
        // before escaping, since gdb's offsets count unescaped characters.
        return (offset + part.size() >= xml.size() ? "l" : "m") + gdb::escape(part);
      }
      if (p.starts_with("qXfer:")) {
        return "E00";
      }
      if (p == "qAttached" || p.starts_with("qAttached:")) {
        return "0";  // the server started the process: quitting gdb kills it
      }
      if (p == "qC") {
        return "QC1";
      }
      if (p == "qfThreadInfo") {
        return "m1";
      }
      if (p == "qsThreadInfo") {
        return "l";
      }
      if (p.starts_with("qSymbol")) {
        return kOk;
      }
      if (p.starts_with("qRcmd,")) {
        std::string command;
        // The command arrives as hex digits and the answer goes back the same way, so line breaks
        // and special characters need no escaping.
        if (!gdb::parse_hex_bytes(p.substr(std::strlen("qRcmd,")), command)) {
          return kError;
        }
        const std::string text = monitor(board, command);
        return gdb::hex(reinterpret_cast<const uint8_t *>(text.data()), text.size());
      }
      return "";
    case 'Q':
      if (p == "QStartNoAckMode") {
        // receive has already acknowledged this very packet, so the '+' stops from the next one
        // on.
        no_ack_ = true;
        return kOk;
      }
      return "";
    case 'v':
      if (p == "vCont?") {
        // gdb uses vCont only if both `c` and `C` are offered, hence the forms with a signal,
        // though the signal is ignored.
        return "vCont;c;C;s;S";
      }
      if (p.starts_with("vCont;")) {
        // The first action names what our one thread does.
        const char action = p.size() > 6 ? p[6] : ' ';
        if (action != 'c' && action != 'C' && action != 's' && action != 'S') {
          return kError;
        }
        resumes = true;
        resume = action == 'c' || action == 'C' ? Resume::go : Resume::step;
        return "";
      }
      if (p.starts_with("vKill")) {
        resumes = true;
        resume = Resume::kill;
        return kOk;
      }
      return "";
    default:
      return "";
  }
}

}  // namespace emu
