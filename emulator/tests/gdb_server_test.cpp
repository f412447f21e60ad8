// The gdb server without gdb: the packet layer (checksums, escaping, malformed packets), the
// replies to the requests gdb sends, and halting on a probe image (breakpoints and steps leave
// emulated time as a run without them has it).
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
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

}  // namespace
