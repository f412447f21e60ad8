/*
 * Answers register reads and writes from a scripted list and fails the running gtest test when the
 * calls depart from it. mem_read and mem_write pack their arguments into a transaction and pass it
 * to next(), which compares it with the entry at position_ and returns that entry for its bytes
 * and status. The first difference sets mismatched_, after which calls get HAL_ERROR without a
 * further report. Construction installs the mock as the bus and destruction puts the former one
 * back, so nested mocks must go in reverse order.
 */
#include "i2c_mock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace test_support {
namespace {

// Pads to two digits and widens as needed, so 5 gives 0x05 and 0x1234 stays whole; the buffer has
// room for five digits.
std::string hex(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

const char *status_name(HAL_StatusTypeDef s) {
  switch (s) {
    case HAL_OK:
      return "HAL_OK";
    case HAL_ERROR:
      return "HAL_ERROR";
    case HAL_BUSY:
      return "HAL_BUSY";
    case HAL_TIMEOUT:
      return "HAL_TIMEOUT";
  }
  return "?";
}

// Everything a caller chooses; a read's bytes are the bus's and not compared.
bool same_request(const I2cTransaction &e, const I2cTransaction &a) {
  // The status is left out: a transaction built from a call carries the default HAL_OK, so
  // comparing it would reject entries made with failing().
  return e.kind == a.kind && e.dev_address == a.dev_address && e.mem_address == a.mem_address &&
         e.mem_add_size == a.mem_add_size && e.size == a.size && e.timeout_ms == a.timeout_ms &&
         (e.kind == I2cTransaction::Kind::read || e.data == a.data);
}

}  // namespace

I2cTransaction I2cTransaction::read(uint16_t dev_address, uint16_t mem_address,
                                    std::vector<uint8_t> returned, uint32_t timeout_ms) {
  return make(Kind::read, dev_address, mem_address, std::move(returned), timeout_ms);
}

I2cTransaction I2cTransaction::write(uint16_t dev_address, uint16_t mem_address,
                                     std::vector<uint8_t> written, uint32_t timeout_ms) {
  return make(Kind::write, dev_address, mem_address, std::move(written), timeout_ms);
}

// The byte count is the data's length: the bytes returned by a read, or written by a write.
I2cTransaction I2cTransaction::make(Kind kind, uint16_t dev_address, uint16_t mem_address,
                                    std::vector<uint8_t> data, uint32_t timeout_ms) {
  I2cTransaction t;
  t.kind = kind;
  t.dev_address = dev_address;
  t.mem_address = mem_address;
  // Taken before the move below empties the vector; a length above 65535 would be cut to 16 bits.
  t.size = static_cast<uint16_t>(data.size());
  t.timeout_ms = timeout_ms;
  t.data = std::move(data);
  return t;
}

I2cTransaction I2cTransaction::failing(HAL_StatusTypeDef s) const {
  I2cTransaction t = *this;
  t.status = s;
  return t;
}

std::string I2cTransaction::describe() const {
  std::string text = kind == Kind::read ? "read " : "write ";
  text += "dev " + hex(dev_address) + " reg " + hex(mem_address);
  if (mem_add_size != I2C_MEMADD_SIZE_8BIT) {
    text += " (address size " + std::to_string(mem_add_size) + ")";
  }
  text += " size " + std::to_string(size) + " timeout " + std::to_string(timeout_ms);
  // A read built from a call has no bytes yet, so its brackets are dropped; a write shows them
  // even when empty.
  if (kind == Kind::write || !data.empty()) {
    text += kind == Kind::read ? " returns [" : " bytes [";
    for (std::size_t i = 0; i < data.size(); ++i) {
      text += (i == 0 ? "" : " ") + hex(data[i]);
    }
    text += "]";
  }
  if (status != HAL_OK) {
    text += std::string(" -> ") + status_name(status);
  }
  return text;
}

I2cMock::I2cMock(std::vector<I2cTransaction> expected)
    : expected_(std::move(expected)), previous_(hal_host::i2c_bus()) {
  // previous_ was fetched in the initializer list, before this call replaces the bus.
  hal_host::set_i2c_bus(this);
}

I2cMock::~I2cMock() {
  if (!checked_) {
    done();
  }
  hal_host::set_i2c_bus(previous_);
}

void I2cMock::expect(const std::vector<I2cTransaction> &more) {
  expected_.insert(expected_.end(), more.begin(), more.end());
  // Makes the destructor check again, even if done() ran before these entries were added.
  checked_ = false;
}

bool I2cMock::done() {
  checked_ = true;
  // The mismatch has already failed the test, and the entries behind it are left over only because
  // matching stopped there.
  if (mismatched_) {
    return false;
  }
  if (position_ == expected_.size()) {
    return true;
  }
  std::string left;
  for (std::size_t i = position_; i < expected_.size(); ++i) {
    left += "\n  #" + std::to_string(i) + ": " + expected_[i].describe();
  }
  ADD_FAILURE() << "I2C mock: " << (expected_.size() - position_)
                << " expected transaction(s) not made:" << left;
  return false;
}

const I2cTransaction *I2cMock::next(const I2cTransaction &actual) {
  // Counts mismatched calls too; up to the first mismatch the index equals position_.
  const std::size_t index = calls_++;
  if (mismatched_) {
    return nullptr;
  }
  if (position_ >= expected_.size()) {
    mismatched_ = true;
    ADD_FAILURE() << "I2C mock: unexpected transaction #" << index << ": " << actual.describe()
                  << " (only " << expected_.size() << " expected)";
    return nullptr;
  }
  const I2cTransaction &e = expected_[position_];
  if (!same_request(e, actual)) {
    mismatched_ = true;
    ADD_FAILURE() << "I2C mock: transaction #" << index << " differs\n  expected: " << e.describe()
                  << "\n  actual:   " << actual.describe();
    return nullptr;
  }
  // Moves on only after a match. The returned pointer refers into expected_, so it holds only
  // until expect() grows the vector.
  ++position_;
  return &e;
}

HAL_StatusTypeDef I2cMock::mem_read(uint16_t dev_address, uint16_t mem_address,
                                    uint16_t mem_add_size, uint8_t *data, uint16_t size,
                                    uint32_t timeout_ms) {
  I2cTransaction actual;
  actual.kind = I2cTransaction::Kind::read;
  actual.dev_address = dev_address;
  actual.mem_address = mem_address;
  actual.mem_add_size = mem_add_size;
  actual.size = size;
  actual.timeout_ms = timeout_ms;
  const I2cTransaction *e = next(actual);
  if (e == nullptr) {
    return HAL_ERROR;
  }
  // The shorter length wins, so an entry whose size and data disagree overruns neither buffer.
  std::copy_n(e->data.begin(), std::min<std::size_t>(e->data.size(), size), data);
  return e->status;
}

HAL_StatusTypeDef I2cMock::mem_write(uint16_t dev_address, uint16_t mem_address,
                                     uint16_t mem_add_size, const uint8_t *data, uint16_t size,
                                     uint32_t timeout_ms) {
  I2cTransaction actual;
  actual.kind = I2cTransaction::Kind::write;
  actual.dev_address = dev_address;
  actual.mem_address = mem_address;
  actual.mem_add_size = mem_add_size;
  actual.size = size;
  actual.timeout_ms = timeout_ms;
  actual.data.assign(data, data + size);
  const I2cTransaction *e = next(actual);
  return e == nullptr ? HAL_ERROR : e->status;
}

}  // namespace test_support
