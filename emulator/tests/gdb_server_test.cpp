// The gdb server without gdb: the packet layer (checksums, escaping, malformed packets), the
// replies to the requests gdb sends, halting on a probe image (breakpoints and steps leave
// emulated time as a run without them has it), and the server on a real loopback socket against
// clients that misbehave: one that stops reading, a Ctrl-C while halted, and seeded random
// streams (the seed is printed, GDB_FUZZ_SEED=N replays one).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "gdb_server.h"

namespace {

using emu::Board;
using emu::GdbServer;
using emu::HaltReason;
using emu::Resume;
using Event = emu::gdb::PacketReader::Event;

// ---------------------------------------------------------------------------------------------
// Framing and checksums

struct FrameCase {
  std::string payload;
  std::string framed;
};

TEST(GdbPacket, FramesWithTheByteSumModulo256) {
  const FrameCase cases[] = {
      {"", "$#00"},
      {"OK", "$OK#9a"},
      {"S05", "$S05#b8"},
      {"\xff\xff", "$\xff\xff#fe"},  // the sum wraps
  };
  for (const FrameCase &c : cases) {
    EXPECT_EQ(emu::gdb::frame(c.payload), c.framed) << "payload '" << c.payload << "'";
  }
}

TEST(GdbPacket, EscapesTheFourFramingBytesAndUnescapesEveryByte) {
  EXPECT_EQ(emu::gdb::escape("a#b$c}d*e"),
            "a}\x03"
            "b}\x04"
            "c}]d}\x0a"
            "e");
  std::string all;
  for (int i = 0; i < 256; ++i) {
    all.push_back(static_cast<char>(i));
  }
  std::string back;
  ASSERT_TRUE(emu::gdb::unescape(emu::gdb::escape(all), back));
  EXPECT_EQ(back, all);
  EXPECT_FALSE(emu::gdb::unescape("ab}", back)) << "an escape with nothing after it";
}

TEST(GdbPacket, ParsesHexStrictly) {
  uint64_t v = 0;
  EXPECT_TRUE(emu::gdb::parse_hex("08005bD0", v));
  EXPECT_EQ(v, 0x08005BD0U);
  for (const char *bad : {"", "g", "12 ", "-1", "11112222333344445"}) {
    EXPECT_FALSE(emu::gdb::parse_hex(bad, v)) << "'" << bad << "'";
  }
  std::string bytes;
  EXPECT_TRUE(emu::gdb::parse_hex_bytes("00ff7A", bytes));
  EXPECT_EQ(bytes, std::string("\x00\xff\x7a", 3));
  EXPECT_FALSE(emu::gdb::parse_hex_bytes("abc", bytes));
  EXPECT_FALSE(emu::gdb::parse_hex_bytes("zz", bytes));
}

// ---------------------------------------------------------------------------------------------
// Cutting the stream from gdb

struct StreamCase {
  const char *name;
  std::string bytes;
  std::vector<Event> events;
  std::string last_packet;
};

std::vector<Event> feed_all(emu::gdb::PacketReader &r, const std::string &bytes) {
  std::vector<Event> events;
  for (const char c : bytes) {
    const Event e = r.feed(c);
    if (e != Event::none) {
      events.push_back(e);
    }
  }
  return events;
}

TEST(GdbPacket, CutsTheStreamIntoPacketsAcksAndInterrupts) {
  const std::string big(emu::gdb::PacketReader::kMaxPacket + 1, 'a');
  const StreamCase cases[] = {
      {"a packet", "$OK#9a", {Event::packet}, "OK"},
      {"upper-case checksum digits", "$OK#9A", {Event::packet}, "OK"},
      {"noise before it", "xyz$OK#9a", {Event::packet}, "OK"},
      {"a wrong checksum", "$OK#9b", {Event::bad_packet}, ""},
      {"a checksum that is no hex", "$OK#9z", {Event::bad_packet}, ""},
      {"a first digit that is no hex", "$OK#g0", {Event::bad_packet}, ""},
      {"a packet cut short by the next", "$ab$OK#9a", {Event::bad_packet, Event::packet}, "OK"},
      {"acks, a nak and Ctrl-C", "+-\x03", {Event::ack, Event::nak, Event::interrupt}, ""},
      {"Ctrl-C between packets",
       "$g#67\x03$?#3f",
       {Event::packet, Event::interrupt, Event::packet},
       "?"},
      {"binary data with '}' escapes", emu::gdb::frame("X0,1:}]"), {Event::packet}, "X0,1:}]"},
      {"a packet longer than announced",
       "$" + big + "#" + emu::gdb::frame(big).substr(big.size() + 2),
       {Event::bad_packet},
       ""},
  };
  for (const StreamCase &c : cases) {
    emu::gdb::PacketReader r;
    EXPECT_EQ(feed_all(r, c.bytes), c.events) << c.name;
    if (!c.last_packet.empty()) {
      EXPECT_EQ(r.packet(), c.last_packet) << c.name;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Replies on a powered board (the core at its reset vector)

class GdbReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    emu::Options opt;
    opt.image = std::string(PROBE_DIR) + "/probe_systick.elf";
    board_ = std::make_unique<Board>(opt);
    std::string error;
    ASSERT_TRUE(board_->power_on(error)) << error;
  }
  std::string ask(const std::string &packet) {
    resumes_ = false;
    return server_.respond(*board_, packet, resumes_, resume_);
  }

  std::unique_ptr<Board> board_;
  GdbServer server_;
  bool resumes_ = false;
  Resume resume_ = Resume::go;
};

TEST_F(GdbReplies, TargetDescriptionComesInPiecesThatMakeTheWhole) {
  std::string xml;
  for (size_t offset = 0;;) {
    char request[80];
    std::snprintf(request, sizeof request, "qXfer:features:read:target.xml:%zx,40", offset);
    const std::string r = ask(request);
    ASSERT_FALSE(r.empty());
    std::string part;
    ASSERT_TRUE(emu::gdb::unescape(r.substr(1), part));
    xml += part;
    offset += part.size();
    if (r[0] == 'l') {
      break;
    }
    ASSERT_EQ(r[0], 'm');
    ASSERT_EQ(part.size(), 0x40U) << "a middle piece is as long as asked";
  }
  EXPECT_EQ(xml, GdbServer::target_xml());
  for (const char *needed : {"org.gnu.gdb.arm.m-profile", "org.gnu.gdb.arm.vfp", "\"xpsr\"",
                             "\"d15\"", "\"fpscr\"", "\"msp\"", "\"control\""}) {
    EXPECT_NE(xml.find(needed), std::string::npos) << needed;
  }
}

TEST_F(GdbReplies, RegistersReadWriteAndTheirLayout) {
  const std::string g = ask("g");
  EXPECT_EQ(g.size(), 2U * (17 * 4 + 16 * 8 + 4 + 6 * 4)) << "r0-pc, xpsr, d0-d15, fpscr, 6 system";
  EXPECT_EQ(ask("G" + g), "OK");
  EXPECT_EQ(ask("G" + g.substr(2)), "E01") << "one byte short";
  EXPECT_EQ(ask("P1=78563412"), "OK");
  EXPECT_EQ(ask("p1"), "78563412");
  EXPECT_EQ(board_->debug_port().reg(UC_ARM_REG_R1), 0x12345678U);
  // d0 holds s0 in its low word and s1 in its high word.
  EXPECT_EQ(ask("P11=0000c03f00001040"), "OK");
  EXPECT_EQ(board_->debug_port().reg(UC_ARM_REG_S0), 0x3FC00000U);  // 1.5f
  EXPECT_EQ(board_->debug_port().reg(UC_ARM_REG_S1), 0x40100000U);  // 2.25f
  const emu::Symbol *reset = emu::find_symbol(board_->image(), "Reset_Handler");
  ASSERT_NE(reset, nullptr);
  uint8_t pc[4];
  const uint32_t expected_pc = reset->address & ~1U;
  for (unsigned i = 0; i < 4; ++i) {
    pc[i] = static_cast<uint8_t>(expected_pc >> (8U * i));
  }
  EXPECT_EQ(ask("pf"), emu::gdb::hex(pc, 4)) << "pc without the Thumb bit";
  EXPECT_EQ(ask("p28"), "") << "beyond the last register";
  EXPECT_EQ(ask("P1=1234"), "E01") << "too short a value";
}

TEST_F(GdbReplies, MemoryOfRamFlashPeripheralsAndNothing) {
  EXPECT_EQ(ask("M20001000,4:deadbeef"), "OK");
  EXPECT_EQ(ask("m20001000,4"), "deadbeef");
  EXPECT_EQ(ask("X20001002,2:}]*"), "OK") << "'}' escaped, then '*' as data";
  EXPECT_EQ(ask("m20001000,4"), "dead7d2a");
  EXPECT_EQ(ask("X20001002,1:}"), "E01") << "an escape with nothing after it";
  EXPECT_EQ(ask("X20001002,3:}]*"), "E01") << "fewer bytes than the length says";
  uint32_t sp = 0;
  ASSERT_TRUE(board_->peek(0x08000000U, sp));
  uint8_t bytes[4];
  for (unsigned i = 0; i < 4; ++i) {
    bytes[i] = static_cast<uint8_t>(sp >> (8U * i));
  }
  EXPECT_EQ(ask("m8000000,4"), emu::gdb::hex(bytes, 4)) << "the initial SP in the vector table";
  EXPECT_EQ(ask("m0,4"), emu::gdb::hex(bytes, 4)) << "the boot alias";
  EXPECT_EQ(ask("me000e014,4"), "00000000") << "SysTick LOAD through the model";
  EXPECT_EQ(ask("Me000e014,4:ff3e0000"), "OK");
  EXPECT_EQ(ask("me000e014,4"), "ff3e0000");
  EXPECT_EQ(ask("m60000000,4"), "E14") << "nothing there";
  EXPECT_EQ(ask("m2000fffe,4"), "a5a5") << "a read that runs off the end of RAM is cut short";
  EXPECT_EQ(ask("m20001000"), "E01") << "no length";
  // A register the models do not have: the core would fault, the debugger is only refused.
  EXPECT_EQ(ask("m40023890,4"), "E14");
  EXPECT_TRUE(board_->context().faults.empty());
  EXPECT_FALSE(board_->context().stop);
}

// Narrow writes merge with the register's value, which the model reads: where that read faults
// (write-only STIR, the reserved word at the start of the SCS), the write is refused and leaves
// no fault behind for the next run to blame on the firmware.
TEST_F(GdbReplies, AWriteWhoseAccessFaultsIsRefusedAndLeavesNoFault) {
  for (const char *packet : {"Me000ef00,1:03", "Me000ef00,2:0300", "Me000e000,1:ff",
                             "Me000e000,2:ffff", "Me000e001,1:ff"}) {
    SCOPED_TRACE(packet);
    const std::string reply = ask(packet);
    EXPECT_TRUE(reply == "OK" || reply.rfind('E', 0) == 0) << reply;
    EXPECT_TRUE(board_->context().faults.empty()) << "a fault left behind after " << reply;
    EXPECT_FALSE(board_->context().stop);
  }
  EXPECT_EQ(board_->run(emu::kQuantaPerSecond / 100), emu::FaultKind::none) << board_->summary();
}

TEST_F(GdbReplies, BreakpointsResumingAndTheRest) {
  EXPECT_EQ(ask("Z0,8000100,2"), "OK");
  EXPECT_EQ(ask("Z1,8000104,2"), "OK");
  EXPECT_EQ(ask("z0,8000100,2"), "OK");
  EXPECT_EQ(ask("z1,8000104,2"), "OK");
  EXPECT_EQ(ask("Z2,20000000,4"), "") << "watchpoints are not offered";
  EXPECT_EQ(ask("Z0,zz,2"), "E01");
  struct Go {
    const char *packet;
    Resume resume;
  };
  for (const Go &g :
       {Go{"c", Resume::go}, Go{"s", Resume::step}, Go{"C05", Resume::go},
        Go{"vCont;c", Resume::go}, Go{"vCont;s:1;c", Resume::step}, Go{"k", Resume::kill},
        Go{"vKill;1", Resume::kill}, Go{"D", Resume::detach}}) {
    ask(g.packet);
    EXPECT_TRUE(resumes_) << g.packet;
    EXPECT_EQ(resume_, g.resume) << g.packet;
  }
  EXPECT_EQ(ask("c8000200"), "");
  EXPECT_EQ(board_->debug_port().reg(UC_ARM_REG_PC), 0x08000200U)
      << "c with an address resumes there";
  EXPECT_EQ(ask("?"), "T05thread:1;");
  EXPECT_EQ(ask("qC"), "QC1");
  EXPECT_EQ(ask("qAttached"), "0");
  EXPECT_EQ(ask("qfThreadInfo"), "m1");
  EXPECT_EQ(ask("Hg0"), "OK");
  EXPECT_EQ(ask("vCont;x"), "E01");
  EXPECT_EQ(ask("qSomethingNew"), "") << "unknown requests get the empty reply";
  EXPECT_NE(ask("qSupported:multiprocess+").find("qXfer:features:read+"), std::string::npos);
  EXPECT_EQ(ask("QStartNoAckMode"), "OK");
  auto monitor = [&](const std::string &command) {
    std::string text;
    EXPECT_TRUE(emu::gdb::parse_hex_bytes(
        ask("qRcmd," +
            emu::gdb::hex(reinterpret_cast<const uint8_t *>(command.data()), command.size())),
        text));
    return text;
  };
  EXPECT_EQ(monitor("time"), "emulated time 0.000000 ms, 0 instructions, 0 exceptions\n");
  EXPECT_NE(monitor("summary").find("clocks: SYSCLK 16 MHz (HSI)"), std::string::npos);
  EXPECT_NE(monitor("what").find("monitor commands: time"), std::string::npos);
  EXPECT_EQ(ask("qRcmd,7"), "E01") << "odd hex";
}

// ---------------------------------------------------------------------------------------------
// Halting: a scripted debugger in place of gdb

// Sets a breakpoint on SysTick_Handler; at chosen hits it single-steps a few times.
class Script final : public emu::Debugger {
 public:
  uint32_t handler = 0;
  unsigned hits = 0, steps_per_hit = 0;
  unsigned steps_left = 0;
  std::vector<uint64_t> step_instructions;  // instructions run by each step
  uint64_t before_step = 0;
  bool pc_moved = true;
  uint32_t step_from = 0;

  Resume halted(emu::DebugPort &port, HaltReason why) override {
    if (why == HaltReason::attach) {
      port.breakpoint(handler, true);
      return Resume::go;
    }
    if (why == HaltReason::step) {
      step_instructions.push_back(port.stats().instructions - before_step);
      pc_moved = pc_moved && port.reg(UC_ARM_REG_PC) != step_from;
    } else {
      EXPECT_EQ(why, HaltReason::breakpoint);
      EXPECT_EQ(port.reg(UC_ARM_REG_PC), handler);
      ++hits;
      steps_left = steps_per_hit;
    }
    if (hits == 100) {
      port.breakpoint(handler, false);  // the probe then runs to its end
    }
    if (steps_left > 0) {
      --steps_left;
      before_step = port.stats().instructions;
      step_from = port.reg(UC_ARM_REG_PC);
      return Resume::step;
    }
    return Resume::go;
  }
  bool interrupt_requested() override { return false; }
};

struct Ran {
  std::unique_ptr<Board> board;
  emu::FaultKind stop;
};

Ran run_systick(Script *script) {
  emu::Options opt;
  opt.image = std::string(PROBE_DIR) + "/probe_systick.elf";
  Ran r{std::make_unique<Board>(opt), emu::FaultKind::none};
  std::string error;
  EXPECT_TRUE(r.board->power_on(error)) << error;
  if (script != nullptr) {
    const emu::Symbol *s = emu::find_symbol(r.board->image(), "SysTick_Handler");
    EXPECT_NE(s, nullptr);
    script->handler = s != nullptr ? s->address & ~1U : 0;
    r.board->attach_debugger(script);
  }
  r.stop = r.board->run(2 * emu::kQuantaPerSecond);
  return r;
}

TEST(GdbHalting, BreakpointHitsLeaveTimeAsARunWithoutThem) {
  const Ran plain = run_systick(nullptr);
  Script script;
  const Ran halted = run_systick(&script);
  EXPECT_EQ(script.hits, 100U) << "one hit per SysTick the probe waits for";
  EXPECT_EQ(halted.stop, plain.stop);
  EXPECT_EQ(halted.board->stats().instructions, plain.board->stats().instructions);
  EXPECT_EQ(halted.board->context().now, plain.board->context().now);
  EXPECT_EQ(halted.board->stats().exceptions, plain.board->stats().exceptions);
}

TEST(GdbHalting, EachStepRunsOneInstruction) {
  Script script;
  script.steps_per_hit = 3;
  const Ran r = run_systick(&script);
  EXPECT_EQ(script.hits, 100U);
  ASSERT_EQ(script.step_instructions.size(), 300U);
  for (size_t i = 0; i < script.step_instructions.size(); ++i) {
    EXPECT_EQ(script.step_instructions[i], 1U) << "step " << i;
  }
  EXPECT_TRUE(script.pc_moved);
  EXPECT_EQ(r.stop, emu::FaultKind::hang) << "the probe still reaches its end";
}

// At the first SysTick the counter has wrapped: COUNTFLAG is set, and a read clears it.
class ReadCsr final : public emu::Debugger {
 public:
  uint32_t handler = 0;
  std::vector<uint32_t> csr;
  Resume halted(emu::DebugPort &port, HaltReason why) override {
    if (why == HaltReason::attach) {
      port.breakpoint(handler, true);
      return Resume::go;
    }
    port.breakpoint(handler, false);
    for (int i = 0; i < 2; ++i) {
      uint8_t b[4] = {};
      EXPECT_EQ(port.read(0xE000E010U, b, 4), 4U);
      uint32_t v = 0;
      for (unsigned k = 0; k < 4; ++k) {
        v |= static_cast<uint32_t>(b[k]) << (8U * k);
      }
      csr.push_back(v);
    }
    return Resume::kill;
  }
  bool interrupt_requested() override { return false; }
};

TEST(GdbHalting, ARegisterReadWithSideEffectsActsAndSaysSo) {
  emu::Options opt;
  opt.image = std::string(PROBE_DIR) + "/probe_systick.elf";
  Board board(opt);
  std::string error;
  ASSERT_TRUE(board.power_on(error)) << error;
  ReadCsr script;
  const emu::Symbol *s = emu::find_symbol(board.image(), "SysTick_Handler");
  ASSERT_NE(s, nullptr);
  script.handler = s->address & ~1U;
  board.attach_debugger(&script);
  board.run(2 * emu::kQuantaPerSecond);
  constexpr uint32_t kCountFlag = 1U << 16;
  ASSERT_EQ(script.csr.size(), 2U);
  EXPECT_NE(script.csr[0] & kCountFlag, 0U) << "the first read sees COUNTFLAG";
  EXPECT_EQ(script.csr[1] & kCountFlag, 0U) << "and clears it, as a core read does";
  bool said = false;
  for (const std::string &w : board.context().warnings) {
    said = said || w.find("debugger read of") != std::string::npos;
  }
  EXPECT_TRUE(said) << "the clearing read is named among the warnings";
  EXPECT_TRUE(board.context().faults.empty());
}

// ---------------------------------------------------------------------------------------------
// The server on a loopback socket: the board runs in the test's thread, the client in its own.

std::string framed(const std::string &payload) {
  return emu::gdb::frame(payload);
}

// A client socket; `rcvbuf` > 0 makes its receive buffer that small (set before connecting, so
// the window the server sees is small too).
int connect_client(uint16_t port, int rcvbuf = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  if (rcvbuf > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends what the socket takes within `ms`; false if the server went away or it did not all fit.
bool send_within(int fd, const std::string &bytes, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return false;
    }
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, 10);
  }
  return true;
}

// The next packet's payload from the server (acks skipped); empty on a time-out or a close.
std::string next_packet(int fd, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::string got;
  for (;;) {
    const size_t start = got.find('$');
    const size_t hash = start == std::string::npos ? std::string::npos : got.find('#', start);
    if (hash != std::string::npos && got.size() >= hash + 3) {
      return got.substr(start + 1, hash - start - 1);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
      return "";
    }
    char c = 0;
    if (recv(fd, &c, 1, 0) != 1) {
      return "";
    }
    got.push_back(c);
  }
}

// A board on the probe image with the server attached, once a client connected.
struct Served {
  std::unique_ptr<Board> board;
  GdbServer server;
  Served() {
    emu::Options opt;
    opt.image = std::string(PROBE_DIR) + "/probe_systick.elf";
    board = std::make_unique<Board>(opt);
    std::string error;
    EXPECT_TRUE(board->power_on(error)) << error;
    EXPECT_TRUE(server.listen(0, error)) << error;
  }
  // Accepts the client, runs for `seconds` of emulated time (or until the client ends it) and
  // tells the client how the run ended.
  void run(double seconds) {
    std::string error;
    ASSERT_TRUE(server.accept_client(error)) << error;
    server.serve(*board);
    board->run(static_cast<emu::Time>(seconds * static_cast<double>(emu::kQuantaPerSecond)));
    server.ended(*board);
  }
};

TEST(GdbSocket, AClientThatStopsReadingIsDroppedAndTheRunEnds) {
  Served s;
  s.server.set_write_deadline_ms(300);
  std::atomic<bool> over{false};
  std::thread client([&] {
    const int fd = connect_client(s.server.port(), 2048);
    ASSERT_GE(fd, 0);
    // Reads of 16 KiB, each a 32 KiB reply, that the client never takes.
    std::string flood;
    for (int i = 0; i < 512; ++i) {
      flood += framed("m20000000,4000");
    }
    send_within(fd, flood, 2000);
    // A server that waits for ever is freed after this guard, so the test fails and ends.
    for (int i = 0; i < 1000 && !over; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(fd);
  });
  testing::internal::CaptureStderr();
  s.run(1.0);
  const std::string err = testing::internal::GetCapturedStderr();
  over = true;
  client.join();
  EXPECT_NE(err.find("gdb did not read its replies for 300 ms; the gdb connection is dropped"),
            std::string::npos)
      << err;
  EXPECT_FALSE(s.server.connected());
  EXPECT_EQ(s.board->context().now, 0U) << "halted at reset until the client was dropped";
}

// The stop reply after a resume; the console output that comes before it ('O' packets) skipped.
std::string next_stop(int fd, int ms) {
  for (;;) {
    std::string p = next_packet(fd, ms);
    if (p.empty() || p[0] != 'O') {
      return p;
    }
  }
}

TEST(GdbSocket, ACtrlCWhileHaltedDoesNotStopTheNextContinue) {
  Served s;
  std::string first, second, stop;
  std::thread client([&] {
    const int fd = connect_client(s.server.port());
    ASSERT_GE(fd, 0);
    send_within(fd, framed("?"), 1000);
    first = next_packet(fd, 5000);
    // The Ctrl-C reaches the server while the core is halted: the '?' after it is answered
    // after the Ctrl-C was taken in.
    send_within(fd, "\x03" + framed("?"), 1000);
    second = next_packet(fd, 5000);
    send_within(fd, framed("c"), 1000);
    stop = next_stop(fd, 10000);
    close(fd);
  });
  s.run(1.0);
  client.join();
  EXPECT_EQ(first, "T05thread:1;");
  EXPECT_EQ(second, "T05thread:1;");
  // The probe runs into its endless loop (a hang, SIGABRT) unless an old Ctrl-C halts it first.
  EXPECT_EQ(stop, "T06thread:1;") << "the core ran on, not halted by the Ctrl-C from before";
  EXPECT_GE(s.board->context().now, emu::kQuantaPerSecond / 20);
}

TEST(GdbSocket, ACtrlCRightBehindAContinueHaltsThatRun) {
  Served s;
  std::string stop;
  std::thread client([&] {
    const int fd = connect_client(s.server.port());
    ASSERT_GE(fd, 0);
    // Both in one write: the server reads them while halted, and the Ctrl-C is for the run the
    // continue starts.
    send_within(fd, framed("c") + "\x03", 1000);
    stop = next_stop(fd, 10000);
    send_within(fd, framed("k"), 1000);
    close(fd);
  });
  s.run(3600.0);
  client.join();
  EXPECT_EQ(stop, "T02thread:1;");
  EXPECT_LT(s.board->context().now, 3600 * emu::kQuantaPerSecond);
}

// ---------------------------------------------------------------------------------------------
// Seeded random input: every run ends, every reply stays within the packet size, and the sanitizer
// trees see every byte handled. A failure prints the seed; GDB_FUZZ_SEED=N runs that seed.

uint32_t fuzz_seed() {
  const char *env = std::getenv("GDB_FUZZ_SEED");
  const uint32_t seed =
      env != nullptr ? static_cast<uint32_t>(std::strtoul(env, nullptr, 10)) : 20260101U;
  std::printf("gdb fuzz seed %u (GDB_FUZZ_SEED=%u replays it)\n", seed, seed);
  return seed;
}

// A request as gdb might garble it: a known command letter or name, then arguments drawn from
// hex digits, separators and bytes of every value, sometimes far too long.
std::string random_request(std::mt19937 &rng) {
  static const char *const kHeads[] = {"?",
                                       "g",
                                       "G",
                                       "p",
                                       "P",
                                       "m",
                                       "M",
                                       "X",
                                       "Z0,",
                                       "z1,",
                                       "Z2,",
                                       "c",
                                       "s",
                                       "C",
                                       "S",
                                       "H",
                                       "T",
                                       "D",
                                       "qC",
                                       "qRcmd,",
                                       "qSupported",
                                       "qXfer:features:read:target.xml:",
                                       "qXfer:x:",
                                       "Q",
                                       "vCont",
                                       "vCont;",
                                       "vCont?",
                                       "vKill",
                                       "qAttached",
                                       "",
                                       "\x03",
                                       "$",
                                       "#",
                                       "}",
                                       "qfThreadInfo",
                                       "qsThreadInfo",
                                       "qSymbol::",
                                       "k"};
  static const char kArgBytes[] = "0123456789abcdefABCDEF,:;=}*#$-+xyz";
  std::uniform_int_distribution<size_t> head(0, std::size(kHeads) - 1);
  std::uniform_int_distribution<int> len_class(0, 9);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<size_t> arg(0, sizeof kArgBytes - 2);
  std::string r = kHeads[head(rng)];
  const int c = len_class(rng);
  const size_t n = c < 6 ? static_cast<size_t>(c * 3) : c < 9 ? 64 : 20000;
  for (size_t i = 0; i < n; ++i) {
    r.push_back(byte(rng) < 16 ? static_cast<char>(byte(rng)) : kArgBytes[arg(rng)]);
  }
  return r;
}

bool resumes_or_ends(const std::string &request) {
  return !request.empty() && (request[0] == 'c' || request[0] == 's' || request[0] == 'C' ||
                              request[0] == 'S' || request[0] == 'k' || request[0] == 'D' ||
                              request.starts_with("vCont;") || request.starts_with("vKill"));
}

TEST(GdbFuzz, RandomRequestsGetBoundedRepliesOnAHaltedBoard) {
  std::mt19937 rng(fuzz_seed());
  emu::Options opt;
  opt.image = std::string(PROBE_DIR) + "/probe_systick.elf";
  Board board(opt);
  std::string error;
  ASSERT_TRUE(board.power_on(error)) << error;
  GdbServer server;
  for (int i = 0; i < 3000; ++i) {
    const std::string request = random_request(rng);
    bool resumes = false;
    Resume resume = Resume::go;
    const std::string reply = server.respond(board, request, resumes, resume);
    // The longest reply is a read of PacketSize bytes, in hex.
    ASSERT_LE(reply.size(), 2 * emu::gdb::PacketReader::kMaxPacket) << "request " << i;
    if (resumes_or_ends(request) && !resumes && reply != "E01") {
      ADD_FAILURE() << "request " << i << " '" << request.substr(0, 40) << "' neither resumed "
                    << "nor was refused: '" << reply << "'";
    }
  }
}

TEST(GdbFuzz, RandomBytesAndFramedGarbageCutIntoBoundedPackets) {
  std::mt19937 rng(fuzz_seed() + 1U);
  std::uniform_int_distribution<int> byte(0, 255), kind(0, 3);
  emu::gdb::PacketReader reader;
  size_t packets = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string bytes;
    switch (kind(rng)) {
      case 0:
        for (int k = 0; k < 64; ++k) {
          bytes.push_back(static_cast<char>(byte(rng)));
        }
        break;
      case 1:
        bytes = framed(random_request(rng));
        break;
      case 2:
        bytes = "$" + random_request(rng) + "#" + framed("").substr(2);  // a wrong checksum
        break;
      default:
        bytes = framed(random_request(rng)).substr(0, static_cast<size_t>(byte(rng)));
        break;
    }
    for (const char c : bytes) {
      if (reader.feed(c) == Event::packet) {
        ++packets;
        ASSERT_LE(reader.packet().size(), emu::gdb::PacketReader::kMaxPacket);
      }
    }
  }
  EXPECT_GT(packets, 100U) << "well-framed requests among the garbage come through";
}

// Sessions over the socket: requests and garbage while halted and while running, Ctrl-C at random
// moments, a client that stalls, and a hang-up at a random point. Each run must end by itself.
TEST(GdbFuzz, RandomSessionsOverTheSocketAllEnd) {
  const uint32_t seed = fuzz_seed();
  for (uint32_t session = 0; session < 12; ++session) {
    SCOPED_TRACE("session " + std::to_string(session));
    Served s;
    s.server.set_write_deadline_ms(200);
    std::atomic<bool> over{false};
    std::thread client([&, session] {
      std::mt19937 crng(seed + 200U + session);
      const bool stall = session % 4 == 3;
      const int fd = connect_client(s.server.port(), stall ? 2048 : 0);
      ASSERT_GE(fd, 0);
      std::uniform_int_distribution<int> step(0, 9), many(5, 60);
      const int n = many(crng);
      for (int i = 0; i < n; ++i) {
        std::string bytes;
        switch (step(crng)) {
          case 0:
            bytes = framed("c");
            break;
          case 1:
            bytes = "\x03";
            break;
          case 2:
            bytes = framed("m20000000,4000");  // a large reply
            break;
          case 3:
            bytes = std::string(1 + static_cast<size_t>(many(crng)), '\x7f');
            break;
          default:
            bytes = framed(random_request(crng));
            break;
        }
        if (!send_within(fd, bytes, 300)) {
          break;
        }
        if (!stall) {
          char sink[4096];
          while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
          }
        }
      }
      for (int i = 0; i < 100 && !over && stall; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      close(fd);  // the hang-up
    });
    s.run(2.0);
    over = true;
    client.join();
    EXPECT_FALSE(s.server.connected());
  }
}

}  // namespace
