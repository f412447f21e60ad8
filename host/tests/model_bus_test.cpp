// The host bus back-end: wire order, timing at 100 kHz, and how wire faults become HAL statuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bmp280_model.h"
#include "faulty_target.h"
#include "model_bus.h"

namespace {

using fw_host::ModelBus;
using sim::Bmp280Model;
using sim::Chip;
using sim::Fault;
using sim::FaultRule;

constexpr uint16_t kDev = 0xEC;  // 0x76 left-aligned

// Declaration order matters: the wire refers to the model and the bus to the wire, so each is
// built after what it uses and destroyed before it.
class ModelBusTest : public testing::Test {
 protected:
  HAL_StatusTypeDef read(uint8_t reg, uint16_t n, uint32_t timeout_ms = 5000) {
    got.assign(n, 0xAA);
    return bus.mem_read(kDev, reg, I2C_MEMADD_SIZE_8BIT, got.data(), n, timeout_ms);
  }
  HAL_StatusTypeDef write(uint8_t reg, uint8_t value, uint32_t timeout_ms = 10000) {
    return bus.mem_write(kDev, reg, I2C_MEMADD_SIZE_8BIT, &value, 1, timeout_ms);
  }

  Bmp280Model model{Chip::bme280};
  sim::FaultyTarget wire{model, model.address7()};
  ModelBus bus{wire};
  std::vector<uint8_t> got;
};

TEST_F(ModelBusTest, ReadAndWriteReachTheRegistersInBusOrder) {
  ASSERT_EQ(read(0xD0, 1), HAL_OK);
  EXPECT_EQ(got, std::vector<uint8_t>{0x60});
  ASSERT_EQ(write(0xF5, 0xA0), HAL_OK);
  EXPECT_EQ(model.reg(0xF5), 0xA0);
  ASSERT_EQ(read(0xE4, 3), HAL_OK);
  // The middle byte is shared: H4 is 0x13 followed by its low nibble E, and H5 is 0x02 followed by
  // its high nibble 8.
  EXPECT_EQ(got, (std::vector<uint8_t>{0x13, 0x8E, 0x02}));  // H4 0x13E, H5 0x028

  const auto &log = wire.transactions();
  ASSERT_EQ(log.size(), 3U);
  EXPECT_TRUE(log[0].read);
  EXPECT_EQ(log[0].reg, 0xD0);
  EXPECT_EQ(log[0].readout, std::vector<uint8_t>{0x60});
  EXPECT_FALSE(log[1].read);
  EXPECT_EQ(log[1].written, std::vector<uint8_t>{0xA0});
  EXPECT_EQ(log[2].readout.size(), 3U);
}

// START + address + register + repeated START + address + N bytes + STOP, 9 bit times a byte.
TEST_F(ModelBusTest, DurationsAtOneHundredKilohertz) {
  // A read costs 30 + 9N bits of 10 us: START, three 9-bit bytes, repeated START, STOP and the
  // data, so N = 6 gives 84 bits or 840 us. A one-byte write has no second address: 29 bits, 290
  // us.
  const struct {
    bool is_read;
    uint16_t n;
    uint64_t us;
  } rows[] = {{true, 1, 390}, {true, 2, 480}, {true, 6, 840}, {true, 8, 1020}, {false, 1, 290}};
  uint64_t total = 0;
  for (const auto &r : rows) {
    ASSERT_EQ(r.is_read ? read(0xF7, r.n) : write(0xF4, 0x00), HAL_OK);
    EXPECT_EQ(bus.last_duration_us(), r.us) << (r.is_read ? "read " : "write ") << r.n;
    total += r.us;
  }
  EXPECT_EQ(bus.now_us(), total);  // without a clock the adapter keeps its own
}

TEST_F(ModelBusTest, ClockComesFromTheHostWhenGiven) {
  uint64_t host_now = 7000000;
  // The lambda captures host_now by reference, so the bus sees time move only when the test
  // changes it; the transactions themselves do not age the reset.
  bus.set_clock([&host_now] { return host_now; });
  model.set_reset_busy_us(2000);
  ASSERT_EQ(write(0xE0, 0xB6), HAL_OK);
  ASSERT_EQ(read(0xF3, 1), HAL_OK);
  EXPECT_EQ(got[0] & 1, 1);
  host_now += 2000;
  ASSERT_EQ(read(0xF3, 1), HAL_OK);
  EXPECT_EQ(got[0] & 1, 0);
}

TEST_F(ModelBusTest, AbsentOrOtherAddressIsAnError) {
  got.assign(1, 0xAA);
  // 0xEE is 0x77 left-aligned, while the model answers at 0x76. The transfer ends after the
  // address byte, so the 0xAA in the buffer must survive.
  EXPECT_EQ(bus.mem_read(0xEE, 0xD0, I2C_MEMADD_SIZE_8BIT, got.data(), 1, 5000), HAL_ERROR);
  EXPECT_EQ(got[0], 0xAA);
  EXPECT_EQ(bus.last_duration_us(), 110U);  // START, address, STOP
}

// One row of the fault table. In the rule, the third value is the register that triggers the
// fault, -1 for any, and the last is the hold in milliseconds.
struct FaultCase {
  const char *name;
  FaultRule rule;
  bool is_read;
  uint32_t timeout_ms;
  HAL_StatusTypeDef status;
  uint64_t duration_us;
};

TEST_F(ModelBusTest, FaultsBecomeStatuses) {
  // Durations are the bits sent plus the wait. SDA grabbed after the register costs 19 bits and
  // the 25 ms busy time-out, 25190 us. A 5 ms grab ends in time, yet the transaction is still
  // lost: 190 + 5000 us and HAL_ERROR.
  const FaultCase cases[] = {
      {"address NACK", {Fault::nack_address, 1, -1, 1, 0}, true, 5000, HAL_ERROR, 110},
      {"read-phase address NACK", {Fault::nack_address, 1, 0xF7, 1, 0}, true, 5000, HAL_ERROR, 300},
      {"data NACK", {Fault::nack_data, 1, -1, 1, 0}, false, 10000, HAL_ERROR, 290},
      {"stretch past a read's time-out",
       {Fault::stretch_clock, 1, -1, 1, 6000},
       true,
       5000,
       HAL_TIMEOUT,
       5000000},
      {"same stretch within a write's time-out",
       {Fault::stretch_clock, 1, -1, 1, 6000},
       false,
       10000,
       HAL_OK,
       6000290},
      {"stretch after the register",
       {Fault::stretch_clock, 1, 0xF7, 1, 6000},
       true,
       5000,
       HAL_TIMEOUT,
       5000000},
      {"bus held past the busy time-out",
       {Fault::hold_bus, 1, -1, 1, 6000},
       true,
       5000,
       HAL_BUSY,
       25000},
      {"short hold is waited out", {Fault::hold_bus, 1, -1, 1, 10}, true, 5000, HAL_OK, 10390},
      {"SDA grabbed after the register",
       {Fault::hold_bus, 1, 0xF7, 1, 6000},
       true,
       5000,
       HAL_BUSY,
       25190},
      {"SDA grabbed briefly after the register",
       {Fault::hold_bus, 1, 0xF7, 1, 5},
       true,
       5000,
       HAL_ERROR,
       5190},
  };
  for (const FaultCase &c : cases) {
    // Each case gets its own model, wire and bus, so no fault or transaction count carries over
    // from the row before.
    Bmp280Model m(Chip::bme280);
    sim::FaultyTarget w(m, m.address7());
    ModelBus b(w);
    w.add_fault(c.rule);
    uint8_t byte = 0x00;
    const HAL_StatusTypeDef s =
        c.is_read ? b.mem_read(kDev, 0xF7, I2C_MEMADD_SIZE_8BIT, &byte, 1, c.timeout_ms)
                  : b.mem_write(kDev, 0xF7, I2C_MEMADD_SIZE_8BIT, &byte, 1, c.timeout_ms);
    EXPECT_EQ(s, c.status) << c.name;
    EXPECT_EQ(b.last_duration_us(), c.duration_us) << c.name;
    // Whatever happened, the next transaction goes through once the hold is over.
    b.advance_us(10000000);
    EXPECT_EQ(b.mem_read(kDev, 0xD0, I2C_MEMADD_SIZE_8BIT, &byte, 1, 5000), HAL_OK) << c.name;
    EXPECT_EQ(byte, 0x60) << c.name;
  }
}

TEST_F(ModelBusTest, HeldBusStaysBusyUntilReleased) {
  wire.add_fault(FaultRule{Fault::hold_bus, 1, -1, 1, 100});
  EXPECT_EQ(read(0xD0, 1), HAL_BUSY);  // 25 ms
  EXPECT_EQ(read(0xD0, 1), HAL_BUSY);  // 50 ms
  EXPECT_EQ(read(0xD0, 1), HAL_BUSY);  // 75 ms
  EXPECT_EQ(read(0xD0, 1), HAL_OK);    // released at 100 ms, within this call's wait
  // Three busy calls used up 75 ms of the hold, so this one waits the remaining 25 ms and then
  // spends 390 us on the one-byte read.
  EXPECT_EQ(bus.last_duration_us(), 25000U + 390U);
  wire.add_fault(FaultRule{Fault::hold_bus, 1, -1, 1, 100});
  EXPECT_EQ(read(0xD0, 1), HAL_BUSY);
  // Only 25 ms of the new 100 ms hold have passed, so the next read succeeds because recovery ends
  // the hold, not because time does.
  wire.bus_recovery();
  EXPECT_EQ(read(0xD0, 1), HAL_OK);
}

}  // namespace
