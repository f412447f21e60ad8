// The driver against the sensor model through the host bus back-end: whole scenarios, with the
// model's own timing and faults.
#include <gtest/gtest.h>

#include "bmp280_model.h"
#include "faulty_target.h"
#include "driver_fixture.h"
#include "model_bus.h"

namespace {

using driver_test::make_handle;
using sim::Bmp280Model;
using sim::Chip;
using sim::Fault;
using sim::FaultRule;

class DriverOnModel : public testing::Test {
 protected:
  explicit DriverOnModel(Chip chip = Chip::bme280, uint8_t address7 = 0x76)
      : model(chip, address7), wire(model, address7), bus(wire) {
    hal_host::set_i2c_bus(&bus);
    bmp280_init_default_params(&dev.params);
  }
  ~DriverOnModel() override { hal_host::set_i2c_bus(nullptr); }

  bool init() { return bmp280_init(&dev, &dev.params); }

  Bmp280Model model;
  sim::FaultyTarget wire;
  fw_host::ModelBus bus;
  BMP280_HandleTypedef dev = make_handle();
};

TEST_F(DriverOnModel, Bme280PhysicalValuesComeBack) {
  model.set_physical(23.5, 98765.4, 41.2);
  ASSERT_TRUE(init());
  EXPECT_EQ(dev.id, BME280_CHIP_ID);
  EXPECT_EQ(model.resets(), 1U);
  EXPECT_EQ(model.reg(0xF5), 0x60);
  EXPECT_EQ(model.reg(0xF2), 0x03);
  EXPECT_EQ(model.reg(0xF4), 0x6F);
  // The model keeps status bit 0 set for 2 ms after the reset: the driver waited for it.
  std::size_t status_reads = 0;
  for (const auto &t : wire.transactions()) {
    status_reads += t.reg == 0xF3 ? 1U : 0U;
  }
  EXPECT_GT(status_reads, 1U);
  EXPECT_EQ(dev.dig_H4, 318);
  EXPECT_EQ(dev.dig_H5, 40);

  float t = 0;
  float p = 0;
  float h = 0;
  ASSERT_TRUE(bmp280_read_float(&dev, &t, &p, &h));
  EXPECT_NEAR(t, 23.5f, 0.011f);
  EXPECT_NEAR(p, 98765.4f, 0.5f);
  EXPECT_NEAR(h, 41.2f, 0.05f);
  EXPECT_EQ(wire.transactions().back().readout.size(), 8U);
}

TEST_F(DriverOnModel, WithoutTheWaitTheCalibrationWouldBeZero) {
  // The poll is what gets a real calibration: with bit 0 set for 30 status reads the driver
  // reads the calibration only after the 31st.
  model.set_reset_busy_reads(30);
  ASSERT_TRUE(init());
  EXPECT_EQ(dev.dig_T1, 28100);
  EXPECT_EQ(wire.transaction_count(), 2U + 31U + 12U + 6U + 3U);
}

class Bmp280OnModel : public DriverOnModel {
 protected:
  Bmp280OnModel() : DriverOnModel(Chip::bmp280, 0x77) { dev.addr = BMP280_I2C_ADDRESS_1; }
};

TEST_F(Bmp280OnModel, PhysicalValuesAndNoHumidity) {
  model.set_physical(-5.25, 101325.0, 0.0);
  ASSERT_TRUE(init());
  EXPECT_EQ(dev.id, BMP280_CHIP_ID);
  float t = 0;
  float p = 0;
  float h = 12.0f;
  ASSERT_TRUE(bmp280_read_float(&dev, &t, &p, &h));
  EXPECT_NEAR(t, -5.25f, 0.011f);
  EXPECT_NEAR(p, 101325.0f, 0.5f);
  EXPECT_EQ(h, 0.0f);
  EXPECT_EQ(wire.transactions().back().readout.size(), 6U);
  for (const auto &tr : wire.transactions()) {
    EXPECT_NE(tr.reg, 0xF2) << "no humidity control on a BMP280";
    EXPECT_EQ(tr.address7, 0x77);
  }
}

TEST_F(DriverOnModel, AbsentSensor) {
  dev.addr = BMP280_I2C_ADDRESS_1;  // the model answers at 0x76 only
  EXPECT_FALSE(init());
  ASSERT_EQ(wire.transactions().size(), 1U);
  EXPECT_FALSE(wire.transactions()[0].acked);
  EXPECT_EQ(model.resets(), 0U);
}

TEST_F(DriverOnModel, UnknownChip) {
  model.set_chip_id(0x55);
  EXPECT_FALSE(init());
  EXPECT_EQ(dev.id, 0x55);
  EXPECT_EQ(model.resets(), 0U);
}

TEST_F(DriverOnModel, StatusPollIsBounded) {
  const struct {
    const char *name;
    void (*arrange)(Bmp280Model &, sim::FaultyTarget &);
  } rows[] = {
      {"bit 0 never clears",
       [](Bmp280Model &m, sim::FaultyTarget &) { m.set_reset_busy_reads(sim::kForever); }},
      {"sensor stops answering after the reset",
       [](Bmp280Model &, sim::FaultyTarget &w) {
         w.add_fault(FaultRule{Fault::nack_address, 3, -1, sim::kForever});
       }},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    Bmp280Model m(Chip::bme280);
    sim::FaultyTarget w(m, m.address7());
    fw_host::ModelBus b(w);
    hal_host::set_i2c_bus(&b);
    r.arrange(m, w);
    BMP280_HandleTypedef d = make_handle();
    bmp280_init_default_params(&d.params);
    EXPECT_FALSE(bmp280_init(&d, &d.params));
    EXPECT_EQ(w.transaction_count(), 2U + BMP280_STATUS_POLL_LIMIT);
    hal_host::set_i2c_bus(&bus);
  }
}

// A 6 s clock stretch outlasts a read's 5 s time-out but not a write's 10 s one.
TEST_F(DriverOnModel, TimeoutsOfReadsAndWrites) {
  wire.add_fault(FaultRule{Fault::stretch_clock, 2, -1, 1, 6000});  // the reset write
  ASSERT_TRUE(init());
  EXPECT_EQ(model.resets(), 1U);

  wire.add_fault(FaultRule{Fault::stretch_clock, 1, 0xF7, 1, 6000});  // the next burst read
  const uint64_t before = bus.now_us();
  float t = 0;
  float p = 0;
  EXPECT_FALSE(bmp280_read_float(&dev, &t, &p, nullptr));
  EXPECT_EQ(bus.now_us() - before, 5000000U);
  EXPECT_TRUE(bmp280_read_float(&dev, &t, &p, nullptr));
}

TEST_F(DriverOnModel, FailedBurstReadThenRecovery) {
  model.set_raw(534000, 353000, 28500);
  ASSERT_TRUE(init());
  wire.add_fault(FaultRule{Fault::nack_address, 1, 0xF7, 1});
  float t = 1.0f;
  float p = 2.0f;
  float h = 3.0f;
  EXPECT_FALSE(bmp280_read_float(&dev, &t, &p, &h));
  EXPECT_EQ(t, 1.0f);
  EXPECT_EQ(p, 2.0f);
  EXPECT_EQ(h, 3.0f);
  ASSERT_TRUE(bmp280_read_float(&dev, &t, &p, &h));
  EXPECT_EQ(t, 26.82f);
  EXPECT_EQ(p, 99974.55078125f);
  EXPECT_EQ(h, 45.0888671875f);
}

TEST_F(DriverOnModel, HeldBusFailsInitUntilReleased) {
  wire.add_fault(FaultRule{Fault::hold_bus, 1, -1, 1, 6000});
  EXPECT_FALSE(init());     // HAL_BUSY on the identity read
  bus.advance_us(6000000);  // the application's retry comes later
  EXPECT_TRUE(init());
}

TEST_F(DriverOnModel, ForcedMeasurementRunsAndEnds) {
  dev.params.mode = BMP280_MODE_FORCED;
  ASSERT_TRUE(init());
  EXPECT_EQ(dev.params.mode, BMP280_MODE_SLEEP);
  EXPECT_EQ(model.reg(0xF4), 0x6C);
  EXPECT_FALSE(bmp280_is_measuring(&dev));

  model.set_conversion_us(10000);
  ASSERT_TRUE(bmp280_force_measurement(&dev));
  EXPECT_EQ(model.reg(0xF4), 0x6D);
  EXPECT_TRUE(bmp280_is_measuring(&dev));
  bus.advance_us(10000);
  EXPECT_FALSE(bmp280_is_measuring(&dev));
  EXPECT_EQ(model.reg(0xF4), 0x6C);  // back to sleep, oversampling kept

  wire.add_fault(FaultRule{Fault::nack_address, 1, -1, 1});
  EXPECT_FALSE(bmp280_force_measurement(&dev));
}

}  // namespace

namespace {

// The model on the host HAL's own virtual clock: wire time and waiting both move it.
class DriverOnHostClock : public testing::Test {
 protected:
  DriverOnHostClock() : model(Chip::bme280), wire(model, model.address7()), bus(wire) {
    hal_host::reset();
    bus.set_clock(hal_host::now_us);
    hal_host::attach_i2c_bus(bus);
    bmp280_init_default_params(&dev.params);
  }
  ~DriverOnHostClock() override { hal_host::reset(); }

  Bmp280Model model;
  sim::FaultyTarget wire;
  fw_host::ModelBus bus;
  BMP280_HandleTypedef dev = make_handle();
};

TEST_F(DriverOnHostClock, TransactionsAndDelaysMoveTheSameClock) {
  dev.params.mode = BMP280_MODE_FORCED;
  ASSERT_TRUE(bmp280_init(&dev, &dev.params));

  uint64_t before = hal_host::now_us();
  int32_t t = 0;
  uint32_t p = 0;
  uint32_t h = 0;
  ASSERT_TRUE(bmp280_read_fixed(&dev, &t, &p, &h));
  EXPECT_EQ(hal_host::now_us() - before, 1020U);  // an 8-byte burst at 100 kHz

  model.set_conversion_us(9000);
  ASSERT_TRUE(bmp280_force_measurement(&dev));
  EXPECT_TRUE(bmp280_is_measuring(&dev));
  hal_host::advance_us(10000);  // the firmware waiting, as HAL_Delay does
  EXPECT_FALSE(bmp280_is_measuring(&dev));

  wire.add_fault(FaultRule{Fault::stretch_clock, 1, 0xF7, 1, 6000});
  before = hal_host::now_us();
  EXPECT_FALSE(bmp280_read_fixed(&dev, &t, &p, &h));
  EXPECT_EQ(hal_host::now_us() - before, 5000000U);  // the read's whole time-out
}

}  // namespace

namespace {

// As on the board: HAL_Init has armed the 1 ms tick before bmp280_init runs, so the status poll
// after the reset is bounded by time as well as by its number of reads.
class StatusPollWithTick : public DriverOnHostClock {
 protected:
  StatusPollWithTick() {
    (void)HAL_Init();
    hal_host::set_recording(false);
  }

  // bmp280_init from the first status read on: how long the poll took, how many status reads it
  // made, and whether the calibration was read after it.
  struct Poll {
    bool result;
    uint64_t poll_us;
    uint32_t status_reads;
    bool calibration_read;
  };
  Poll run_init() {
    const bool result = bmp280_init(&dev, &dev.params);
    Poll poll{result, 0, 0, false};
    uint64_t first_status_us = 0;
    uint64_t last_status_end_us = 0;
    for (const auto &t : timed_) {
      if (t.reg == 0xF3) {
        if (poll.status_reads == 0) {
          first_status_us = t.start_us;
        }
        last_status_end_us = t.end_us;
        ++poll.status_reads;
      }
      poll.calibration_read = poll.calibration_read || t.reg == 0x88;
    }
    poll.poll_us = last_status_end_us - first_status_us;
    return poll;
  }

  struct Timed {
    uint16_t reg;
    uint64_t start_us;
    uint64_t end_us;
  };

  // Times every transaction with the host clock around it.
  class TimingBus final : public hal_host::I2cBus {
   public:
    TimingBus(fw_host::ModelBus &inner, std::vector<Timed> &log) : inner_(inner), log_(log) {}
    HAL_StatusTypeDef mem_read(uint16_t d, uint16_t m, uint16_t s, uint8_t *data, uint16_t n,
                               uint32_t t) override;
    HAL_StatusTypeDef mem_write(uint16_t d, uint16_t m, uint16_t s, const uint8_t *data, uint16_t n,
                                uint32_t t) override;
    uint64_t last_duration_us() const { return inner_.last_duration_us(); }

   private:
    fw_host::ModelBus &inner_;
    std::vector<Timed> &log_;
  };

  void attach_timing() { hal_host::attach_i2c_bus(timing_); }

  std::vector<Timed> timed_;
  TimingBus timing_{bus, timed_};
};

HAL_StatusTypeDef StatusPollWithTick::TimingBus::mem_read(uint16_t d, uint16_t m, uint16_t s,
                                                          uint8_t *data, uint16_t n, uint32_t t) {
  const uint64_t start = hal_host::now_us();
  const HAL_StatusTypeDef status = inner_.mem_read(d, m, s, data, n, t);
  log_.push_back({m, start, start + inner_.last_duration_us()});
  return status;
}

HAL_StatusTypeDef StatusPollWithTick::TimingBus::mem_write(uint16_t d, uint16_t m, uint16_t s,
                                                           const uint8_t *data, uint16_t n,
                                                           uint32_t t) {
  const uint64_t start = hal_host::now_us();
  const HAL_StatusTypeDef status = inner_.mem_write(d, m, s, data, n, t);
  log_.push_back({m, start, start + inner_.last_duration_us()});
  return status;
}

// One status read of one byte at 100 kHz: START, address, register, repeated START, address,
// data, STOP.
constexpr uint64_t kStatusReadUs = 390;
constexpr uint64_t kBoundUs = uint64_t{BMP280_STATUS_POLL_TIMEOUT_MS} * 1000U;

TEST_F(StatusPollWithTick, BusyStatusEndsAfterTheTimeBound) {
  // Also just before the tick's wrap, where a difference taken the wrong way would end the poll
  // at once or never.
  const uint32_t start_ticks[] = {0U, 0xFFFFFFF8U};
  for (const uint32_t tick : start_ticks) {
    SCOPED_TRACE(tick);
    timed_.clear();
    model.set_reset_busy_reads(sim::kForever);
    hal_host::set_tick(tick);
    attach_timing();
    const Poll poll = run_init();
    EXPECT_FALSE(poll.result);
    EXPECT_FALSE(poll.calibration_read);
    EXPECT_LT(poll.status_reads, BMP280_STATUS_POLL_LIMIT) << "the time bound, not the count";
    // The tick moves 1 ms at a time: the bound has passed, by less than a tick and a read more.
    EXPECT_GE(poll.poll_us + 1000U, kBoundUs);
    EXPECT_LE(poll.poll_us, kBoundUs + 1000U + kStatusReadUs);
  }
}

TEST_F(StatusPollWithTick, AReadThatTimesOutEndsThePoll) {
  // From the first status read on, every transaction finds SCL held past the 5000 ms time-out.
  wire.add_fault(FaultRule{Fault::stretch_clock, 3, -1, sim::kForever, 6000});
  attach_timing();
  const uint64_t before = hal_host::now_us();
  const Poll poll = run_init();
  EXPECT_FALSE(poll.result);
  EXPECT_EQ(poll.status_reads, 1U);
  EXPECT_EQ(wire.transaction_count(), 3U);
  // One read time-out and the two transactions before it, not a hundred time-outs.
  EXPECT_LT(hal_host::now_us() - before, 5000000U + 2000U);
}

TEST_F(StatusPollWithTick, ReadyReadCountsEvenWhenItCameLate) {
  // The first status read is stretched for 30 ms, past the bound but within its time-out, and
  // then finds the copy done: the calibration follows.
  wire.add_fault(FaultRule{Fault::stretch_clock, 3, 0xF3, 1, 30});
  attach_timing();
  const Poll poll = run_init();
  EXPECT_TRUE(poll.result);
  EXPECT_EQ(poll.status_reads, 1U);
  EXPECT_TRUE(poll.calibration_read);
  EXPECT_EQ(dev.dig_T1, 28100);
}

TEST_F(StatusPollWithTick, NackedReadsAreAskedAgainWithinTheBound) {
  // A sensor that NACKs its first status reads (as a chip may while it restarts), then answers
  // busy for the 2 ms copy, then ready: no read is given up on while there is time.
  wire.add_fault(FaultRule{Fault::nack_address, 3, -1, 10});
  attach_timing();
  const Poll poll = run_init();
  EXPECT_TRUE(poll.result);
  EXPECT_GT(poll.status_reads, 10U);
  EXPECT_LT(poll.poll_us, kBoundUs);
}

}  // namespace
