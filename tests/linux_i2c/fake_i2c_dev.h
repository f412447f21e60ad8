// A stand-in for the kernel's i2c-dev behind the /dev/i2c-N back-end's system-call seam: it hands
// each I2C_RDWR message to the sensor model on the wire and records what it was given. The
// back-end's tests steer its failures; the Linux example runs on it (examples/linux-i2c).
#ifndef TESTS_LINUX_I2C_FAKE_I2C_DEV_H
#define TESTS_LINUX_I2C_FAKE_I2C_DEV_H

#include <cerrno>
#include <cstdint>
#include <vector>

#include "bmp280_model.h"
#include "hal_host.h"
#include "linux_i2c.h"

namespace fw_test {

struct Message {
  uint16_t addr;
  uint16_t flags;
  std::vector<uint8_t> written;  // write messages
  uint16_t len;
};

class FakeI2cDev final : public fw_host::LinuxI2cSystem {
 public:
  explicit FakeI2cDev(sim::Bmp280Model &model) : model_(model) {}

  // What open() fails with (0: it succeeds for every path).
  int open_errno = 0;
  int funcs_errno = 0;
  unsigned long funcs = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;
  // The next transfers fail with this errno before reaching the sensor (0: none).
  int transfer_errno = 0;
  std::vector<std::vector<Message>> transfers;
  std::vector<unsigned long> timeouts;
  int open_fds = 0;

  int open_device(const char *) override {
    if (open_errno != 0) {
      errno = open_errno;
      return -1;
    }
    ++open_fds;
    return 3;
  }
  int functionality(int, unsigned long *out) override {
    if (funcs_errno != 0) {
      errno = funcs_errno;
      return -1;
    }
    *out = funcs;
    return 0;
  }
  int set_timeout(int, unsigned long tens_of_ms) override {
    timeouts.push_back(tens_of_ms);
    return 0;
  }
  int close_device(int) override {
    --open_fds;
    return 0;
  }
  uint64_t now_us() override { return clock_us_; }

  // START (repeated START between messages), address, bytes, one STOP at the end, as i2c-dev
  // makes a combined transfer; 10 us a bit.
  int transfer(int, i2c_rdwr_ioctl_data *data) override {
    std::vector<Message> seen;
    for (uint32_t i = 0; i < data->nmsgs; ++i) {
      const i2c_msg &m = data->msgs[i];
      const bool rd = (m.flags & I2C_M_RD) != 0U;
      seen.push_back({m.addr, m.flags,
                      rd ? std::vector<uint8_t>{} : std::vector<uint8_t>(m.buf, m.buf + m.len),
                      m.len});
    }
    transfers.push_back(seen);
    if (transfer_errno != 0) {
      errno = transfer_errno;
      return -1;
    }
    uint64_t bits = 1;  // STOP
    const auto wire = [&] { model_.set_time_us(hal_host::now_us() + bits * 10U); };
    int result = static_cast<int>(data->nmsgs);
    for (uint32_t i = 0; i < data->nmsgs && result >= 0; ++i) {
      const i2c_msg &m = data->msgs[i];
      const bool rd = (m.flags & I2C_M_RD) != 0U;
      wire();
      (void)model_.start();
      bits += 10;
      wire();
      if (!model_.address(
              static_cast<uint8_t>((static_cast<unsigned>(m.addr) << 1U) | (rd ? 1U : 0U)))) {
        errno = ENXIO;
        result = -1;
        break;
      }
      for (uint16_t j = 0; j < m.len; ++j) {
        bits += 9;
        wire();
        if (rd) {
          m.buf[j] = model_.read_byte(j + 1U < m.len);
        } else if (!model_.write_byte(m.buf[j])) {
          errno = EREMOTEIO;
          result = -1;
          break;
        }
      }
    }
    model_.stop();
    clock_us_ += bits * 10U;
    return result;
  }

 private:
  sim::Bmp280Model &model_;
  uint64_t clock_us_ = 0;
};

}  // namespace fw_test

#endif  // TESTS_LINUX_I2C_FAKE_I2C_DEV_H
