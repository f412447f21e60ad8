// The /dev/i2c-N back-end through its seam: a fake i2c-dev (fake_i2c_dev.h) that hands each
// I2C_RDWR message to the sensor model on the wire, and records what it was given.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bmp280.h"
#include "bmp280_model.h"
#include "fake_i2c_dev.h"
#include "hal_host.h"
#include "linux_i2c.h"

namespace {

using fw_host::LinuxI2cBus;
using fw_test::FakeI2cDev;
using fw_test::Message;

// Puts the back-end between the driver and a simulated sensor: driver calls reach the attached bus
// through the host HAL, and the bus reaches the model through the fake's system calls. A test sets
// the fake's errno fields to choose a failure, makes a call, then checks the fake's records,
// last_error() or the model. The bus must be open and attached before the driver is used; the
// constructor does neither, so that tests can also look at a closed bus and at refused opens.
class LinuxI2cSeam : public testing::Test {
 protected:
  LinuxI2cSeam() : model(sim::Chip::bme280), fake(model), bus(fake) {
    hal_host::reset();
    hal_host::set_recording(false);
    dev.addr = BMP280_I2C_ADDRESS_0;
    dev.i2c = &hi2c;
    bmp280_init_default_params(&dev.params);
  }
  // The body runs before the members are destroyed, so the host HAL is reset while the attached
  // fixture bus still exists.
  ~LinuxI2cSeam() override { hal_host::reset(); }

  // A failed ASSERT_TRUE returns from this helper only: the attach is skipped, but the calling
  // test goes on.
  void open_and_attach() {
    std::string error;
    ASSERT_TRUE(bus.open("/dev/i2c-1", error)) << error;
    hal_host::attach_i2c_bus(bus);
  }

  // The declaration order matters: the fake keeps a reference to the model and the bus is built on
  // the fake, so each is constructed after what it uses and destroyed before it.
  sim::Bmp280Model model;
  FakeI2cDev fake;
  LinuxI2cBus bus;
  I2C_HandleTypeDef hi2c{};
  BMP280_HandleTypedef dev{};
};

TEST_F(LinuxI2cSeam, DriverReadsTheSensorThroughI2cRdwr) {
  model.set_physical(21.25, 100500.0, 50.0);
  open_and_attach();
  ASSERT_TRUE(bmp280_init(&dev, &dev.params)) << bus.last_error();
  EXPECT_EQ(dev.id, BME280_CHIP_ID);
  hal_host::advance_us(model.measurement_us());  // the first conversion
  float t = 0;
  float p = 0;
  float h = 0;
  ASSERT_TRUE(bmp280_read_float(&dev, &t, &p, &h));
  EXPECT_NEAR(t, 21.25f, 0.011f);
  EXPECT_NEAR(p, 100500.0f, 0.5f);
  EXPECT_NEAR(h, 50.0f, 0.05f);

  // The identity read: a write of the register number, then a read of one byte, in one call.
  ASSERT_GE(fake.transfers.size(), 2U);
  // The records keep the order of the calls, so index 0 is the first transfer of bmp280_init. The
  // references into the vector stay valid because the test makes no further transfer.
  const std::vector<Message> &id = fake.transfers[0];
  ASSERT_EQ(id.size(), 2U);
  EXPECT_EQ(id[0].addr, 0x76);
  EXPECT_EQ(id[0].flags, 0U);
  EXPECT_EQ(id[0].written, std::vector<uint8_t>{0xD0});
  EXPECT_EQ(id[1].addr, 0x76);
  EXPECT_EQ(id[1].flags, I2C_M_RD);
  EXPECT_EQ(id[1].len, 1U);
  // The reset: one message of register and data.
  const std::vector<Message> &reset = fake.transfers[1];
  ASSERT_EQ(reset.size(), 1U);
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(reset[0].written, (std::vector<uint8_t>{0xE0, 0xB6}));
  EXPECT_EQ(model.resets(), 1U);
  // The burst at the end: 8 bytes from 0xF7.
  const std::vector<Message> &burst = fake.transfers.back();
  EXPECT_EQ(burst[0].written, std::vector<uint8_t>{0xF7});
  EXPECT_EQ(burst[1].len, 8U);
  // The HAL's time-outs become the adapter's, in 10 ms units, set when they change.
  EXPECT_EQ(fake.timeouts.front(), 500U);
  // In these units 500 stands for 5000 ms and 1000 for 10000 ms.
  EXPECT_NE(std::find(fake.timeouts.begin(), fake.timeouts.end(), 1000U), fake.timeouts.end());
  EXPECT_LT(fake.timeouts.size(), fake.transfers.size());
}

// Each stage of open() is refused in turn: the open itself, the functionality query, and an
// adapter whose functions lack I2C_FUNC_I2C. One bus object serves all rows, so a refusal must
// leave it closed and ready for the next attempt.
TEST_F(LinuxI2cSeam, OpenFailuresSayWhatToDo) {
  const struct {
    const char *name;
    int open_errno;
    int funcs_errno;
    unsigned long funcs;
    const char *says;
  } rows[] = {
      {"no such device", ENOENT, 0, I2C_FUNC_I2C, "modprobe i2c-dev"},
      {"no permission", EACCES, 0, I2C_FUNC_I2C, "i2c group"},
      {"not an adapter", 0, ENOTTY, I2C_FUNC_I2C, "is not an I2C adapter"},
      {"SMBus only", 0, 0, I2C_FUNC_SMBUS_EMUL, "SMBus"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    fake.open_errno = r.open_errno;
    fake.funcs_errno = r.funcs_errno;
    fake.funcs = r.funcs;
    std::string error;
    EXPECT_FALSE(bus.open("/dev/i2c-7", error));
    EXPECT_NE(error.find(r.says), std::string::npos) << error;
    EXPECT_NE(error.find("/dev/i2c-7"), std::string::npos) << error;
    EXPECT_FALSE(bus.is_open());
    // The count is opens minus closes. The first two rows never raise it; the last two raise it to
    // 1 and need the back-end's close to bring it back to 0.
    EXPECT_EQ(fake.open_fds, 0) << "a refused adapter is closed again";
  }
}

TEST_F(LinuxI2cSeam, TransferFailuresMapToHalStatuses) {
  const struct {
    const char *name;
    int transfer_errno;
    HAL_StatusTypeDef status;
    const char *says;
  } rows[] = {
      {"NACK", ENXIO, HAL_ERROR, "no acknowledge"},
      {"NACK of a data byte", EREMOTEIO, HAL_ERROR, "address strap"},
      {"timeout", ETIMEDOUT, HAL_TIMEOUT, "time-out"},
      {"arbitration lost", EAGAIN, HAL_BUSY, "busy"},
      {"other", EINVAL, HAL_ERROR, std::strerror(EINVAL)},
  };
  open_and_attach();
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    fake.transfer_errno = r.transfer_errno;
    uint8_t byte = 0;
    // 0xEC is the HAL's shifted form of the address, 0x76 << 1, while the error text is expected
    // to show the 7-bit 0x76.
    EXPECT_EQ(bus.mem_read(0xEC, 0xD0, I2C_MEMADD_SIZE_8BIT, &byte, 1, 5000), r.status);
    EXPECT_NE(bus.last_error().find(r.says), std::string::npos) << bus.last_error();
    EXPECT_NE(bus.last_error().find("register 0xD0 at 0x76"), std::string::npos);
  }
}

// No errno is injected here: the model at 0x77 does not acknowledge 0x76, and the fake turns that
// into ENXIO.
TEST_F(LinuxI2cSeam, SensorAtTheOtherAddressIsANack) {
  sim::Bmp280Model at77(sim::Chip::bmp280, 0x77);
  FakeI2cDev other(at77);
  LinuxI2cBus b(other);
  std::string error;
  ASSERT_TRUE(b.open("/dev/i2c-1", error));
  hal_host::attach_i2c_bus(b);
  EXPECT_FALSE(bmp280_init(&dev, &dev.params));
  EXPECT_NE(b.last_error().find("0x76"), std::string::npos);
  EXPECT_NE(b.last_error().find("SDO"), std::string::npos);
  dev.addr = BMP280_I2C_ADDRESS_1;
  EXPECT_TRUE(bmp280_init(&dev, &dev.params));
}

TEST_F(LinuxI2cSeam, ClosedBusAndLongWrites) {
  uint8_t byte = 0;
  EXPECT_EQ(bus.mem_read(0xEC, 0xD0, I2C_MEMADD_SIZE_8BIT, &byte, 1, 5000), HAL_ERROR);
  EXPECT_NE(bus.last_error().find("no I2C adapter open"), std::string::npos);
  open_and_attach();
  const std::vector<uint8_t> many(65, 0);
  EXPECT_EQ(bus.mem_write(0xEC, 0xF4, I2C_MEMADD_SIZE_8BIT, many.data(), 65, 10000), HAL_ERROR);
  // The fake records a transfer even when it fails it, so an empty list proves that both calls
  // were refused before the system call.
  EXPECT_TRUE(fake.transfers.empty());
}

TEST_F(LinuxI2cSeam, SixteenBitRegisterGoesMostSignificantByteFirst) {
  open_and_attach();
  const uint8_t value = 0x5A;
  (void)bus.mem_write(0xEC, 0x12F4, I2C_MEMADD_SIZE_16BIT, &value, 1, 10000);
  // The status is ignored above because the fake records the bytes before the model sees them.
  ASSERT_EQ(fake.transfers.size(), 1U);
  EXPECT_EQ(fake.transfers[0][0].written, (std::vector<uint8_t>{0x12, 0xF4, 0x5A}));
}

TEST_F(LinuxI2cSeam, EachChangeOfFailureIsReportedOnce) {
  std::FILE *sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  bus.set_error_sink(sink);
  open_and_attach();
  uint8_t byte = 0;
  fake.transfer_errno = ENXIO;
  // Five equal failures followed by one success must give two lines, one for each change of state.
  for (int i = 0; i < 5; ++i) {
    (void)bus.mem_read(0xEC, 0xD0, I2C_MEMADD_SIZE_8BIT, &byte, 1, 5000);
  }
  fake.transfer_errno = 0;
  EXPECT_EQ(bus.mem_read(0xEC, 0xD0, I2C_MEMADD_SIZE_8BIT, &byte, 1, 5000), HAL_OK);
  EXPECT_EQ(byte, 0x60);
  // A stream that was written to has to be repositioned before it is read.
  std::rewind(sink);
  char line[512];
  std::vector<std::string> lines;
  while (std::fgets(line, sizeof line, sink) != nullptr) {
    lines.emplace_back(line);
  }
  std::fclose(sink);
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_NE(lines[0].find("no acknowledge"), std::string::npos);
  EXPECT_NE(lines[1].find("answers again"), std::string::npos);
}

TEST(AttachLinuxI2c, MissingDeviceIsRefusedWithAReason) {
  hal_host::reset();
  std::string error;
  // No fake can be passed in here, so the path must be one that does not exist on the machine
  // running the test.
  EXPECT_FALSE(fw_host::attach_linux_i2c("/dev/i2c-does-not-exist", error));
  EXPECT_NE(error.find("no I2C adapter /dev/i2c-does-not-exist"), std::string::npos) << error;
  EXPECT_EQ(hal_host::i2c_bus(), nullptr);
}

}  // namespace
