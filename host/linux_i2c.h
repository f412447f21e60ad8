// A real sensor from Linux: the host HAL's I2C bus on /dev/i2c-N through the kernel's i2c-dev
// interface. A register read is one I2C_RDWR of two messages (a write of the register number,
// then a read, joined by a repeated START); a register write is one message of the register and
// its data. The system calls go through LinuxI2cSystem, so tests put a fake in their place.
#ifndef HOST_LINUX_I2C_H
#define HOST_LINUX_I2C_H

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "hal_host.h"

namespace fw_host {

// open/ioctl/close as the back-end uses them. Each returns what the system call returns (-1 on
// failure) and leaves the reason in errno.
class LinuxI2cSystem {
 public:
  LinuxI2cSystem() = default;
  LinuxI2cSystem(const LinuxI2cSystem &) = delete;
  LinuxI2cSystem &operator=(const LinuxI2cSystem &) = delete;
  virtual ~LinuxI2cSystem() = default;

  virtual int open_device(const char *path) = 0;
  virtual int functionality(int fd, unsigned long *funcs) = 0;    // I2C_FUNCS
  virtual int set_timeout(int fd, unsigned long tens_of_ms) = 0;  // I2C_TIMEOUT
  virtual int transfer(int fd, i2c_rdwr_ioctl_data *data) = 0;    // I2C_RDWR
  virtual int close_device(int fd) = 0;
  // Microseconds from any fixed point, for the duration of a transaction.
  virtual uint64_t now_us() = 0;
};

// The real system calls and the monotonic clock.
LinuxI2cSystem &linux_i2c_system();

class LinuxI2cBus final : public hal_host::I2cBus {
 public:
  explicit LinuxI2cBus(LinuxI2cSystem &system = linux_i2c_system());
  ~LinuxI2cBus() override;
  LinuxI2cBus(const LinuxI2cBus &) = delete;
  LinuxI2cBus &operator=(const LinuxI2cBus &) = delete;

  // Opens the adapter and checks that it takes I2C_RDWR. False with the reason in `error`: no
  // such device, no permission, not an I2C adapter, no plain I2C transfers.
  bool open(const char *path, std::string &error);
  void close();
  bool is_open() const { return fd_ >= 0; }

  // Each failure is described in last_error(); with a sink set, every failure that differs from
  // the one before is also written there as one line (so a retry loop does not flood it).
  void set_error_sink(std::FILE *sink) { sink_ = sink; }
  const std::string &last_error() const { return last_error_; }
  // How long the last transaction took, as the system clock saw it.
  uint64_t last_duration_us() const { return last_duration_us_; }

  // HAL_OK; HAL_ERROR when the sensor did not acknowledge (ENXIO, EREMOTEIO, EIO) or the call
  // cannot be made; HAL_TIMEOUT when the adapter gave up on the bus (ETIMEDOUT); HAL_BUSY when
  // it lost arbitration or the bus stayed busy (EAGAIN, EBUSY).
  HAL_StatusTypeDef mem_read(uint16_t dev_address, uint16_t mem_address, uint16_t mem_add_size,
                             uint8_t *data, uint16_t size, uint32_t timeout_ms) override;
  HAL_StatusTypeDef mem_write(uint16_t dev_address, uint16_t mem_address, uint16_t mem_add_size,
                              const uint8_t *data, uint16_t size, uint32_t timeout_ms) override;

 private:
  HAL_StatusTypeDef run(i2c_msg *msgs, uint32_t count, uint16_t dev_address, uint16_t mem_address,
                        uint32_t timeout_ms, const char *what);
  void fail(const std::string &message);

  LinuxI2cSystem &system_;
  int fd_ = -1;
  std::string path_;
  unsigned long timeout_set_ = 0;  // the adapter's time-out as last set, 10 ms units; 0: not yet
  std::string last_error_;
  std::string last_reported_;
  std::FILE *sink_ = nullptr;
  uint64_t last_duration_us_ = 0;
};

// For the host program's command line: opens `path` (e.g. /dev/i2c-1) and routes the host HAL's
// I2C there, in place of the simulated sensor. False with the reason in `error`. Failures on the
// bus are then reported on stderr as they change.
bool attach_linux_i2c(const char *path, std::string &error);
// Back to an empty bus; closes the device.
void detach_linux_i2c();

}  // namespace fw_host

#endif  // HOST_LINUX_I2C_H
