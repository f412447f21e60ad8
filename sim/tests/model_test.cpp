// The sensor model at wire level: what a bus owner sees byte by byte.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "bmp280_model.h"
#include "compensation_reference.h"
#include "faulty_target.h"

namespace {

using sim::Bmp280Model;
using sim::Chip;
using sim::Fault;
using sim::FaultRule;

// A bus master that drives a device directly, one register transaction at a time.
struct Master {
  sim::I2cTarget &m;
  uint8_t address7 = 0x76;

  // START, address+W, register, repeated START, address+R, n bytes, STOP. Empty on a NACK.
  std::vector<uint8_t> read(uint8_t reg, std::size_t n) {
    std::vector<uint8_t> out;
    m.start();
    const bool ok = m.address(static_cast<uint8_t>(address7 << 1)) && m.write_byte(reg) &&
                    m.start() && m.address(static_cast<uint8_t>((address7 << 1) | 1));
    if (ok) {
      for (std::size_t i = 0; i < n; ++i) {
        out.push_back(m.read_byte(i + 1 < n));
      }
    }
    m.stop();
    return out;
  }
  uint8_t read1(uint8_t reg) {
    const auto v = read(reg, 1);
    return v.empty() ? uint8_t{0xEE} : v[0];
  }
  // START, address+W, bytes..., STOP. True when every byte was acknowledged.
  bool write(const std::vector<uint8_t> &bytes) {
    m.start();
    bool ok = m.address(static_cast<uint8_t>(address7 << 1));
    for (const uint8_t b : bytes) {
      ok = ok && m.write_byte(b);
    }
    m.stop();
    return ok;
  }
};

Master on(sim::I2cTarget &m, uint8_t address7 = 0x76) {
  return Master{m, address7};
}

TEST(Model, IdentityAndAddress) {
  Bmp280Model bme(Chip::bme280);
  Bmp280Model bmp(Chip::bmp280, 0x77);
  sim::FaultyTarget bmp_wire(bmp, 0x77);
  EXPECT_EQ(on(bme).read1(0xD0), 0x60);
  EXPECT_EQ(on(bmp_wire, 0x77).read1(0xD0), 0x58);
  // Another address: not acknowledged, nothing read.
  EXPECT_TRUE(on(bmp_wire, 0x76).read(0xD0, 1).empty());
  ASSERT_FALSE(bmp_wire.transactions().empty());
  EXPECT_FALSE(bmp_wire.transactions().back().acked);
  EXPECT_EQ(bmp_wire.transactions().back().address7, 0x76);
  bme.set_chip_id(0x55);
  EXPECT_EQ(on(bme).read1(0xD0), 0x55);
}

TEST(Model, CalibrationLayout) {
  Bmp280Model m(Chip::bme280);
  const sim::Calibration c = sim::example_calibration();
  const auto bytes = on(m).read(0x88, 24);
  ASSERT_EQ(bytes.size(), 24U);
  const uint16_t words[] = {c.T1,
                            static_cast<uint16_t>(c.T2),
                            static_cast<uint16_t>(c.T3),
                            c.P1,
                            static_cast<uint16_t>(c.P2),
                            static_cast<uint16_t>(c.P3),
                            static_cast<uint16_t>(c.P4),
                            static_cast<uint16_t>(c.P5),
                            static_cast<uint16_t>(c.P6),
                            static_cast<uint16_t>(c.P7),
                            static_cast<uint16_t>(c.P8),
                            static_cast<uint16_t>(c.P9)};
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(bytes[2 * i] | (bytes[2 * i + 1] << 8), words[i])
        << "word at 0x" << std::hex << (0x88 + 2 * i);
  }
  EXPECT_EQ(on(m).read1(0xA1), 75);
  EXPECT_EQ(on(m).read(0xE1, 2), (std::vector<uint8_t>{0x6A, 0x01}));  // 362
  EXPECT_EQ(on(m).read1(0xE7), 30);

  const struct {
    int16_t h4, h5;
    uint8_t e4, e5, e6;
  } split[] = {
      {330, 50, 0x14, 0x2A, 0x03}, {2309, 0, 0x90, 0x05, 0x00}, {4095, 4095, 0xFF, 0xFF, 0xFF}};
  for (const auto &s : split) {
    sim::Calibration h = c;
    h.H4 = s.h4;
    h.H5 = s.h5;
    m.set_calibration(h);
    EXPECT_EQ(on(m).read(0xE4, 3), (std::vector<uint8_t>{s.e4, s.e5, s.e6}))
        << "H4 " << s.h4 << " H5 " << s.h5;
  }
}

TEST(Model, Bmp280HasNoHumidityRegisters) {
  Bmp280Model m(Chip::bmp280);
  m.set_raw(0x12345, 0x54321, 0x6677);
  ASSERT_TRUE(on(m).write({0xF2, 0x03, 0xF4, 0x6F}));
  EXPECT_EQ(on(m).read1(0xA1), 0);
  EXPECT_EQ(on(m).read(0xE1, 7), std::vector<uint8_t>(7, 0));
  EXPECT_EQ(on(m).read1(0xF2), 0);
  EXPECT_EQ(on(m).read(0xF7, 8),
            (std::vector<uint8_t>{0x54, 0x32, 0x10, 0x12, 0x34, 0x50, 0x00, 0x00}));
}

TEST(Model, BurstPresentsRawValuesAndSkippedChannels) {
  Bmp280Model m(Chip::bme280);
  m.set_raw(0x80ABC, 0x50123, 0x6677);
  // Out of reset every channel is skipped: the chip's skip values.
  EXPECT_EQ(on(m).read(0xF7, 8),
            (std::vector<uint8_t>{0x80, 0x00, 0x00, 0x80, 0x00, 0x00, 0x80, 0x00}));
  // Humidity oversampling counts only from the next ctrl_meas write.
  ASSERT_TRUE(on(m).write({0xF2, 0x01}));
  ASSERT_TRUE(on(m).write({0xF4, 0x27}));  // T x1, P x1, normal
  EXPECT_EQ(on(m).read(0xF7, 8),
            (std::vector<uint8_t>{0x50, 0x12, 0x30, 0x80, 0xAB, 0xC0, 0x66, 0x77}));
  m.set_burst({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(on(m).read(0xF7, 8), std::vector<uint8_t>(8, 0xFF));
  m.set_raw(1, 2, 3);
  EXPECT_EQ(on(m).read(0xFD, 2), (std::vector<uint8_t>{0x00, 0x03}));
}

TEST(Model, WritesArePairsAndReadOnlyRegistersStay) {
  Bmp280Model m(Chip::bme280);
  sim::FaultyTarget w(m, 0x76);
  ASSERT_TRUE(on(w).write({0xF5, 0xF0, 0xF2, 0x05, 0xD0, 0x12}));
  EXPECT_EQ(m.reg(0xF5), 0xF0);
  EXPECT_EQ(m.reg(0xF2), 0x05);
  EXPECT_EQ(m.reg(0xD0), 0x60);
  ASSERT_EQ(w.transactions().size(), 1U);
  EXPECT_EQ(w.transactions()[0].reg, 0xF5);
  EXPECT_EQ(w.transactions()[0].written, (std::vector<uint8_t>{0xF0, 0xF2, 0x05, 0xD0, 0x12}));
  EXPECT_FALSE(w.transactions()[0].read);
}

TEST(Model, SoftResetHoldsStatusForReads) {
  Bmp280Model m(Chip::bme280);
  m.set_reset_busy_reads(3);
  ASSERT_TRUE(on(m).write({0xF5, 0xA0, 0xF4, 0x6F}));
  ASSERT_TRUE(on(m).write({0xE0, 0x12}));  // not the reset value
  EXPECT_EQ(m.resets(), 0U);
  EXPECT_EQ(m.reg(0xF4), 0x6F);

  ASSERT_TRUE(on(m).write({0xE0, 0xB6}));
  EXPECT_EQ(m.resets(), 1U);
  EXPECT_EQ(m.reg(0xF4), 0x00);
  EXPECT_EQ(m.reg(0xF5), 0x00);
  EXPECT_EQ(on(m).read1(0x88), 0x00);  // calibration not yet copied
  std::vector<uint8_t> status;
  status.reserve(5);
  for (int i = 0; i < 5; ++i) {
    status.push_back(on(m).read1(0xF3));
  }
  EXPECT_EQ(status, (std::vector<uint8_t>{1, 1, 1, 0, 0}));
  EXPECT_EQ(on(m).read1(0x88), 28100 & 0xFF);
}

TEST(Model, SoftResetHoldsStatusForTime) {
  Bmp280Model m(Chip::bmp280);
  m.set_reset_busy_us(2000);
  m.set_time_us(1000);
  ASSERT_TRUE(on(m).write({0xE0, 0xB6}));
  m.set_time_us(2999);
  EXPECT_EQ(on(m).read1(0xF3) & 1, 1);
  m.set_time_us(3000);
  EXPECT_EQ(on(m).read1(0xF3) & 1, 0);
  m.set_time_us(100);  // time does not run backwards
  EXPECT_EQ(m.reg(0xF3) & 1, 0);
}

TEST(Model, ForcedConversionReturnsToSleep) {
  Bmp280Model m(Chip::bme280);
  m.set_conversion_us(8000);
  m.set_time_us(10000);
  ASSERT_TRUE(on(m).write({0xF4, 0x6D}));  // T x4, P x4, forced
  EXPECT_EQ(m.reg(0xF3), 0x08);
  EXPECT_EQ(m.reg(0xF4), 0x6D);
  m.set_time_us(17999);
  EXPECT_EQ(on(m).read1(0xF3), 0x08);
  m.set_time_us(18000);
  EXPECT_EQ(on(m).read1(0xF3), 0x00);
  EXPECT_EQ(on(m).read1(0xF4), 0x6C);
  // Normal mode does not show a conversion and keeps its mode.
  ASSERT_TRUE(on(m).write({0xF4, 0x6F}));
  m.set_time_us(100000);
  EXPECT_EQ(m.reg(0xF3), 0x00);
  EXPECT_EQ(m.reg(0xF4), 0x6F);
}

TEST(Model, ForcedConversionTimeFollowsOversampling) {
  Bmp280Model m(Chip::bme280);
  ASSERT_TRUE(on(m).write({0xF2, 0x01, 0xF4, 0x25}));  // all x1, forced
  // 1 ms + 2 ms (T) + 2.5 ms (P) + 2.5 ms (H).
  m.set_time_us(7999);
  EXPECT_EQ(m.reg(0xF3), 0x08);
  m.set_time_us(8000);
  EXPECT_EQ(m.reg(0xF3), 0x00);
}

// Physical values come back through the compensation to within its resolution.
TEST(Model, PhysicalValuesRoundTrip) {
  struct Row {
    double celsius, pascal, rh;
  };
  const Row rows[] = {{25.0, 101325.0, 46.3}, {-10.5, 90000.0, 5.0}, {40.0, 110000.0, 95.0}};
  for (const Row &r : rows) {
    Bmp280Model m(Chip::bme280);
    m.set_physical(r.celsius, r.pascal, r.rh);
    const sim::Calibration c = m.calibration();
    int32_t fine = 0;
    const int32_t t = sim::ref::compensate_temperature(c, m.raw_temperature(), &fine);
    const uint32_t p = sim::ref::compensate_pressure(c, m.raw_pressure(), fine);
    const uint32_t h = sim::ref::compensate_humidity(c, m.raw_humidity(), fine);
    SCOPED_TRACE(testing::Message()
                 << r.celsius << " degC " << r.pascal << " Pa " << r.rh << " %RH -> raw "
                 << m.raw_temperature() << " " << m.raw_pressure() << " " << m.raw_humidity());
    EXPECT_NEAR(t / 100.0, r.celsius, 0.011);
    EXPECT_NEAR(fine / 5120.0, r.celsius, 0.002);  // raw temperature steps of 8 count
    EXPECT_NEAR(p / 256.0, r.pascal, 0.2);
    EXPECT_NEAR(h / 1024.0, r.rh, 0.02);
    // Nearest: a neighbouring raw pressure is not closer.
    for (const int32_t d : {-1, 1}) {
      const uint32_t q = sim::ref::compensate_pressure(c, m.raw_pressure() + d, fine);
      EXPECT_GE(std::fabs(q / 256.0 - r.pascal), std::fabs(p / 256.0 - r.pascal));
    }
  }
}

TEST(ModelFaults, NackAddressByTransactionNumber) {
  Bmp280Model m(Chip::bme280);
  sim::FaultyTarget w(m, 0x76);
  w.add_fault(FaultRule{Fault::nack_address, 2, -1, 2});
  Master bus = on(w);
  EXPECT_EQ(bus.read1(0xD0), 0x60);        // 1
  EXPECT_TRUE(bus.read(0xD0, 1).empty());  // 2
  EXPECT_TRUE(bus.read(0xD0, 1).empty());  // 3
  EXPECT_EQ(bus.read1(0xD0), 0x60);        // 4
  ASSERT_EQ(w.transactions().size(), 4U);
  EXPECT_EQ(w.transactions()[1].number, 2U);
  EXPECT_FALSE(w.transactions()[1].acked);
  EXPECT_TRUE(w.transactions()[3].acked);
}

TEST(ModelFaults, RegisterRulesHitOnlyTheirRegister) {
  Bmp280Model m(Chip::bme280);
  sim::FaultyTarget w(m, 0x76);
  w.add_fault(FaultRule{Fault::nack_address, 1, 0xF7, 1});
  w.add_fault(FaultRule{Fault::nack_data, 1, 0xF5, sim::kForever});
  Master bus = on(w);
  EXPECT_TRUE(bus.write({0xF7, 0x00}));  // a write to 0xF7 keeps its address
  EXPECT_EQ(bus.read(0xD0, 1).size(), 1U);
  EXPECT_TRUE(bus.read(0xF7, 6).empty());   // the read phase's address is refused
  EXPECT_EQ(bus.read(0xF7, 6).size(), 6U);  // count used up
  EXPECT_EQ(bus.read(0xF5, 1).size(), 1U);  // a read has no data byte for nack_data
  EXPECT_FALSE(bus.write({0xF5, 0xA0}));
  EXPECT_FALSE(bus.write({0xF5, 0xA0}));
  EXPECT_EQ(m.reg(0xF5), 0x00);  // the refused byte was not taken
  EXPECT_TRUE(bus.write({0xF4, 0x27}));
}

TEST(ModelFaults, RegisterByteNackHitsReadsAndWritesAndLeavesThePointer) {
  Bmp280Model m(Chip::bme280);
  sim::FaultyTarget w(m, 0x76);
  w.add_fault(FaultRule{Fault::nack_register, 2, -1, 2});
  Master bus = on(w);
  EXPECT_EQ(bus.read1(0xD0), 0x60);        // 1: before the rule
  EXPECT_TRUE(bus.read(0xF7, 6).empty());  // 2: the register byte is refused
  EXPECT_FALSE(bus.write({0xF5, 0xA0}));   // 3: likewise for a write
  EXPECT_EQ(m.reg(0xF5), 0x00);            // nothing was written
  EXPECT_TRUE(bus.write({0xF5, 0xA0}));    // 4: count used up
  EXPECT_EQ(m.reg(0xF5), 0xA0);
  ASSERT_EQ(w.transactions().size(), 4U);
  EXPECT_FALSE(w.transactions()[1].acked);
  EXPECT_FALSE(w.transactions()[2].acked);
}

TEST(Model, BurstsPastTheLastResultRegisterAreCounted) {
  struct Case {
    Chip chip;
    uint8_t first;
    size_t length;
    uint32_t past;
  };
  for (const Case c : {Case{Chip::bme280, 0xF7, 8, 0}, Case{Chip::bme280, 0xF7, 9, 1},
                       Case{Chip::bme280, 0xFE, 3, 2}, Case{Chip::bmp280, 0xF7, 6, 0},
                       Case{Chip::bmp280, 0xF7, 7, 1}, Case{Chip::bme280, 0x88, 26, 0}}) {
    Bmp280Model m(c.chip);
    Master bus = on(m);
    EXPECT_EQ(bus.read(c.first, c.length).size(), c.length);
    EXPECT_EQ(m.reads_past_end(), c.past) << static_cast<int>(c.first) << " x" << c.length;
  }
}

TEST(ModelFaults, StretchAndHoldFollowTime) {
  Bmp280Model m(Chip::bme280);
  sim::FaultyTarget w(m, 0x76);
  w.add_fault(FaultRule{Fault::stretch_clock, 1, -1, 1, 5});
  w.set_time_us(100);
  w.start();
  EXPECT_TRUE(w.address(0xEC));
  EXPECT_TRUE(w.holds_scl());
  EXPECT_EQ(w.scl_release_us(), 5100U);
  w.set_time_us(5100);
  EXPECT_FALSE(w.holds_scl());
  w.stop();

  w.add_fault(FaultRule{Fault::hold_bus, 2, -1, 1, 3});
  EXPECT_FALSE(w.start());  // transaction 2: SDA held, no START
  EXPECT_TRUE(w.holds_sda());
  EXPECT_EQ(w.sda_release_us(), 8100U);
  EXPECT_FALSE(w.start());  // transaction 3: still held
  w.bus_recovery();
  EXPECT_FALSE(w.holds_sda());
  EXPECT_EQ(on(w).read1(0xD0), 0x60);
  EXPECT_EQ(w.transaction_count(), 4U);
}

TEST(Model, PhysicalValuesOutsideTheOperatingRangeAreNamed) {
  const struct {
    double c, pa, rh;
    const char *error;  // the start of the text, or null
  } rows[] = {
      {22.5, 101325, 45, nullptr},
      {-40, 30000, 0, nullptr},
      {85, 110000, 100, nullptr},
      {-40.01, 101325, 45, "the temperature"},
      {85.01, 101325, 45, "the temperature"},
      {std::numeric_limits<double>::quiet_NaN(), 101325, 45, "the temperature"},
      {22.5, 29999, 45, "the pressure"},
      {22.5, std::numeric_limits<double>::infinity(), 45, "the pressure"},
      {22.5, 101325, -0.1, "the humidity"},
      {22.5, 101325, std::numeric_limits<double>::quiet_NaN(), "the humidity"},
  };
  for (const auto &r : rows) {
    const char *got = sim::physical_range_error(r.c, r.pa, r.rh);
    SCOPED_TRACE(testing::Message() << r.c << " C, " << r.pa << " Pa, " << r.rh << " %RH");
    if (r.error == nullptr) {
      EXPECT_EQ(got, nullptr) << got;
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(std::string(got).rfind(r.error, 0), 0U) << got;
    }
  }
}

}  // namespace

namespace {

// A long run costs bounded memory: the log keeps the recent transactions and the count goes on.
TEST(ModelLog, KeepsAtMostTwiceItsLimitAndTheNewest) {
  Bmp280Model m(Chip::bme280);
  sim::FaultyTarget w(m, 0x76);
  w.set_log_limit(8);
  for (int i = 0; i < 100; ++i) {
    on(w).read1(0xD0);
    ASSERT_LE(w.transactions().size(), 16U) << "after " << i + 1;
  }
  EXPECT_EQ(w.transaction_count(), 100U);
  ASSERT_GE(w.transactions().size(), 8U);
  EXPECT_EQ(w.transactions().back().number, 100U);
  EXPECT_EQ(w.transactions().front().number, 101U - static_cast<uint32_t>(w.transactions().size()));
  w.set_log_limit(0);
  on(w).read1(0xD0);
  ASSERT_EQ(w.transactions().size(), 1U) << "only the latest";
  EXPECT_EQ(w.transactions()[0].number, 101U);
  EXPECT_EQ(w.transactions()[0].readout, std::vector<uint8_t>{0x60});
}

// "The second read of 0xF7 fails": a register rule lets its first matches pass, and two such
// rules count the same transactions.
TEST(ModelFaults, SkipCountsEveryMatchingTransaction) {
  Bmp280Model m(Chip::bme280);
  sim::FaultyTarget w(m, 0x76);
  FaultRule second;
  second.reg = 0xF7;
  second.skip = 1;
  FaultRule first;
  first.reg = 0xF7;
  w.add_fault(second);
  w.add_fault(first);
  EXPECT_FALSE(on(w).read(0xD0, 1).empty()) << "another register";
  EXPECT_TRUE(on(w).read(0xF7, 6).empty()) << "first burst";
  EXPECT_TRUE(on(w).read(0xF7, 6).empty()) << "second burst";
  EXPECT_FALSE(on(w).read(0xF7, 6).empty()) << "third burst";
}

}  // namespace

namespace {

// The chip after its supply came back: registers at their reset values, the results at their
// reset values until a conversion completes, the calibration as it was.
TEST(Model, PowerLossLeavesThePowerOnState) {
  Bmp280Model m(Chip::bme280);
  sim::FaultyTarget w(m, 0x76);
  m.set_raw(0x12345, 0x54321, 0x6677);
  Master bus = on(w);
  const std::vector<uint8_t> calibration = bus.read(0x88, 26);   // 1
  ASSERT_TRUE(bus.write({0xF2, 0x05, 0xF5, 0xA0, 0xF4, 0x27}));  // 2: normal mode
  const std::vector<uint8_t> measured{0x54, 0x32, 0x10, 0x12, 0x34, 0x50, 0x66, 0x77};
  ASSERT_EQ(bus.read(0xF7, 8), measured);  // 3
  w.add_fault(FaultRule{Fault::power_loss, 4});
  EXPECT_EQ(bus.read(0xF2, 4), (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x00}))  // 4
      << "ctrl_hum, status, ctrl_meas (sleep), config";
  EXPECT_EQ(bus.read(0xF7, 8),
            (std::vector<uint8_t>{0x80, 0x00, 0x00, 0x80, 0x00, 0x00, 0x80, 0x00}));
  EXPECT_EQ(bus.read(0x88, 26), calibration);
  EXPECT_EQ(bus.read1(0xD0), 0x60);
  // A forced conversion brings the results back once it has completed.
  ASSERT_TRUE(bus.write({0xF2, 0x01, 0xF4, 0x25}));
  EXPECT_EQ(bus.read(0xF7, 8)[0], 0x80) << "still converting";
  m.set_time_us(1'000'000);
  EXPECT_EQ(bus.read(0xF7, 8), measured);
  EXPECT_EQ(m.resets(), 0U) << "not a soft reset";
}

}  // namespace
