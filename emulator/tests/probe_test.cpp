// The models against exact register sequences: small probe images (images/probe.c) run on the
// emulated core, right and wrong I2C sequences, SysTick and exception frames, and every kind of
// fault the emulator reports.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "bmp280_model.h"
#include "board.h"
#include "summary_lines.h"

namespace {

using emu::Board;
using emu::FaultKind;

constexpr emu::Time kLimit = 2 * emu::kQuantaPerSecond;

struct Probe {
  std::unique_ptr<Board> board;
  FaultKind stop = FaultKind::none;

  uint32_t result(unsigned i) const {
    const emu::Symbol *s = emu::find_symbol(board->image(), "result");
    uint32_t v = 0;
    if (s == nullptr || !board->peek(s->address + 4U * i, v)) ADD_FAILURE() << "no result[]";
    return v;
  }
  std::string stop_symbol() const {
    const emu::Fault *f = board->stop_fault();
    if (f == nullptr) return "(no stop)";
    const emu::Symbol *s = emu::symbol_at(board->image(), f->pc);
    return s != nullptr ? s->name : "(none)";
  }
};

// The probes talk to the sensor at 0x76 (0xEC, 0xED: probe.c) on PB6/PB7, whatever the
// firmware's address and the board's pins: they run on a board wired as probe.c expects.
emu::Options at_the_probes_address() {
  emu::Options opt;
  opt.address = 0x76;
  opt.board.i2c1_scl = emu::PinId{1, 6};
  opt.board.i2c1_sda = emu::PinId{1, 7};
  opt.board.console_tx = emu::PinId{0, 9};
  opt.board.console_rx = emu::PinId{0, 10};
  opt.board.console_baud = 9600;  // the probes' BRR for 9600 at 16 MHz
  return opt;
}

// Builds the board for `name`, lets `prepare` adjust the sensor, and runs until the probe stops.
template <typename Prepare>
Probe run_probe(const std::string &name, Prepare prepare,
                emu::Options opt = at_the_probes_address()) {
  opt.image = std::string(PROBE_DIR) + "/probe_" + name + ".elf";
  Probe p;
  p.board = std::make_unique<Board>(opt);
  std::string error;
  EXPECT_TRUE(p.board->power_on(error)) << error;
  if (p.board->sensor() != nullptr) prepare(*p.board->sensor());
  p.stop = p.board->run(kLimit);
  return p;
}
Probe run_probe(const std::string &name, const emu::Options &opt = at_the_probes_address()) {
  return run_probe(
      name, [](sim::Bmp280Model &) {}, opt);
}

// Every probe that completes ends in the tight loop of done(), which nothing can leave.
void expect_done(const Probe &p) {
  EXPECT_EQ(p.stop, FaultKind::hang) << p.board->summary();
  EXPECT_EQ(p.stop_symbol(), "done");
}

// ---------------------------------------------------------------------------------------------
// I2C reads of 1, 2, 6 and 8 bytes with the reference manual's sequences

struct ReadCase {
  const char *probe;
  unsigned bytes;
};

class I2cRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(I2cRead, DeliversTheRegistersAndNacksOnlyTheLastByte) {
  const ReadCase c = GetParam();
  const Probe p = run_probe(c.probe);
  expect_done(p);
  ASSERT_EQ(p.result(15), 0U) << "the probe's step that failed";
  sim::Bmp280Model &model = *p.board->sensor();
  const sim::FaultyTarget &wire = *p.board->sensor_wire();
  for (unsigned i = 0; i < c.bytes; ++i) {
    EXPECT_EQ(p.result(i), model.reg(static_cast<uint8_t>(0x88 + i))) << "byte " << i;
  }
  ASSERT_EQ(wire.transactions().size(), 1U);
  const sim::Transaction &t = wire.transactions().front();
  EXPECT_TRUE(t.read);
  EXPECT_EQ(t.reg, 0x88);
  EXPECT_EQ(t.readout.size(), c.bytes);
  EXPECT_TRUE(t.acked);

  // On the wire: S, address+W, register, Sr, address+R, the bytes (ACK on all but the last), P.
  ASSERT_EQ(p.board->i2c().transactions().size(), 1U);
  const emu::BusTransaction &bus = p.board->i2c().transactions().front();
  EXPECT_TRUE(bus.stopped);
  ASSERT_EQ(bus.events.size(), 6U + c.bytes);
  EXPECT_EQ(bus.events[0], "S");
  EXPECT_EQ(bus.events[1], "0xEC+");
  EXPECT_EQ(bus.events[2], "0x88+");
  EXPECT_EQ(bus.events[3], "Sr");
  EXPECT_EQ(bus.events[4], "0xED+");
  for (unsigned i = 0; i < c.bytes; ++i) {
    const std::string &e = bus.events[5 + i];
    EXPECT_EQ(e.back(), i + 1 == c.bytes ? '-' : '+') << "byte " << i << ": " << e;
  }
  EXPECT_EQ(bus.events.back(), "P");
  EXPECT_EQ(p.board->i2c().anomalies(), 0U);
}

INSTANTIATE_TEST_SUITE_P(Lengths, I2cRead,
                         ::testing::Values(ReadCase{"i2c_read1", 1}, ReadCase{"i2c_read2", 2},
                                           ReadCase{"i2c_read2_ack_after_addr", 2},
                                           ReadCase{"i2c_read6", 6}, ReadCase{"i2c_read8", 8}),
                         [](const ::testing::TestParamInfo<ReadCase> &i) {
                           return std::string(i.param.probe);
                         });

TEST(I2cWrite, RegisterAndDataBackToBackReachTheSensor) {
  const Probe p = run_probe("i2c_write");
  expect_done(p);
  EXPECT_EQ(p.result(15), 0U);
  EXPECT_EQ(p.result(14), 0U);
  EXPECT_EQ(p.result(13), 0U);
  EXPECT_EQ(p.result(12), 0U) << "BTF after the data byte";
  EXPECT_EQ(p.result(0) & 0x3U, 0U) << "BUSY/MSL after the STOP";
  sim::Bmp280Model &model = *p.board->sensor();
  const sim::FaultyTarget &wire = *p.board->sensor_wire();
  ASSERT_EQ(wire.transactions().size(), 1U);
  EXPECT_EQ(wire.transactions()[0].reg, 0xE0);
  EXPECT_EQ(wire.transactions()[0].written, std::vector<uint8_t>{0xB6});
  EXPECT_EQ(model.resets(), 1U);
}

// A 1-byte read whose ACK is cleared only after ADDR: the master acknowledges the byte and
// clocks a second one in, as the silicon does.
TEST(I2cWrongSequence, OneByteReadWithAckLeftOnClocksAnExtraByte) {
  const Probe p = run_probe("i2c_read1_ack_late");
  expect_done(p);
  EXPECT_EQ(p.result(15), 0U);
  EXPECT_EQ(p.result(0), 0x60U) << "the first byte is still the chip identity";
  const sim::FaultyTarget &wire = *p.board->sensor_wire();
  ASSERT_EQ(wire.transactions().size(), 1U);
  EXPECT_EQ(wire.transactions()[0].readout.size(), 2U) << "the sensor sent an extra byte";
  const emu::BusTransaction &bus = p.board->i2c().transactions().front();
  unsigned acked_reads = 0;
  for (const std::string &e : bus.events) acked_reads += (e[0] == '<' && e.back() == '+');
  EXPECT_EQ(acked_reads, 2U) << "both bytes were acknowledged: the sensor never saw a NACK";
}

// A read without STOP leaves the bus busy, and the next START becomes a repeated START inside
// the same transaction.
// Orders the reference manual does not use, which work only while nothing delays the CPU between
// two writes: the emulator names the step that races with the byte on the wire.
struct OrderCase {
  const char *probe;
  const char *warning;
};
class I2cOrder : public ::testing::TestWithParam<OrderCase> {};
TEST_P(I2cOrder, IsReportedAsTheRaceItIs) {
  const OrderCase c = GetParam();
  const Probe p = run_probe(c.probe);
  expect_done(p);
  EXPECT_EQ(p.result(15), 0U);
  EXPECT_EQ(p.result(14), 0U);
  EXPECT_NE(p.board->summary().find(c.warning), std::string::npos) << p.board->summary();
}
INSTANTIATE_TEST_SUITE_P(
    WrongOrders, I2cOrder,
    ::testing::Values(
        OrderCase{"i2c_read1_ack_after_addr", "ACK changed while a byte is being received"},
        OrderCase{"i2c_read1_stop_before_addr", "STOP set while ADDR is still set"},
        OrderCase{"i2c_read2_pos_after_addr", "POS changed while a byte is being received"}),
    [](const ::testing::TestParamInfo<OrderCase> &i) { return std::string(i.param.probe); });

// The windows a read keeps free of interrupts, with a tick every 12.5 us: a warning when an
// exception was taken inside one, or when one ran open to interrupts, even though the byte came
// right this time; none with interrupts masked across it.
struct WindowCase {
  const char *probe;
  const char *warning;  // nullptr: none
};
class I2cReadWindow : public ::testing::TestWithParam<WindowCase> {};
TEST_P(I2cReadWindow, IsJudgedAsTheSiliconWouldRunIt) {
  const WindowCase c = GetParam();
  const Probe p = run_probe(c.probe);
  expect_done(p);
  EXPECT_EQ(p.result(15), 0U) << "the read itself went right";
  EXPECT_GT(p.result(14), 3U) << "ticks during the read";
  EXPECT_EQ(p.board->i2c().anomalies(), 0U) << p.board->summary();
  std::string said;
  for (const std::string &w : p.board->context().warnings) {
    if (w.find("a window the reference manual's read sequence keeps free") != std::string::npos) {
      said = w;
    }
  }
  if (c.warning == nullptr) {
    EXPECT_EQ(said, "") << p.board->summary();
    return;
  }
  EXPECT_NE(said.find(c.warning), std::string::npos) << p.board->summary();
  const size_t at = said.find(" at 0x");  // the block that opened the window
  ASSERT_NE(at, std::string::npos) << said;
  const emu::Symbol *sym = emu::symbol_at(
      p.board->image(), static_cast<uint32_t>(std::stoul(said.substr(at + 4), nullptr, 16)));
  ASSERT_NE(sym, nullptr) << said;
  EXPECT_EQ(std::string(sym->name), "Reset_Handler") << said;
}
INSTANTIATE_TEST_SUITE_P(
    Windows, I2cReadWindow,
    ::testing::Values(
        WindowCase{"i2c_read1_tick",
                   "an exception was taken between clearing ADDR and setting STOP in a 1-byte "
                   "read"},
        WindowCase{"i2c_read1_tick_masked", nullptr},
        WindowCase{"i2c_read8_tick",
                   "interrupts were enabled between setting STOP and reading the byte before "
                   "the last of a read"},
        WindowCase{"i2c_read8_tick_masked", nullptr}),
    [](const ::testing::TestParamInfo<WindowCase> &i) { return std::string(i.param.probe); });

TEST(I2cRead, OneByteMoreThanTheChipHasIsReported) {
  const Probe p = run_probe("i2c_read9_past_end");
  expect_done(p);
  EXPECT_EQ(p.result(15), 0U);
  EXPECT_NE(p.board->summary().find("a burst read ran past the sensor's last register"),
            std::string::npos)
      << p.board->summary();
}

// After a NACK the master ends the transfer (STOP) and clears AF before the next START; a
// transfer is never abandoned with ADDR pending.
struct EndingCase {
  const char *probe;
  bool nack;            // the sensor refuses the first address
  const char *warning;  // nullptr: none
};
class I2cEnding : public ::testing::TestWithParam<EndingCase> {};
TEST_P(I2cEnding, AfterANackOrAnAddress) {
  const EndingCase c = GetParam();
  emu::Options opt = at_the_probes_address();
  if (c.nack) opt.sensor_rules.push_back(sim::FaultRule{sim::Fault::nack_address, 1, -1, 1});
  const Probe p = run_probe(c.probe, opt);
  expect_done(p);
  EXPECT_EQ(p.result(15), 0U);
  EXPECT_EQ(p.result(14), 0U);
  const std::string s = p.board->summary();
  if (c.warning == nullptr) {
    EXPECT_EQ(s.find("warning:"), std::string::npos) << s;
  } else {
    EXPECT_NE(s.find(c.warning), std::string::npos) << s;
  }
}
INSTANTIATE_TEST_SUITE_P(
    Endings, I2cEnding,
    ::testing::Values(EndingCase{"i2c_nack_handled", true, nullptr},
                      EndingCase{"i2c_nack_af_kept", true, "START requested while AF is still set"},
                      EndingCase{"i2c_nack_no_stop", true,
                                 "AF cleared with neither STOP nor START"},
                      EndingCase{"i2c_nack_abandoned", true, "abandoned after a NACK without STOP"},
                      EndingCase{"i2c_addr_abandoned", false, "abandoned with ADDR never cleared"}),
    [](const ::testing::TestParamInfo<EndingCase> &i) { return std::string(i.param.probe); });

TEST(I2cOrder, TheManualsOrdersAreNotReported) {
  for (const char *probe : {"i2c_read1", "i2c_read2", "i2c_read2_ack_after_addr", "i2c_read8"}) {
    const Probe p = run_probe(probe);
    const std::string s = p.board->summary();
    EXPECT_EQ(s.find("warning:"), std::string::npos) << probe << "\n" << s;
  }
}

TEST(I2cWrongSequence, MissingStopLeavesTheBusBusy) {
  const Probe p = run_probe("i2c_no_stop");
  expect_done(p);
  EXPECT_EQ(p.result(15), 0U);
  EXPECT_EQ(p.result(1) & 0x3U, 0x3U) << "SR2 BUSY and MSL long after the read";
  ASSERT_EQ(p.board->i2c().transactions().size(), 1U);
  EXPECT_FALSE(p.board->i2c().transactions()[0].stopped);
  EXPECT_EQ(p.board->sensor_wire()->transaction_count(), 1U)
      << "the sensor saw two register reads as one transaction";
}

// A 2-byte read without POS: the NACK lands on the first byte. Clearing ACK decides only the
// acknowledge bit, so the master goes on and clocks a second byte from the released bus (0xFF):
// BTF sets with that byte in the shift register, the sensor itself sent one byte.
TEST(I2cWrongSequence, TwoByteReadWithoutPosNacksTheFirstByteAndClocksTheReleasedBus) {
  const Probe p = run_probe("i2c_read2_no_pos");
  expect_done(p);
  EXPECT_EQ(p.result(15), 0U);
  EXPECT_EQ(p.result(14), 0U) << "BTF came, with the extra byte in the shift register";
  sim::Bmp280Model &model = *p.board->sensor();
  const sim::FaultyTarget &wire = *p.board->sensor_wire();
  EXPECT_EQ(p.result(0), model.reg(0x88));
  ASSERT_EQ(wire.transactions().size(), 1U);
  EXPECT_EQ(wire.transactions()[0].readout.size(), 1U) << "the sensor saw the NACK and stopped";
  const emu::BusTransaction &bus = p.board->i2c().transactions().front();
  ASSERT_GE(bus.events.size(), 8U);
  EXPECT_EQ(bus.events[5].back(), '-') << "the first byte NACKed";
  EXPECT_EQ(bus.events[6], "<0xFF-") << "the extra byte: nobody drives SDA";
  EXPECT_GE(p.board->i2c().anomalies(), 1U);
}

// STOP set after the NACKed byte has ended: the master has already begun another byte, which
// ends in DR with RXNE and is what the next read of DR returns. The warning names the block
// that set STOP.
struct LateStopCase {
  const char *probe;
  unsigned wanted;         // bytes the probe meant to read
  unsigned sr1_after;      // result[] index of SR1 read after the transaction
  unsigned dr_after;       // result[] index of the DR read after it
  uint8_t first_register;  // where the read began
};
class I2cLateStop : public ::testing::TestWithParam<LateStopCase> {};
TEST_P(I2cLateStop, ClocksOneMoreByteAndLeavesItInDr) {
  const LateStopCase c = GetParam();
  const Probe p = run_probe(c.probe);
  expect_done(p);
  EXPECT_EQ(p.result(15), 0U);
  EXPECT_EQ(p.result(14), 0U);
  sim::Bmp280Model &model = *p.board->sensor();
  for (unsigned i = 0; i < c.wanted; ++i) {
    EXPECT_EQ(p.result(i), model.reg(static_cast<uint8_t>(c.first_register + i))) << "byte " << i;
  }
  EXPECT_NE(p.result(c.sr1_after) & (1U << 6), 0U) << "RXNE: a byte is left in DR";
  EXPECT_EQ(p.result(c.dr_after), 0xFFU) << "the stale byte the next read would get";
  const emu::BusTransaction &bus = p.board->i2c().transactions().front();
  ASSERT_EQ(bus.events.size(), 6U + c.wanted + 1U);
  EXPECT_EQ(bus.events[5 + c.wanted - 1].back(), '-') << "the last wanted byte NACKed";
  EXPECT_EQ(bus.events[5 + c.wanted], "<0xFF-") << "one more byte clocked";
  EXPECT_EQ(bus.events.back(), "P");
  EXPECT_TRUE(bus.stopped);
  std::string warning;
  for (const std::string &w : p.board->context().warnings) {
    if (w.find("STOP set after the last byte completed") != std::string::npos) warning = w;
  }
  ASSERT_FALSE(warning.empty()) << p.board->summary();
  const size_t at = warning.find("block at 0x");
  ASSERT_NE(at, std::string::npos) << warning;
  const uint32_t block = static_cast<uint32_t>(std::stoul(warning.substr(at + 9), nullptr, 16));
  const emu::Symbol *s = emu::symbol_at(p.board->image(), block);
  ASSERT_NE(s, nullptr) << warning;
  EXPECT_EQ(std::string(s->name), "Reset_Handler") << warning;
}
INSTANTIATE_TEST_SUITE_P(Reads, I2cLateStop,
                         ::testing::Values(LateStopCase{"i2c_read1_stop_late", 1, 1, 2, 0xD0},
                                           LateStopCase{"i2c_read2_dr_before_stop", 2, 2, 3, 0x88}),
                         [](const ::testing::TestParamInfo<LateStopCase> &i) {
                           return std::string(i.param.probe);
                         });

// The last byte acknowledged: the sensor puts the next byte on SDA at once, and its first bit
// is 0 (register 0xD1 reads 0x00), so the master's STOP never happens and the bus stays busy.
TEST(I2cWrongSequence, AcknowledgedLastByteKeepsSdaLowAndTheBusBusy) {
  const Probe p = run_probe("i2c_read1_acked");
  expect_done(p);
  EXPECT_EQ(p.result(15), 0U);
  EXPECT_EQ(p.result(0), 0x60U);
  EXPECT_NE(p.result(1) & 0x2U, 0U) << "BUSY long after the STOP was asked for";
  EXPECT_FALSE(p.board->i2c().transactions().front().stopped);
  EXPECT_TRUE(p.board->sensor()->drives_sda_low());
  bool warned = false;
  for (const std::string &w : p.board->context().warnings) {
    warned = warned || w.find("no STOP on the bus") != std::string::npos;
  }
  EXPECT_TRUE(warned) << p.board->summary();
}

// A read cut off by SWRST part-way through its byte leaves the sensor mid-byte with SDA low:
// the freshly enabled peripheral sees the bus busy.
TEST(I2cWrongSequence, ReadAbandonedMidByteLeavesTheSensorHoldingSda) {
  const Probe p = run_probe("i2c_abandon_mid_read");
  expect_done(p);
  EXPECT_EQ(p.result(15), 0U);
  EXPECT_NE(p.result(0) & 0x2U, 0U) << "BUSY after the re-initialisation";
  EXPECT_TRUE(p.board->sensor()->mid_byte());
  EXPECT_TRUE(p.board->sensor()->drives_sda_low());
  EXPECT_EQ(p.board->sensor_wire()->transaction_count(), p.board->i2c().transactions().size());
  bool warned = false;
  for (const std::string &w : p.board->context().warnings) {
    warned = warned || w.find("read abandoned part-way through a byte") != std::string::npos;
  }
  EXPECT_TRUE(warned) << p.board->summary();
}

// Without the peripheral clock, or with the pins push-pull, a START does nothing at all.
TEST(I2cWiring, DeadBusWithoutClockOrOpenDrainPins) {
  for (const char *probe : {"i2c_no_clock", "i2c_push_pull"}) {
    SCOPED_TRACE(probe);
    const Probe p = run_probe(probe);
    expect_done(p);
    EXPECT_EQ(p.result(15), 1U) << "SB never came";
    EXPECT_EQ(p.board->sensor_wire()->transaction_count(), 0U);
    EXPECT_TRUE(p.board->i2c().transactions().empty());
  }
}

// A bus or console the image puts on other pins than the board's cannot work on that board: a
// fault of its own, once, that names both; the same image on a board wired its way runs clean.
TEST(Wiring, PinsOtherThanTheBoardsAreAMismatch) {
  const struct {
    const char *probe;
    emu::PinId scl, sda, tx;
    const char *fault;  // the pin-mismatch text; nullptr: none
  } rows[] = {
      {"i2c_pb8_pb9",
       {1, 6},
       {1, 7},
       {0, 9},
       "I2C1 START with PB6/PB7 not AF4 open drain or clock off (this board wires I2C1 to "
       "PB6/PB7"},
      {"i2c_pb8_pb9", {1, 8}, {1, 9}, {0, 9}, nullptr},
      {"usart_9600",
       {1, 6},
       {1, 7},
       {0, 15},
       "USART1 sends while PA15 is not AF7: bytes do not reach the line"},
      {"usart_9600", {1, 6}, {1, 7}, {0, 9}, nullptr},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(std::string(r.probe) + " on " + r.scl.name() + "/" + r.sda.name() + ", TX " +
                 r.tx.name());
    emu::Options opt = at_the_probes_address();
    opt.board.i2c1_scl = r.scl;
    opt.board.i2c1_sda = r.sda;
    opt.board.console_tx = r.tx;
    const Probe p = run_probe(r.probe, opt);
    expect_done(p);
    std::vector<std::string> mismatches;
    for (const emu::Fault &f : p.board->context().faults) {
      if (f.kind == FaultKind::pin_mismatch) mismatches.push_back(f.what);
    }
    const bool i2c = std::string(r.probe) == "i2c_pb8_pb9";
    if (r.fault == nullptr) {
      EXPECT_TRUE(mismatches.empty()) << p.board->summary();
      if (i2c) {
        EXPECT_EQ(p.result(15), 0U) << "SB came";
      } else {
        EXPECT_EQ(p.board->usart().bytes().size(), 2U);
      }
      continue;
    }
    ASSERT_EQ(mismatches.size(), 1U) << p.board->summary();
    EXPECT_EQ(mismatches[0].rfind(r.fault, 0), 0U) << mismatches[0];
    EXPECT_FALSE(emu::fault_info(FaultKind::pin_mismatch).stops_run);
    if (i2c) {
      EXPECT_EQ(p.result(15), 1U) << "SB never came";
      EXPECT_EQ(p.board->sensor_wire()->transaction_count(), 0U);
    } else {
      EXPECT_TRUE(p.board->usart().bytes().empty());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Core: SysTick, exceptions, RAM at power-on

TEST(Core, SysTickCountsMillisecondsAndIdleWaitingIsSkipped) {
  const Probe p = run_probe("systick");
  expect_done(p);
  EXPECT_EQ(p.result(0), 100U);
  EXPECT_EQ(p.result(1), 0xA5A5A5A5U) << "RAM holds junk at power-on";
  const emu::Fault *f = p.board->stop_fault();
  ASSERT_NE(f, nullptr);
  EXPECT_GE(emu::to_ms(f->when), 100.0);
  EXPECT_LT(emu::to_ms(f->when), 100.1);
  EXPECT_EQ(p.board->scs().ticks(), 100U);
  EXPECT_GT(p.board->stats().idle_skips, 90U) << "the wait for each tick was skipped";
}

// Loops whose registers repeat at the loop head while each iteration stores a new count to RAM,
// one store form each: none of them may be taken for a wait. A loop that stores the same value
// every time still is one.
TEST(Core, IdleDetectionSeesEveryStoreFormAndSkipsLoopsThatStoreNothingNew) {
  const Probe p = run_probe("idle_stores");
  expect_done(p);
  const char *forms[] = {"STR 16-bit", "STR.W", "STR register", "STRH", "STRB",
                         "STRD",       "STM.W", "VSTR",         "PUSH"};
  for (unsigned i = 0; i < 9; ++i) {
    EXPECT_EQ(p.result(i), 200U) << forms[i];
  }
  EXPECT_EQ(p.result(9), 50U);
  EXPECT_GT(p.board->stats().idle_skips, 45U) << "the waits for the ticks were skipped";
}

// A loop polling VAL is waiting on time itself, not on an event: it must run, and leave the
// loop on the clock where VAL crosses its threshold.
struct ValPollCase {
  const char *probe;
  uint32_t val_min, val_max;  // VAL as the loop left it
  double exit_ms;             // when the loop left
};

class SysTickValPoll : public ::testing::TestWithParam<ValPollCase> {};

TEST_P(SysTickValPoll, LeavesTheLoopWhenValCrossesTheThreshold) {
  const ValPollCase c = GetParam();
  const Probe p = run_probe(c.probe);
  expect_done(p);
  EXPECT_GE(p.result(0), c.val_min) << std::hex << "VAL 0x" << p.result(0);
  EXPECT_LE(p.result(0), c.val_max) << std::hex << "VAL 0x" << p.result(0);
  const emu::Fault *f = p.board->stop_fault();
  ASSERT_NE(f, nullptr);
  EXPECT_NEAR(emu::to_ms(f->when), c.exit_ms, 0.05);
  EXPECT_EQ(p.board->scs().ticks(), 0U) << "VAL never wrapped";
}

INSTANTIATE_TEST_SUITE_P(
    Sources, SysTickValPoll,
    ::testing::Values(
        // HCLK 16 MHz, LOAD 0xFFFFFF, until VAL >> 12 <= 0x800: 0x7FF000 clocks.
        ValPollCase{"systick_val_shift", 0x800FF0U, 0x800FFFU, 0x7FF000 / 16e3},
        // HCLK/8 = 2 MHz with the interrupt on, LOAD 200000, until VAL <= 100000.
        ValPollCase{"systick_val_div8", 99999U, 100000U, 100000 / 2e3}),
    [](const ::testing::TestParamInfo<ValPollCase> &i) { return std::string(i.param.probe); });

// The exception frame carries GE[3:0] and Q as well as NZCV: a handler that changes GE must
// not change what SEL picks in the code it interrupted.
TEST(Core, ExceptionReturnRestoresTheGeFlags) {
  const Probe p = run_probe("ge_flags");
  expect_done(p);
  EXPECT_GT(p.result(1), 1000U) << "interrupts taken between UADD8 and SEL";
  EXPECT_EQ(p.result(0), 0U) << "SEL results that saw the handler's GE";
}

uint32_t expected_crc() {
  uint32_t crc = 0xFFFFFFFFU;
  for (uint32_t i = 0; i < 200000U; ++i) crc = (crc >> 1) ^ ((crc & 1U) ? 0xEDB88320U : 0U) ^ i;
  return crc;
}
uint32_t expected_acc_bits() {
  volatile float acc = 1.0f;
  for (uint32_t i = 0; i < 200000U; ++i) acc = acc * 0.999f + 0.5f;
  const float v = acc;
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

// Thousands of interrupts, whose handler clobbers the FP registers, land in the middle of an
// integer and a floating-point computation: entry and return must preserve every register.
TEST(Core, ExceptionFramesPreserveIntegerAndFloatState) {
  const Probe p = run_probe("fp_frames");
  expect_done(p);
  EXPECT_GT(p.result(2), 1000U) << "interrupts taken during the loop";
  EXPECT_EQ(p.result(0), expected_crc());
  EXPECT_EQ(p.result(1), expected_acc_bits());
}

// ---------------------------------------------------------------------------------------------
// Faults: each kind with the address or symbol it names

struct FaultCase {
  const char *probe;
  FaultKind kind;
  uint32_t address;    // 0: not checked
  const char *symbol;  // where the core was; nullptr: not checked
  const char *text;    // part of the description
  // What the fault names: anything, the instruction at the probe's label fault_here, or only
  // the block that holds it (its replay went another way).
  enum class At : uint8_t { any, label, block } at = At::any;
};
constexpr FaultCase::At kAtLabel = FaultCase::At::label;

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, StopTheRunWithKindAddressAndSymbol) {
  const FaultCase c = GetParam();
  const Probe p = run_probe(c.probe);
  EXPECT_EQ(p.stop, c.kind) << emu::fault_name(p.stop) << "\n" << p.board->summary();
  const emu::Fault *f = p.board->stop_fault();
  ASSERT_NE(f, nullptr);
  if (c.address != 0) {
    EXPECT_EQ(f->address, c.address) << std::hex << f->address;
  }
  if (c.symbol != nullptr) {
    EXPECT_EQ(p.stop_symbol(), c.symbol);
  }
  EXPECT_NE(f->what.find(c.text), std::string::npos) << f->what;
  EXPECT_NE(p.board->exit_status(), 0);
  if (c.at == FaultCase::At::any) return;
  const emu::Symbol *label = emu::find_symbol(p.board->image(), "fault_here");
  ASSERT_NE(label, nullptr) << "the probe marks no faulting instruction";
  if (c.at == FaultCase::At::label) {
    EXPECT_EQ(p.board->where(f->pc), p.board->where(label->address))
        << "the report names another instruction than the one that faulted";
    EXPECT_FALSE(f->imprecise);
    const std::string line = "; in " + p.board->where(label->address) + "\n";
    EXPECT_NE(p.board->summary().find(line), std::string::npos) << p.board->summary();
  } else {
    EXPECT_LT(f->pc, label->address) << "the start of the block, before the faulting load";
    EXPECT_TRUE(f->imprecise);
    const std::string line = "; in the block at " + p.board->where(f->pc) + "\n";
    EXPECT_NE(p.board->summary().find(line), std::string::npos) << p.board->summary();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Faults,
    ::testing::Values(
        FaultCase{"fpu_off", FaultKind::fpu_disabled, 0, "Reset_Handler", "CPACR", kAtLabel},
        FaultCase{"fpu_cp10_only", FaultKind::fpu_disabled, 0, "Reset_Handler", "UNPREDICTABLE",
                  kAtLabel},
        FaultCase{"flash_write", FaultKind::flash_write, 0x08001000U, "Reset_Handler", "flash",
                  kAtLabel},
        FaultCase{"unmapped_read", FaultKind::unmapped_access, 0x60000000U, "Reset_Handler",
                  "outside", kAtLabel},
        FaultCase{"unmodelled", FaultKind::unmodelled_register, 0x40000000U, "Reset_Handler",
                  "TIM2", kAtLabel},
        FaultCase{"unmodelled_rcc", FaultKind::unmodelled_register, 0x4002387CU, "Reset_Handler",
                  "RCC register read", kAtLabel},
        FaultCase{"unmapped_diverges", FaultKind::unmapped_access, 0x60000000U, "Reset_Handler",
                  "outside", FaultCase::At::block},
        FaultCase{"bad_jump", FaultKind::invalid_jump, 0x30000000U, nullptr, "no code", kAtLabel},
        FaultCase{"hard_fault", FaultKind::fault_handler, 0, "HardFault_Handler",
                  "HardFault_Handler"},
        FaultCase{"default_handler", FaultKind::fault_handler, 0, "Default_Handler",
                  "Default_Handler"},
        FaultCase{"error_handler", FaultKind::error_handler, 0, "Error_Handler", "Error_Handler"},
        FaultCase{"latency_low", FaultKind::clock_config, 0, "Reset_Handler", "latency 0",
                  kAtLabel},
        FaultCase{"error_handler_irq_on", FaultKind::error_handler, 0, "Error_Handler",
                  "stopped in Error_Handler"},
        FaultCase{"sp_misaligned", FaultKind::start_up, 0x2000FFFCU, nullptr, "not 8-byte aligned"},
        FaultCase{"vector_swap", FaultKind::start_up, 4U * 14U, nullptr,
                  "vector 14 (PendSV_Handler) holds 0x"},
        FaultCase{"vector_reserved", FaultKind::start_up, 4U * 7U, nullptr,
                  "reserved vector 7 holds"},
        FaultCase{"bss_short", FaultKind::start_up, 0, "main", "not zeroed"}),
    [](const ::testing::TestParamInfo<FaultCase> &i) { return std::string(i.param.probe); });

TEST(Gpio, WritesWithTheClockOffAreIgnored) {
  const Probe p = run_probe("gpio_clock_off");
  expect_done(p);
  EXPECT_EQ(p.result(0), 0U) << "an unclocked port reads as zero";
  EXPECT_EQ(p.result(1), 0xA8000000U) << "the earlier write was lost: reset value";
  EXPECT_EQ(p.result(2), 0x5555U);
}

// An LED on PC13: port C is modelled like A and B, so LED or button code runs and stays quiet.
TEST(Gpio, AnLedOnPc13BlinksWithoutFaultsOrWarnings) {
  const Probe p = run_probe("blink_pc13");
  expect_done(p);
  EXPECT_EQ(p.result(0), 10U) << "PC13 read back high after each set";
  EXPECT_EQ(p.result(1), 10U) << "PC13 read back low after each reset";
  EXPECT_EQ(p.result(2) & (3U << 26), 1U << 26) << "PC13 a general-purpose output";
  EXPECT_EQ(p.result(3) & (1U << 13), 0U) << "left off";
  ASSERT_EQ(p.board->context().faults.size(), 1U) << p.board->summary();  // the hang in done()
  EXPECT_TRUE(p.board->context().warnings.empty()) << p.board->summary();
  EXPECT_EQ(p.board->gpio().describe_pin(emu::Gpio::kPortC, 13),
            "PC13: output push-pull low no-pull");
}

// A core that never sleeps draws the run figure all the time: the blinking probe on HSI (16 MHz)
// with port C clocked, on a part of each datasheet. 16 * 146 + 1.6 * 16 = 2361.6 uA on the
// STM32F401CC, 16 * 128 + 25.6 on the CE, 16 * 100 + 25.6 on the STM32F411CE.
TEST(Supply, ACoreThatNeverSleepsDrawsTheRunFigure) {
  const struct {
    const char *mcu, *datasheet;
    double run_ma, sleep_ma;
  } rows[] = {
      {"STM32F401CC", "DS9716", 2.36, 0.83},
      {"STM32F401CE", "DS10086", 2.07, 0.75},
      {"STM32F411CE", "DS10314", 1.63, 0.59},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.mcu);
    emu::Options opt = at_the_probes_address();
    opt.board.mcu = r.mcu;
    const Probe p = run_probe("blink_pc13", opt);
    expect_done(p);
    const std::string summary = p.board->summary();
    const emu_test::CoreLine core = emu_test::core_line(summary);
    ASSERT_TRUE(core.found) << summary;
    EXPECT_EQ(core.asleep_pct, 0.0) << summary;
    const emu_test::SupplyLine supply = emu_test::supply_line(summary);
    ASSERT_TRUE(supply.found) << summary;
    EXPECT_EQ(supply.average_ma, supply.run_ma) << summary;
    EXPECT_NEAR(supply.run_ma, r.run_ma, 0.005) << summary;
    EXPECT_NEAR(supply.sleep_ma, r.sleep_ma, 0.005) << summary;
    EXPECT_EQ(supply.hclk_mhz, 16.0);
    EXPECT_EQ(supply.clocked, "GPIOC");
    EXPECT_EQ(supply.datasheet, r.datasheet);
  }
}

// ---------------------------------------------------------------------------------------------
// USART1: frame timing and the baud-rate check

TEST(Usart, FramesTakeTenBitTimesAtTheProgrammedRate) {
  const Probe p = run_probe("usart_9600");
  expect_done(p);
  const auto &bytes = p.board->usart().bytes();
  ASSERT_EQ(bytes.size(), 2U);
  EXPECT_EQ(bytes[0].value, 'O');
  EXPECT_EQ(bytes[1].value, 'K');
  // BRR 0x683 = 1667 clocks of 16 MHz per bit, ten bits per 8N1 frame.
  const emu::Time frame = 10ULL * 1667ULL * emu::quanta_per_cycle(16'000'000);
  EXPECT_EQ(bytes[0].end - bytes[0].start, frame);
  EXPECT_EQ(bytes[1].end - bytes[1].start, frame);
  EXPECT_GE(bytes[1].start, bytes[0].end) << "TC waited for the whole first frame";
  EXPECT_NEAR(p.board->usart().baud(), 9598.08, 0.01);
  for (const emu::Fault &f : p.board->context().faults) EXPECT_NE(f.kind, FaultKind::baud_rate);
}

// 2.1 % off: within what a receiver tolerates at 16x oversampling, with no margin left: a
// warning, and the run goes on.
TEST(Usart, BaudRateTwoPercentOffIsAWarningAndNotAFault) {
  const Probe p = run_probe("usart_off_baud");
  expect_done(p);
  ASSERT_EQ(p.board->usart().bytes().size(), 1U) << "the run goes on and the byte is sent";
  for (const emu::Fault &f : p.board->context().faults) {
    EXPECT_NE(f.kind, FaultKind::baud_rate) << p.board->summary();
  }
  EXPECT_NE(p.board->summary().find("warning: USART1 runs at 9803.9 baud, 2.12 % from 9600: "
                                    "within the 3.75 % that a receiver tolerates at 16x"),
            std::string::npos)
      << p.board->summary();
  // Each line led by its severity and counted: the warning, the end in done() as a fault, and
  // the probe's 16 MHz core clock as a note.
  EXPECT_NE(p.board->summary().find("\n  fault: hang at "), std::string::npos)
      << p.board->summary();
  EXPECT_NE(p.board->summary().find("\n  verdicts: 1 fault, 1 warning, 1 note\n"),
            std::string::npos)
      << p.board->summary();
}

TEST(Usart, OpenDrainTxWithoutPullUpNeverReachesTheLine) {
  const Probe p = run_probe("usart_open_drain");
  expect_done(p);
  EXPECT_TRUE(p.board->usart().bytes().empty());
  EXPECT_NE(p.board->summary().find("open-drain with no pull-up"), std::string::npos)
      << p.board->summary();
}

TEST(StartUp, BssClearedBeforeMainPassesTheCheck) {
  const Probe p = run_probe("bss_cleared");
  expect_done(p);
  EXPECT_EQ(p.result(0), 0U) << "ticks read as zero in main";
}

// WFI with SysTick never armed: the core would sleep for ever; the run ends at once with the
// sleeping instruction named, not after ten silent seconds.
TEST(Hang, SleepWithNothingToWakeTheCore) {
  emu::Options opt;
  opt.image = std::string(PROBE_DIR) + "/probe_sleep_no_tick.elf";
  Board board(opt);
  std::string error;
  ASSERT_TRUE(board.power_on(error)) << error;
  EXPECT_EQ(board.run(20 * emu::kQuantaPerSecond), FaultKind::hang) << board.summary();
  const emu::Fault *f = board.stop_fault();
  ASSERT_NE(f, nullptr);
  EXPECT_NE(f->what.find("WFI with nothing to wake the core"), std::string::npos) << f->what;
  EXPECT_LT(f->when, emu::kQuantaPerMs);
  EXPECT_FALSE(f->imprecise);
  uint32_t insn = 0;
  ASSERT_TRUE(board.peek(f->pc & ~3U, insn));
  EXPECT_EQ((f->pc & 2U) != 0 ? insn >> 16 : insn & 0xFFFFU, 0xBF30U) << "not at the WFI";
  EXPECT_NE(board.where(f->pc).find("_Handler+"), std::string::npos) << board.where(f->pc);
  EXPECT_NE(board.summary().find("fault: hang"), std::string::npos);
}

// A tick taken while the thread polls is applied without the core only when the handler gives
// every register back: this one moves r4, so each of its 50 ticks must reach the core's r4.
TEST(Warp, AHandlerThatMovesARegisterRunsOnTheCore) {
  for (const bool warp : {false, true}) {
    emu::Options opt = at_the_probes_address();
    opt.warp = warp;
    const Probe p = run_probe("tick_moves_r4", opt);
    expect_done(p);
    EXPECT_EQ(p.result(1), 50U) << "warp " << warp;
    EXPECT_EQ(p.result(0), 50U) << "warp " << warp << ": r4 as the handler left it";
  }
}

TEST(Hang, TenSecondsWithoutOutputOrBusTrafficWhileTheTickRuns) {
  emu::Options opt;
  opt.image = std::string(PROBE_DIR) + "/probe_silent_ticking.elf";
  Board board(opt);
  std::string error;
  ASSERT_TRUE(board.power_on(error)) << error;
  EXPECT_EQ(board.run(9 * emu::kQuantaPerSecond), FaultKind::none) << board.summary();
  EXPECT_EQ(board.run(2 * emu::kQuantaPerSecond), FaultKind::hang) << board.summary();
  EXPECT_NE(board.stop_fault()->what.find("for 10 s"), std::string::npos);
  EXPECT_GT(board.scs().ticks(), 9900U) << "the core was busy with its tick throughout";
}

// The same verdicts for an image without symbols: handlers are known by their vector slots and
// Error_Handler by its endless loop with interrupts masked; only the names in messages go.
class Stripped : public ::testing::TestWithParam<const char *> {};
TEST_P(Stripped, SameVerdictWithoutSymbols) {
  const std::string name = GetParam();
  const Probe named = run_probe(name);
  const Probe bare = run_probe(name + "_stripped");
  EXPECT_TRUE(bare.board->image().symbols.empty());
  EXPECT_EQ(bare.stop, named.stop) << bare.board->summary();
  EXPECT_EQ(bare.board->exit_status(), named.board->exit_status());
  ASSERT_NE(bare.board->stop_fault(), nullptr);
  EXPECT_EQ(bare.board->stop_fault()->pc, named.board->stop_fault()->pc);
}
INSTANTIATE_TEST_SUITE_P(Probes, Stripped,
                         ::testing::Values("hard_fault", "default_handler", "error_handler",
                                           "bad_jump", "fpu_off", "systick"));

// Only a linked ARM executable with something to load is an image; the rest is refused with a
// reason before the board starts.
TEST(Loader, RefusesWhatIsNotALinkedArmImage) {
  const struct {
    std::string path;
    const char *reason;
  } rows[] = {
      {std::string(PROBE_DIR) + "/probe_unlinked.o", "not a linked executable"},
      {std::string(PROBE_SOURCE_DIR) + "/probe.ld", "not a 32-bit ELF"},
      {std::string(PROBE_DIR) + "/no-such-image", "No such file"},
  };
  for (const auto &r : rows) {
    emu::ElfImage image;
    std::string error;
    EXPECT_FALSE(emu::load_elf(r.path, image, error)) << r.path;
    EXPECT_NE(error.find(r.reason), std::string::npos) << r.path << ": " << error;
  }
  emu::ElfImage image;
  std::string error;
  const std::string good = std::string(PROBE_DIR) + "/probe_systick.elf";
  EXPECT_TRUE(emu::load_elf(good, image, error)) << error;
  EXPECT_FALSE(image.segments.empty());

  // Cut short inside the code: the headers are there, the segment's bytes are not.
  std::FILE *in = std::fopen(good.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  std::string bytes(512, '\0');
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), in));
  std::fclose(in);
  const std::string cut = std::string(PROBE_DIR) + "/probe_truncated.elf";
  std::FILE *out = std::fopen(cut.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fclose(out);
  EXPECT_FALSE(emu::load_elf(cut, image, error));
  EXPECT_NE(error.find("is truncated: segment"), std::string::npos) << error;
  std::remove(cut.c_str());
}

}  // namespace
