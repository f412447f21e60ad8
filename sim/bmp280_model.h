// A Bosch BMP280 / BME280 as the I2C bus sees it: the register file, the calibration memory, soft
// reset with its calibration-copy status bit, the measurement burst, and faults to inject.
//
// The model knows nothing of the driver. Two buses drive it through the same wire-level calls:
// the host's register-transaction back-end (one HAL_I2C_Mem_Read/Write at a time) and the
// emulator's I2C peripheral model (byte by byte, as the master clocks them). Tests steer it
// through the control surface below.
#ifndef SIM_BMP280_MODEL_H
#define SIM_BMP280_MODEL_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

enum class Chip : uint8_t { bmp280, bme280 };

// Factory calibration, in the sensor's own names.
struct Calibration {
  uint16_t T1;
  int16_t T2, T3;
  uint16_t P1;
  int16_t P2, P3, P4, P5, P6, P7, P8, P9;
  uint8_t H1;
  int16_t H2;
  uint8_t H3;
  int16_t H4, H5;  // 12-bit quantities, 0..0xFFF
  int8_t H6;
};

// The example calibration used throughout the tests (T1 28100 ... H6 30).
Calibration example_calibration();

// What a fault does on the wire.
enum class Fault : uint8_t {
  nack_address,   // the address byte is not acknowledged (as if no device were there)
  nack_data,      // the first data byte written after the register byte is not acknowledged
  stretch_clock,  // the sensor holds SCL low for hold_ms: the master's step times out
  hold_bus,       // SDA held low for hold_ms from the transaction's START: the bus stays busy
};

inline constexpr uint32_t kForever = 0xFFFFFFFFU;

// Which transactions a fault hits. Transactions are counted from 1, one per START..STOP (a
// repeated START continues the same transaction). A rule hits `count` transactions, beginning
// with the first one numbered at least `from_transaction` whose register matches `reg`.
// A register match needs the register byte: such a rule never NACKs the address of the write
// phase; nack_address then hits the repeated-START address of the read phase, nack_data the data
// byte of a write.
struct FaultRule {
  Fault kind = Fault::nack_address;
  uint32_t from_transaction = 1;
  int reg = -1;  // -1: any register
  uint32_t count = 1;
  uint32_t hold_ms = 6000;  // for stretch_clock and hold_bus
};

// One transaction as the model saw it, for tests and traces.
struct Transaction {
  uint32_t number;
  uint8_t address7;
  bool read;                    // a read phase followed the register byte
  uint8_t reg;
  std::vector<uint8_t> written; // data bytes after the register byte
  std::vector<uint8_t> readout; // bytes the model sent
  bool acked;                   // no NACK anywhere in it
};

class Bmp280Model {
 public:
  explicit Bmp280Model(Chip chip, uint8_t address7 = 0x76);

  // ---- wire side: the bus owner calls these in bus order ----------------------------------
  // The bus owner tells the model the time before each call (microseconds since power-on).
  void set_time_us(uint64_t now_us);
  // Address byte after a START or a repeated START (bit 0: 1 = read). Returns the ACK.
  bool address(uint8_t address_byte);
  // A byte written by the master. Returns the ACK.
  bool write_byte(uint8_t byte);
  // The next byte the model sends; `master_acks` is the master's ACK after it (false = NACK,
  // the last byte of a read).
  uint8_t read_byte(bool master_acks);
  void stop();
  // True while the sensor holds SCL low (a stretch fault in progress).
  bool holds_scl() const;
  // True while the sensor holds SDA low (a hold-bus fault in progress).
  bool holds_sda() const;
  // Nine SCL pulses and a STOP from the master: a stuck transfer lets go of the bus.
  void bus_recovery();

  // ---- control surface -------------------------------------------------------------------
  void set_calibration(const Calibration &cal);
  const Calibration &calibration() const;
  void set_chip_id(uint8_t id);  // any identity, for unknown-chip cases
  // Raw ADC values as the measurement registers present them: 20-bit T and P, 16-bit H.
  void set_raw(int32_t adc_temp, int32_t adc_press, int32_t adc_hum);
  // Physical values, converted to the raw values that the compensation maps back to them.
  void set_physical(double celsius, double pascal, double percent_rh);
  // After a soft reset, status bit 0 stays set for this many status reads ...
  void set_reset_busy_reads(uint32_t reads);
  // ... or for this long (whichever is set last wins; both 0: cleared at once).
  void set_reset_busy_us(uint64_t us);
  // Measurement bits of status (bit 3) while a forced conversion runs, in microseconds.
  void set_conversion_us(uint64_t us);
  // Burst bytes at 0xF7.. given outright, overriding the raw values (for all-ones cases).
  void set_burst(const std::vector<uint8_t> &bytes);
  void add_fault(const FaultRule &rule);
  void clear_faults();

  // ---- what happened ---------------------------------------------------------------------
  uint8_t reg(uint8_t address) const;  // register file as the sensor holds it
  uint32_t resets() const;
  uint32_t transaction_count() const;
  const std::vector<Transaction> &transactions() const;
  void clear_log();

 private:
  struct Impl;
  // The implementation keeps its state in plain members declared in the source's Impl.
  Impl *impl_;

 public:
  ~Bmp280Model();
  Bmp280Model(const Bmp280Model &) = delete;
  Bmp280Model &operator=(const Bmp280Model &) = delete;
};

}  // namespace sim

#endif  // SIM_BMP280_MODEL_H
