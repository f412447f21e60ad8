// The sensor model. Registers are computed on demand from the model's state rather than kept in
// an array, so the control surface never has to keep two copies in step.
#include "bmp280_model.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "compensation_reference.h"

namespace sim {
namespace {

constexpr uint8_t REG_CALIB_FIRST = 0x88;
constexpr uint8_t REG_CALIB_LAST = 0x9F;
constexpr uint8_t REG_H1 = 0xA1;
constexpr uint8_t REG_ID = 0xD0;
constexpr uint8_t REG_RESET = 0xE0;
constexpr uint8_t REG_H2_LSB = 0xE1;
constexpr uint8_t REG_H6 = 0xE7;
constexpr uint8_t REG_HUM_CALIB_LAST = 0xF0;
constexpr uint8_t REG_CTRL_HUM = 0xF2;
constexpr uint8_t REG_STATUS = 0xF3;
constexpr uint8_t REG_CTRL_MEAS = 0xF4;
constexpr uint8_t REG_CONFIG = 0xF5;
constexpr uint8_t REG_BURST_FIRST = 0xF7;
constexpr uint8_t REG_TEMP_XLSB = 0xFC;  // the BMP280's last result register
constexpr uint8_t REG_HUM_MSB = 0xFD;
constexpr uint8_t REG_HUM_LSB = 0xFE;

constexpr uint8_t RESET_VALUE = 0xB6;
constexpr uint8_t STATUS_IM_UPDATE = 0x01;
constexpr uint8_t STATUS_MEASURING = 0x08;
constexpr uint8_t MODE_MASK = 0x03;
constexpr uint8_t CTRL_HUM_MASK = 0x07;
constexpr uint8_t CONFIG_WRITABLE = 0xFD;  // bit 1 is reserved

constexpr int32_t SKIPPED_20BIT = 0x80000;
constexpr int32_t SKIPPED_16BIT = 0x8000;

// Oversampling field value to number of samples (0 = skipped; 5 and above = 16).
constexpr uint32_t samples(uint8_t osrs) {
  return osrs == 0 ? 0U : (1U << (std::min<uint8_t>(osrs, 5) - 1U));
}

uint8_t low_byte(uint16_t w) {
  return static_cast<uint8_t>(w & 0xFFU);
}
uint8_t high_byte(uint16_t w) {
  return static_cast<uint8_t>(w >> 8);
}

// The calibration words in register order, 0x88 .. 0x9F.
std::array<uint16_t, 12> tp_words(const Calibration &c) {
  return {c.T1,
          static_cast<uint16_t>(c.T2),
          static_cast<uint16_t>(c.T3),
          c.P1,
          static_cast<uint16_t>(c.P2),
          static_cast<uint16_t>(c.P3),
          static_cast<uint16_t>(c.P4),
          static_cast<uint16_t>(c.P5),
          static_cast<uint16_t>(c.P6),
          static_cast<uint16_t>(c.P7),
          static_cast<uint16_t>(c.P8),
          static_cast<uint16_t>(c.P9)};
}

// Smallest x in [lo, hi] with f(x) >= target for increasing f, or f(x) <= target for decreasing
// f, then whichever of x - 1 and x lands nearer.
template <typename F>
int32_t search_nearest(int32_t lo, int32_t hi, double target, F f) {
  const bool increasing = f(hi) >= f(lo);
  int32_t a = lo;
  int32_t b = hi;
  while (a < b) {
    const int32_t mid = a + (b - a) / 2;
    const bool past = increasing ? f(mid) >= target : f(mid) <= target;
    if (past) {
      b = mid;
    } else {
      a = mid + 1;
    }
  }
  if (a > lo && std::fabs(f(a - 1) - target) <= std::fabs(f(a) - target)) {
    return a - 1;
  }
  return a;
}

}  // namespace

Bmp280Model::Bmp280Model(Chip chip, uint8_t address7)
    : chip_(chip),
      address7_(address7),
      chip_id_(chip == Chip::bme280 ? uint8_t{0x60} : uint8_t{0x58}),
      cal_(example_calibration()) {}

// ---- wire side ------------------------------------------------------------------------------

void Bmp280Model::set_time_us(uint64_t now_us) {
  now_us_ = std::max(now_us_, now_us);
  update_time();
}

void Bmp280Model::update_time() {
  if (forced_running_ && now_us_ >= measuring_until_us_) {
    forced_running_ = false;
    no_result_ = false;
    ctrl_meas_ = static_cast<uint8_t>(ctrl_meas_ & ~MODE_MASK);  // back to sleep
  }
}

void Bmp280Model::begin_transaction() {
  in_transaction_ = true;
  phase_ = Phase::idle;
  have_reg_ = false;
  pending_reg_ = true;
  first_reg_ = 0;
  sent_ = 0;
}

bool Bmp280Model::start() {
  update_time();
  sending_ = false;  // a START condition resets the slave's bit engine
  if (!in_transaction_) {
    begin_transaction();  // else a repeated START
  }
  return true;
}

bool Bmp280Model::address(uint8_t address_byte) {
  update_time();
  if (!in_transaction_) {
    start();
  }
  sending_ = false;
  const bool read = (address_byte & 1U) != 0;
  if (phase_ == Phase::ignored || (address_byte >> 1) != address7_) {
    phase_ = Phase::ignored;
    return false;
  }
  if (read) {
    phase_ = Phase::addressed_read;
    arm_next_byte();  // its first bit goes on SDA as soon as SCL falls after the ACK
  } else {
    phase_ = Phase::addressed_write;
    pending_reg_ = true;
  }
  return true;
}

bool Bmp280Model::write_byte(uint8_t byte) {
  update_time();
  if (phase_ != Phase::addressed_write) {
    return false;
  }
  if (pending_reg_) {
    pointer_ = byte;
    pending_reg_ = false;
    if (!have_reg_) {
      have_reg_ = true;
      first_reg_ = byte;
    }
    return true;
  }
  write_register(pointer_, byte);
  pending_reg_ = true;
  return true;
}

uint8_t Bmp280Model::read_byte(bool master_acks) {
  update_time();
  if (!in_transaction_ || phase_ != Phase::addressed_read) {
    sending_ = false;
    return 0xFF;  // nobody drives SDA: the pull-up reads 1
  }
  if (!sending_) {
    latch_measurement();
  }
  const uint8_t value = sending_ ? send_byte_ : read_register(pointer_);
  const uint8_t last = chip_ == Chip::bme280 ? REG_HUM_LSB : REG_TEMP_XLSB;
  if (sent_ > 0 && (pointer_ > last || pointer_ < first_reg_)) {
    ++reads_past_end_;
  }
  if (pointer_ == REG_STATUS && busy_by_reads_ && busy_reads_left_ > 0) {
    --busy_reads_left_;
  }
  pointer_ = static_cast<uint8_t>(pointer_ + 1U);
  ++sent_;
  if (master_acks) {
    arm_next_byte();  // acknowledged: the next byte follows at once
  } else {
    sending_ = false;
    phase_ = Phase::ignored;  // the master ends the read; nothing more is sent
  }
  return value;
}

// The chip latches one measurement for the whole burst, as its first byte is about to leave.
void Bmp280Model::latch_measurement() {
  if (sent_ == 0 && pointer_ >= REG_BURST_FIRST && pointer_ <= REG_HUM_LSB) {
    measure_conditions();
  }
}

void Bmp280Model::arm_next_byte() {
  latch_measurement();
  sending_ = true;
  send_byte_ = read_register(pointer_);
  send_bit_ = 7;
  slot_acked_ = false;
}

void Bmp280Model::stop() {
  update_time();
  in_transaction_ = false;
  sending_ = false;
  phase_ = Phase::idle;
}

bool Bmp280Model::drives_sda_low() const {
  return sending_ && send_bit_ >= 0 && ((send_byte_ >> send_bit_) & 1U) == 0U;
}

bool Bmp280Model::mid_byte() const {
  return sending_ && !in_transaction_;
}

void Bmp280Model::scl_fall() {
  if (!sending_) {
    return;
  }
  if (send_bit_ >= 0) {
    --send_bit_;  // the next bit, or SDA released for the acknowledge slot
    return;
  }
  if (slot_acked_) {
    pointer_ = static_cast<uint8_t>(pointer_ + 1U);
    arm_next_byte();
  } else {
    sending_ = false;  // NACK: the sensor lets go and waits for a START or STOP
    if (in_transaction_) {
      phase_ = Phase::ignored;
    }
  }
}

void Bmp280Model::scl_rise(bool sda_high) {
  if (sending_ && send_bit_ < 0) {
    slot_acked_ = !sda_high;
  }
}

void Bmp280Model::abandon(unsigned clocks) {
  update_time();
  if (sending_) {
    for (unsigned i = 0; i < clocks && send_bit_ >= 0; ++i) {
      scl_fall();
    }
  }
  in_transaction_ = false;
  phase_ = Phase::idle;
}

void Bmp280Model::bus_recovery() {
  in_transaction_ = false;
  sending_ = false;
  phase_ = Phase::idle;
}

// ---- registers ------------------------------------------------------------------------------

bool Bmp280Model::im_update() const {
  if (busy_by_reads_) {
    return busy_reads_left_ > 0;
  }
  return now_us_ < busy_until_us_;
}

bool Bmp280Model::measuring() const {
  return forced_running_ && now_us_ < measuring_until_us_;
}

uint8_t Bmp280Model::calibration_register(uint8_t address) const {
  if (address >= REG_CALIB_FIRST && address <= REG_CALIB_LAST) {
    const auto words = tp_words(cal_);
    const uint16_t w = words[static_cast<std::size_t>(address - REG_CALIB_FIRST) / 2U];
    return (address & 1U) == 0 ? low_byte(w) : high_byte(w);
  }
  if (chip_ != Chip::bme280) {
    return 0;
  }
  const auto h4 = static_cast<uint16_t>(cal_.H4);
  const auto h5 = static_cast<uint16_t>(cal_.H5);
  switch (address) {
    case REG_H1:
      return cal_.H1;
    case REG_H2_LSB:
      return low_byte(static_cast<uint16_t>(cal_.H2));
    case REG_H2_LSB + 1:
      return high_byte(static_cast<uint16_t>(cal_.H2));
    case 0xE3:
      return cal_.H3;
    case 0xE4:
      return static_cast<uint8_t>((h4 >> 4) & 0xFFU);
    case 0xE5:
      return static_cast<uint8_t>((h4 & 0x0FU) | ((h5 & 0x0FU) << 4));
    case 0xE6:
      return static_cast<uint8_t>((h5 >> 4) & 0xFFU);
    case REG_H6:
      return static_cast<uint8_t>(cal_.H6);
    default:
      return 0;
  }
}

uint8_t Bmp280Model::result_register(uint8_t address) const {
  const auto index = static_cast<std::size_t>(address - REG_BURST_FIRST);
  if (index < burst_len_) {
    return burst_[index];
  }
  const uint8_t osrs_p = static_cast<uint8_t>((ctrl_meas_ >> 2) & 0x07U);
  const uint8_t osrs_t = static_cast<uint8_t>(ctrl_meas_ >> 5);
  const auto p =
      static_cast<uint32_t>(samples(osrs_p) == 0 || no_result_ ? SKIPPED_20BIT : adc_press_);
  const auto t =
      static_cast<uint32_t>(samples(osrs_t) == 0 || no_result_ ? SKIPPED_20BIT : adc_temp_);
  const auto h = static_cast<uint32_t>(samples(ctrl_hum_latched_) == 0 || no_result_ ? SKIPPED_16BIT
                                                                                     : adc_hum_);
  switch (address) {
    case 0xF7:
      return static_cast<uint8_t>(p >> 12);
    case 0xF8:
      return static_cast<uint8_t>(p >> 4);
    case 0xF9:
      return static_cast<uint8_t>((p & 0x0FU) << 4);
    case 0xFA:
      return static_cast<uint8_t>(t >> 12);
    case 0xFB:
      return static_cast<uint8_t>(t >> 4);
    case 0xFC:
      return static_cast<uint8_t>((t & 0x0FU) << 4);
    case REG_HUM_MSB:
      return chip_ == Chip::bme280 ? static_cast<uint8_t>(h >> 8) : uint8_t{0};
    case REG_HUM_LSB:
      return chip_ == Chip::bme280 ? static_cast<uint8_t>(h) : uint8_t{0};
    default:
      return 0;
  }
}

uint8_t Bmp280Model::read_register(uint8_t address) const {
  const bool calib = (address >= REG_CALIB_FIRST && address <= REG_H1) ||
                     (address >= REG_H2_LSB && address <= REG_HUM_CALIB_LAST);
  if (calib) {
    return im_update() ? uint8_t{0} : calibration_register(address);
  }
  if (address >= REG_BURST_FIRST && address <= REG_HUM_LSB) {
    return result_register(address);
  }
  switch (address) {
    case REG_ID:
      return chip_id_;
    case REG_CTRL_HUM:
      return chip_ == Chip::bme280 ? ctrl_hum_ : uint8_t{0};
    case REG_STATUS:
      return static_cast<uint8_t>((im_update() ? STATUS_IM_UPDATE : 0U) |
                                  (measuring() ? STATUS_MEASURING : 0U));
    case REG_CTRL_MEAS:
      return ctrl_meas_;
    case REG_CONFIG:
      return config_;
    default:
      return 0;  // REG_RESET reads 0 as on the chip; the rest is not implemented
  }
}

uint8_t Bmp280Model::reg(uint8_t address) const {
  return read_register(address);
}

void Bmp280Model::soft_reset() {
  ++resets_;
  ctrl_hum_ = 0;
  ctrl_hum_latched_ = 0;
  ctrl_meas_ = 0;
  config_ = 0;
  forced_running_ = false;
  busy_reads_left_ = busy_by_reads_ ? reset_busy_reads_ : 0U;
  busy_until_us_ = busy_by_reads_ ? 0U : now_us_ + reset_busy_us_;
}

void Bmp280Model::power_on_reset() {
  ctrl_hum_ = 0;
  ctrl_hum_latched_ = 0;
  ctrl_meas_ = 0;
  config_ = 0;
  forced_running_ = false;
  busy_reads_left_ = 0;
  busy_until_us_ = 0;
  no_result_ = true;
  in_transaction_ = false;
  sending_ = false;
  phase_ = Phase::idle;
  pointer_ = 0;
}

void Bmp280Model::write_register(uint8_t address, uint8_t value) {
  switch (address) {
    case REG_RESET:
      if (value == RESET_VALUE) {
        soft_reset();
      }
      break;
    case REG_CTRL_HUM:
      if (chip_ == Chip::bme280) {
        ctrl_hum_ = static_cast<uint8_t>(value & CTRL_HUM_MASK);
      }
      break;
    case REG_CTRL_MEAS: {
      ctrl_meas_ = value;
      ctrl_hum_latched_ = ctrl_hum_;
      const uint8_t mode = value & MODE_MASK;
      if (mode == 1U || mode == 2U) {
        uint64_t us = conversion_us_;
        if (!conversion_us_set_) {
          // Typical measurement time from the datasheet: 1 ms plus 2 ms per temperature and
          // pressure sample, plus 0.5 ms set-up for each enabled pressure and humidity channel.
          const uint32_t st = samples(static_cast<uint8_t>(value >> 5));
          const uint32_t sp = samples(static_cast<uint8_t>((value >> 2) & 0x07U));
          const uint32_t sh = chip_ == Chip::bme280 ? samples(ctrl_hum_latched_) : 0U;
          us = 1000U + 2000U * st + (sp != 0 ? 2000U * sp + 500U : 0U) +
               (sh != 0 ? 2000U * sh + 500U : 0U);
        }
        forced_running_ = true;
        measuring_until_us_ = now_us_ + us;
        update_time();
      } else {
        forced_running_ = false;
        no_result_ = no_result_ && mode != 3U;  // normal mode: its first conversion, at once
      }
      break;
    }
    case REG_CONFIG:
      config_ = static_cast<uint8_t>(value & CONFIG_WRITABLE);
      break;
    default:
      break;  // read-only or unimplemented: acknowledged and ignored
  }
}

// ---- control surface ------------------------------------------------------------------------

void Bmp280Model::set_calibration(const Calibration &cal) {
  cal_ = cal;
}
const Calibration &Bmp280Model::calibration() const {
  return cal_;
}
void Bmp280Model::set_chip_id(uint8_t id) {
  chip_id_ = id;
}

void Bmp280Model::set_raw(int32_t adc_temp, int32_t adc_press, int32_t adc_hum) {
  adc_temp_ = static_cast<int32_t>(static_cast<uint32_t>(adc_temp) & 0xFFFFFU);
  adc_press_ = static_cast<int32_t>(static_cast<uint32_t>(adc_press) & 0xFFFFFU);
  adc_hum_ = static_cast<int32_t>(static_cast<uint32_t>(adc_hum) & 0xFFFFU);
  burst_len_ = 0;
}

void Bmp280Model::set_physical(double celsius, double pascal, double percent_rh) {
  // Search on fine_temp (1/5120 degC) rather than on the 1/100 degC result: it is finer and it
  // is what pressure and humidity depend on.
  const int32_t adc_t = search_nearest(0, 0xFFFFF, celsius * 5120.0, [this](int32_t raw) {
    return static_cast<double>(ref::temperature_steps(cal_, raw).fine_temp);
  });
  const int32_t fine = ref::temperature_steps(cal_, adc_t).fine_temp;
  // Read as signed: at the top of the raw range the result wraps below zero, and that keeps the
  // function monotonic over the whole range.
  const int32_t adc_p = search_nearest(0, 0xFFFFF, pascal * 256.0, [this, fine](int32_t raw) {
    return static_cast<double>(static_cast<int32_t>(ref::compensate_pressure(cal_, raw, fine)));
  });
  int32_t adc_h = 0;
  if (chip_ == Chip::bme280) {
    adc_h = search_nearest(0, 0xFFFF, percent_rh * 1024.0, [this, fine](int32_t raw) {
      return static_cast<double>(ref::compensate_humidity(cal_, raw, fine));
    });
  }
  set_raw(adc_t, adc_p, adc_h);
}

void Bmp280Model::set_conditions(ConditionsSource source) {
  conditions_ = std::move(source);
  measured_ = false;
}

void Bmp280Model::measure_conditions() {
  if (!conditions_) {
    return;
  }
  const PhysicalValues v = conditions_(now_us_);
  if (!measured_ || !(v == measured_values_)) {  // the search is only worth it on a change
    set_physical(v.celsius, v.pascal, v.percent_rh);
    measured_values_ = v;
    measured_ = true;
  }
}

void Bmp280Model::set_reset_busy_reads(uint32_t reads) {
  busy_by_reads_ = true;
  reset_busy_reads_ = reads;
}

void Bmp280Model::set_reset_busy_us(uint64_t us) {
  busy_by_reads_ = false;
  reset_busy_us_ = us;
}

void Bmp280Model::set_conversion_us(uint64_t us) {
  conversion_us_set_ = true;
  conversion_us_ = us;
}

void Bmp280Model::set_burst(const std::vector<uint8_t> &bytes) {
  burst_len_ = std::min(bytes.size(), burst_.size());
  std::copy_n(bytes.begin(), burst_len_, burst_.begin());
}

// ---- what happened --------------------------------------------------------------------------

uint32_t Bmp280Model::resets() const {
  return resets_;
}

const char *physical_range_error(double celsius, double pascal, double percent_rh) {
  // The datasheet's operating range: -40..85 degC, 300..1100 hPa, 0..100 %RH. The comparisons
  // are written so that NaN fails them too.
  if (!(celsius >= -40.0 && celsius <= 85.0)) {
    return "the temperature must lie in -40 .. 85 C";
  }
  if (!(pascal >= 30000.0 && pascal <= 110000.0)) {
    return "the pressure must lie in 30000 .. 110000 Pa";
  }
  if (!(percent_rh >= 0.0 && percent_rh <= 100.0)) {
    return "the humidity must lie in 0 .. 100 %RH";
  }
  return nullptr;
}

}  // namespace sim
