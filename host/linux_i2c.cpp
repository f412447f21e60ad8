// The host HAL's I2C on /dev/i2c-N: i2c-dev's I2C_RDWR, errors put into words.
#include "linux_i2c.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace fw_host {
namespace {

// Carries the host HAL's register reads and writes to a Linux I2C adapter, with the system calls
// behind a replaceable interface. mem_read and mem_write build their messages on the stack and
// hand them to run, which sets the adapter's time-out, times the transfer and turns the outcome
// into a HAL status, with a sentence for fail. The bus must be opened first: without a descriptor,
// run refuses the transaction. attach_linux_i2c keeps the one bus the host HAL is pointed at, and
// detach_linux_i2c unhooks it before destroying it.
class RealSystem final : public LinuxI2cSystem {
 public:
  int open_device(const char *path) override { return ::open(path, O_RDWR | O_CLOEXEC); }
  int functionality(int fd, unsigned long *funcs) override { return ::ioctl(fd, I2C_FUNCS, funcs); }
  int set_timeout(int fd, unsigned long tens_of_ms) override {
    return ::ioctl(fd, I2C_TIMEOUT, tens_of_ms);
  }
  int transfer(int fd, i2c_rdwr_ioctl_data *data) override { return ::ioctl(fd, I2C_RDWR, data); }
  int close_device(int fd) override { return ::close(fd); }
  uint64_t now_us() override {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
};

// Two digits are the minimum, not the limit: 0x5 gives "0x05", and a 16-bit register such as
// 0x1234 still prints whole.
std::string hex(unsigned value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", value);
  return buf;
}

// Register addresses go out most significant byte first.
uint16_t register_bytes(uint16_t mem_address, uint16_t mem_add_size, uint8_t *out) {
  if (mem_add_size == I2C_MEMADD_SIZE_16BIT) {
    out[0] = static_cast<uint8_t>(mem_address >> 8);
    out[1] = static_cast<uint8_t>(mem_address & 0xFFU);
    return 2;
  }
  // Any size other than the 16-bit one ends here and the upper byte is dropped: 0x01F7 goes out as
  // 0xF7.
  out[0] = static_cast<uint8_t>(mem_address & 0xFFU);
  return 1;
}

}  // namespace

LinuxI2cSystem &linux_i2c_system() {
  static RealSystem system;
  return system;
}

LinuxI2cBus::LinuxI2cBus(LinuxI2cSystem &system) : system_(system) {}

LinuxI2cBus::~LinuxI2cBus() {
  close();
}

bool LinuxI2cBus::open(const char *path, std::string &error) {
  // The old descriptor goes first, so a failed open leaves the bus closed and not on the previous
  // adapter.
  close();
  const int fd = system_.open_device(path);
  if (fd < 0) {
    // Copied at once, because building the message below may itself change errno.
    const int e = errno;
    if (e == ENOENT || e == ENODEV || e == ENXIO) {
      error = std::string("no I2C adapter ") + path +
              ": is i2c-dev loaded (sudo modprobe i2c-dev) and the bus enabled (on a Raspberry "
              "Pi: dtparam=i2c_arm=on)? ls /dev/i2c-* lists the adapters";
    } else if (e == EACCES || e == EPERM) {
      error = std::string("no permission to open ") + path +
              ": add yourself to the i2c group (sudo usermod -aG i2c $USER, then log in again)";
    } else {
      error = std::string("cannot open ") + path + ": " + std::strerror(e);
    }
    return false;
  }
  unsigned long funcs = 0;
  if (system_.functionality(fd, &funcs) < 0) {
    // Saved before close_device, which can overwrite errno.
    const int e = errno;
    (void)system_.close_device(fd);
    error = std::string(path) + " is not an I2C adapter (I2C_FUNCS: " + std::strerror(e) + ")";
    return false;
  }
  if ((funcs & I2C_FUNC_I2C) == 0U) {
    (void)system_.close_device(fd);
    error = std::string(path) +
            " takes only SMBus commands, not the combined transfers (I2C_RDWR) the driver makes";
    return false;
  }
  fd_ = fd;
  path_ = path;
  // run never computes 0, so the first transaction after an open sets the time-out.
  timeout_set_ = 0;
  return true;
}

void LinuxI2cBus::close() {
  if (fd_ >= 0) {
    (void)system_.close_device(fd_);
    // Makes a second close do nothing; both open and the destructor rely on that.
    fd_ = -1;
  }
}

void LinuxI2cBus::fail(const std::string &message) {
  last_error_ = message;
  if (sink_ != nullptr && message != last_reported_) {
    std::fprintf(sink_, "i2c: %s\n", message.c_str());
    std::fflush(sink_);
  }
  // Remembered even without a sink, so a repeat of the same message stays quiet after one is set.
  last_reported_ = message;
}

HAL_StatusTypeDef LinuxI2cBus::run(i2c_msg *msgs, uint32_t count, uint16_t dev_address,
                                   uint16_t mem_address, uint32_t timeout_ms, const char *what) {
  // A call refused below then reports 0 and not the previous transfer's time.
  last_duration_us_ = 0;
  // The HAL passes the address shifted left by one, the kernel wants it plain: 0xEC becomes 0x76.
  const unsigned addr7 = dev_address >> 1U;
  if (fd_ < 0) {
    fail("no I2C adapter open");
    return HAL_ERROR;
  }
  // The adapter's own time-out in 10 ms units, at least one; set only when it changes.
  const unsigned long tens = timeout_ms / 10U != 0U ? timeout_ms / 10U : 1U;
  // 25 ms gives 2 units and 5 ms gives 1. If setting fails, timeout_set_ keeps its old value, so
  // the next transaction tries again; this transfer goes ahead anyway.
  if (tens != timeout_set_ && system_.set_timeout(fd_, tens) == 0) {
    timeout_set_ = tens;
  }
  i2c_rdwr_ioctl_data data{msgs, count};
  const uint64_t start = system_.now_us();
  const int result = system_.transfer(fd_, &data);
  const int e = errno;
  last_duration_us_ = system_.now_us() - start;
  // I2C_RDWR returns the number of messages carried out, so a read needs 2 and a write 1; a
  // smaller count is a failure.
  if (result >= 0 && static_cast<uint32_t>(result) == count) {
    if (!last_reported_.empty() && sink_ != nullptr) {
      std::fprintf(sink_, "i2c: %s answers again\n", hex(addr7).c_str());
      std::fflush(sink_);
    }
    // Forgetting the message lets the same failure be reported afresh if it comes back.
    last_reported_.clear();
    return HAL_OK;
  }
  const std::string where =
      std::string(what) + " of register " + hex(mem_address) + " at " + hex(addr7) + " on " + path_;
  // A short count sets no errno, so it is handled as EIO and the possibly stale value in e is
  // ignored.
  switch (result >= 0 ? EIO : e) {
    case ENXIO:
    case EREMOTEIO:
    case EIO:
      fail("no acknowledge in the " + where +
           ": check the address strap (SDO to GND: 0x76, to VDDIO: 0x77), the wiring and the "
           "pull-ups on SDA and SCL");
      return HAL_ERROR;
    case ETIMEDOUT:
      fail("bus time-out in the " + where + ": SCL or SDA held low; check the pull-ups");
      return HAL_TIMEOUT;
    case EAGAIN:
    case EBUSY:
      fail("bus busy in the " + where + " (lost arbitration or another master)");
      return HAL_BUSY;
    default:
      fail(where + " failed: " + std::strerror(e));
      return HAL_ERROR;
  }
}

HAL_StatusTypeDef LinuxI2cBus::mem_read(uint16_t dev_address, uint16_t mem_address,
                                        uint16_t mem_add_size, uint8_t *data, uint16_t size,
                                        uint32_t timeout_ms) {
  uint8_t reg[2];
  const uint16_t reg_len = register_bytes(mem_address, mem_add_size, reg);
  const auto addr7 = static_cast<uint16_t>(dev_address >> 1U);
  i2c_msg msgs[2] = {{addr7, 0, reg_len, reg}, {addr7, I2C_M_RD, size, data}};
  return run(msgs, 2, dev_address, mem_address, timeout_ms, "read");
}

HAL_StatusTypeDef LinuxI2cBus::mem_write(uint16_t dev_address, uint16_t mem_address,
                                         uint16_t mem_add_size, const uint8_t *data, uint16_t size,
                                         uint32_t timeout_ms) {
  // One message: the register number, then the data, as one START..STOP.
  constexpr uint16_t kMaxData = 64;
  // Must come before the memcpy: the buffer has room for two register bytes and 64 of data.
  if (size > kMaxData) {
    fail("a write of " + std::to_string(size) + " bytes is longer than this back-end takes");
    return HAL_ERROR;
  }
  uint8_t buffer[2 + kMaxData];
  const uint16_t reg_len = register_bytes(mem_address, mem_add_size, buffer);
  std::memcpy(buffer + reg_len, data, size);
  const auto addr7 = static_cast<uint16_t>(dev_address >> 1U);
  i2c_msg msg{addr7, 0, static_cast<uint16_t>(reg_len + size), buffer};
  return run(&msg, 1, dev_address, mem_address, timeout_ms, "write");
}

namespace {
std::unique_ptr<LinuxI2cBus> &attached() {
  static std::unique_ptr<LinuxI2cBus> bus;
  return bus;
}
}  // namespace

bool attach_linux_i2c(const char *path, std::string &error) {
  auto bus = std::make_unique<LinuxI2cBus>();
  // The new adapter is opened before the old one is detached, so a failure here leaves the present
  // attachment as it was.
  if (!bus->open(path, error)) {
    return false;
  }
  bus->set_error_sink(stderr);
  detach_linux_i2c();
  attached() = std::move(bus);
  hal_host::attach_i2c_bus(*attached());
  return true;
}

void detach_linux_i2c() {
  if (attached() != nullptr) {
    // A different bus attached since then is left in place. This has to precede the reset, which
    // destroys the object the HAL would still point to.
    if (hal_host::i2c_bus() == attached().get()) {
      hal_host::set_i2c_bus(nullptr);
    }
    attached().reset();
  }
}

}  // namespace fw_host
