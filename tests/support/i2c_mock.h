// Expected-transaction double for the host I2C seam: a test lists the register transactions it
// expects, in order, with the bytes the bus returns or must receive and an optional error status
// on any of them. The double fails the test at the first transaction that differs and at any
// expected transaction left over (done(), and again on destruction if done() was not called).
//
// While it exists, the double is the bus that HAL_I2C_Mem_Read / HAL_I2C_Mem_Write reach.
#ifndef TESTS_SUPPORT_I2C_MOCK_H
#define TESTS_SUPPORT_I2C_MOCK_H

#include <cstdint>
#include <string>
#include <vector>

#include "hal_host.h"

namespace test_support {

struct I2cTransaction {
  enum class Kind : uint8_t { read, write };

  Kind kind = Kind::read;
  uint16_t dev_address = 0;  // left-aligned, as the HAL takes it (0x76 -> 0xEC)
  uint16_t mem_address = 0;
  uint16_t mem_add_size = I2C_MEMADD_SIZE_8BIT;
  uint16_t size = 0;
  uint32_t timeout_ms = 0;
  // Read: the bytes the bus returns (also on a failing status, to show they are not used).
  // Write: the bytes the caller must send.
  std::vector<uint8_t> data;
  HAL_StatusTypeDef status = HAL_OK;

  static I2cTransaction read(uint16_t dev_address, uint16_t mem_address,
                             std::vector<uint8_t> returned, uint32_t timeout_ms);
  static I2cTransaction write(uint16_t dev_address, uint16_t mem_address,
                              std::vector<uint8_t> written, uint32_t timeout_ms);
  // The same transaction, answered with `s` instead of HAL_OK.
  I2cTransaction failing(HAL_StatusTypeDef s) const;

  std::string describe() const;

 private:
  static I2cTransaction make(Kind kind, uint16_t dev_address, uint16_t mem_address,
                             std::vector<uint8_t> data, uint32_t timeout_ms);
};

class I2cMock final : public hal_host::I2cBus {
 public:
  explicit I2cMock(std::vector<I2cTransaction> expected = {});
  ~I2cMock() override;

  // More expectations, after those already listed.
  void expect(const std::vector<I2cTransaction> &more);
  // Fails the test if expected transactions were not made; true when none is left and nothing
  // mismatched.
  bool done();
  // Transactions made so far (matching or not).
  std::size_t calls() const { return calls_; }

  HAL_StatusTypeDef mem_read(uint16_t dev_address, uint16_t mem_address, uint16_t mem_add_size,
                             uint8_t *data, uint16_t size, uint32_t timeout_ms) override;
  HAL_StatusTypeDef mem_write(uint16_t dev_address, uint16_t mem_address, uint16_t mem_add_size,
                              const uint8_t *data, uint16_t size, uint32_t timeout_ms) override;

 private:
  // The expected transaction for this call, or nullptr after a mismatch (already reported).
  const I2cTransaction *next(const I2cTransaction &actual);

  std::vector<I2cTransaction> expected_;
  std::size_t position_ = 0;
  std::size_t calls_ = 0;
  bool mismatched_ = false;
  bool checked_ = false;
  hal_host::I2cBus *previous_ = nullptr;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_I2C_MOCK_H
