// A Bosch BMP280 / BME280 as the I2C bus sees it: the register file, the calibration memory, soft
// reset with its calibration-copy status bit, forced conversions and the measurement burst.
// Faults to inject and the transaction log are a wrapper's (faulty_target.h), in front of any
// device.
//
// The model knows nothing of the driver. Two buses drive it through the same wire-level calls:
// the host's register-transaction back-end (one HAL_I2C_Mem_Read/Write at a time) and the
// emulator's I2C peripheral model (byte by byte, as the master clocks them). Tests steer it
// through the control surface below.
//
// Behaviour worth knowing when writing scenarios:
// - A write transaction carries pairs of register and data bytes (register, data, register,
//   data, ...), as the chip takes them; a read returns bytes from the register pointer upward,
//   the pointer advancing after each byte (wrapping from 0xFF to 0x00).
// - Writable: 0xE0 (0xB6 resets, other values are ignored), 0xF2 ctrl_hum (BME280 only, bits
//   2..0), 0xF4 ctrl_meas, 0xF5 config. Writes elsewhere are acknowledged and ignored.
// - Registers the chip does not implement read 0x00. On a BMP280 that includes 0xA1, the humidity
//   calibration 0xE1..0xE7, ctrl_hum 0xF2 and the humidity result 0xFD/0xFE, so a driver that
//   reads humidity from a BMP280 gets raw humidity 0.
// - While status bit 0 (calibration copy) is set, the calibration registers read 0x00, so a
//   driver that does not wait for the copy reads a zero calibration.
// - The result registers present the raw values set through the control surface in every mode
//   (the model has no conversion history), except that a quantity whose oversampling is 0
//   (skipped) reads 0x80000 (temperature, pressure) or 0x8000 (humidity), as on the chip. The
//   humidity oversampling takes effect at the next write of ctrl_meas, as on the chip.
// - Forced mode (ctrl_meas mode 01 or 10): status bit 3 is set for the conversion time, then the
//   mode bits read 00 (sleep). Normal mode shows bit 3 clear.
#ifndef SIM_BMP280_MODEL_H
#define SIM_BMP280_MODEL_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "calibration.h"
#include "i2c_target.h"

namespace sim {

enum class Chip : uint8_t { bmp280, bme280 };

// What the sensor measures: degrees Celsius, pascals, percent relative humidity.
struct PhysicalValues {
  double celsius;
  double pascal;
  double percent_rh;
  bool operator==(const PhysicalValues &) const = default;
};

// Changing conditions: the values at a time in microseconds since power-on.
using ConditionsSource = std::function<PhysicalValues(uint64_t now_us)>;

// The operating range of the chip: what set_physical can stand for. Null when all three values lie
// in it, else a text naming the first one outside.
const char *physical_range_error(double celsius, double pascal, double percent_rh);

class Bmp280Model final  // NOLINT(clang-analyzer-optin.performance.Padding): grouped by meaning
    : public I2cTarget {
 public:
  explicit Bmp280Model(Chip chip, uint8_t address7 = 0x76);

  // ---- wire side (i2c_target.h): the bus owner calls these in bus order -------------------
  void set_time_us(uint64_t now_us) override;
  bool start() override;
  bool address(uint8_t address_byte) override;
  bool write_byte(uint8_t byte) override;
  uint8_t read_byte(bool master_acks) override;
  void stop() override;
  // The chip never stretches SCL nor holds SDA of its own.
  bool holds_scl() const override { return false; }
  bool holds_sda() const override { return false; }
  uint64_t scl_release_us() const override { return 0; }
  uint64_t sda_release_us() const override { return 0; }
  void bus_recovery() override;
  // Once the master has acknowledged a byte the sensor sends, it puts the next byte's bits on
  // SDA, one per SCL falling edge; after the eighth comes the acknowledge slot, sampled on the
  // rising edge.
  bool drives_sda_low() const override;
  // After abandon().
  bool mid_byte() const override;
  bool transmitting() const override { return sending_; }
  // Registers past the chip's last result register (0xFE on the BME280, 0xFC on the BMP280):
  // registers the chip does not have, so a read that long miscounts.
  uint32_t reads_past_end() const override { return reads_past_end_; }
  void scl_fall() override;
  void scl_rise(bool sda_high) override;
  // The transaction ends, so the next START is a new one, as the bus owner counts it; a byte
  // the sensor was sending stays on SDA part-way.
  void abandon(unsigned clocks) override;
  // The datasheet's power-on state: every register at its reset value (sleep mode, config and
  // ctrl_hum 0), the result registers at 0x80000 (0x8000 for humidity) until a conversion
  // completes, the calibration kept, no transaction in progress.
  void power_on_reset() override;

  // ---- control surface -------------------------------------------------------------------
  void set_calibration(const Calibration &cal);
  const Calibration &calibration() const;
  void set_chip_id(uint8_t id);  // any identity, for unknown-chip cases
  // Raw ADC values as the measurement registers present them: 20-bit T and P, 16-bit H.
  void set_raw(int32_t adc_temp, int32_t adc_press, int32_t adc_hum);
  // Physical values, converted to the raw values that the compensation maps back to them (the
  // nearest the calibration can express). On a BMP280 the humidity is ignored.
  void set_physical(double celsius, double pascal, double percent_rh);
  // Values that change with time: the model evaluates the source when a read of the result
  // registers begins, so each burst is one consistent measurement. An empty source ends it.
  void set_conditions(ConditionsSource source);
  // After a soft reset, status bit 0 stays set for this many status reads ...
  void set_reset_busy_reads(uint32_t reads);
  // ... or for this long (whichever is set last wins; both 0: cleared at once). Default 2000 us.
  void set_reset_busy_us(uint64_t us);
  // Measurement bit of status (bit 3) while a forced conversion runs, in microseconds. Until
  // this is called the time follows the oversampling settings (the datasheet's typical times).
  void set_conversion_us(uint64_t us);
  // Burst bytes at 0xF7.. given outright, overriding the raw values (for all-ones cases); up to
  // 8 bytes, the rest of the burst keeps presenting the raw values. set_raw/set_physical end it.
  void set_burst(const std::vector<uint8_t> &bytes);

  // ---- what happened ---------------------------------------------------------------------
  uint8_t reg(uint8_t address) const;  // register file as the sensor holds it (no side effects)
  uint32_t resets() const;
  Chip chip() const { return chip_; }
  uint8_t address7() const { return address7_; }
  int32_t raw_temperature() const { return adc_temp_; }
  int32_t raw_pressure() const { return adc_press_; }
  int32_t raw_humidity() const { return adc_hum_; }

  ~Bmp280Model() = default;
  Bmp280Model(const Bmp280Model &) = delete;
  Bmp280Model &operator=(const Bmp280Model &) = delete;

 private:
  enum class Phase : uint8_t { idle, addressed_write, addressed_read, ignored };

  void begin_transaction();
  void latch_measurement();
  void arm_next_byte();
  void update_time();
  bool im_update() const;
  bool measuring() const;
  uint8_t read_register(uint8_t address) const;
  uint8_t result_register(uint8_t address) const;
  uint8_t calibration_register(uint8_t address) const;
  void write_register(uint8_t address, uint8_t value);
  void soft_reset();

  Chip chip_;
  uint8_t address7_;
  uint8_t chip_id_;
  Calibration cal_{};
  uint64_t now_us_ = 0;

  // Registers the master can write.
  uint8_t ctrl_hum_ = 0;
  uint8_t ctrl_hum_latched_ = 0;  // takes effect at the next ctrl_meas write
  uint8_t ctrl_meas_ = 0;
  uint8_t config_ = 0;

  // Soft reset and conversions.
  bool busy_by_reads_ = false;
  uint32_t reset_busy_reads_ = 0;
  uint64_t reset_busy_us_ = 2000;
  uint32_t busy_reads_left_ = 0;
  uint64_t busy_until_us_ = 0;
  bool conversion_us_set_ = false;
  uint64_t conversion_us_ = 0;
  uint64_t measuring_until_us_ = 0;
  bool forced_running_ = false;
  bool no_result_ = false;  // powered on and no conversion since: results read their reset value
  uint32_t resets_ = 0;

  // Raw results.
  int32_t adc_temp_ = 0x80000;
  int32_t adc_press_ = 0x80000;
  int32_t adc_hum_ = 0x8000;
  std::array<uint8_t, 8> burst_{};
  std::size_t burst_len_ = 0;

  // Wire state.
  Phase phase_ = Phase::idle;
  bool in_transaction_ = false;
  bool have_reg_ = false;    // the register byte of this transaction has arrived
  bool pending_reg_ = true;  // the next written byte is a register address (pairs on writes)
  uint8_t first_reg_ = 0;    // the register byte of this transaction (0 before it)
  uint32_t sent_ = 0;        // bytes sent in this transaction
  // The byte on SDA, bit by bit: sending_ while the sensor owns SDA between byte-level calls.
  bool sending_ = false;
  uint32_t reads_past_end_ = 0;
  uint8_t send_byte_ = 0xFF;
  int send_bit_ = 7;  // 7..0: that data bit is on SDA; -1: the acknowledge slot
  bool slot_acked_ = false;
  uint8_t pointer_ = 0;

  // Changing conditions.
  ConditionsSource conditions_;
  bool measured_ = false;
  PhysicalValues measured_values_{};
  void measure_conditions();
};

}  // namespace sim

#endif  // SIM_BMP280_MODEL_H
