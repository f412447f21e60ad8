// The sensor on the host's I2C bus for firmware runs.
#include "simulated_sensor.h"

#include <algorithm>

namespace fw_host {
namespace {

constexpr uint8_t kBurstRegister = 0xF7;  // the measurement registers, read in one burst
constexpr uint8_t kIdRegister = 0xD0;     // the first read of every detection attempt

}  // namespace

SimulatedSensor::SimulatedSensor(const SensorOptions &options) : fail_reads_(options.fail_reads) {
  if (options.chip == ChipKind::none) {
    return;
  }
  const sim::Chip chip = options.chip == ChipKind::bme280 ? sim::Chip::bme280 : sim::Chip::bmp280;
  model_ = std::make_unique<sim::Bmp280Model>(chip, options.address7);
  if (options.physical) {
    model_->set_physical(options.celsius, options.pascal, options.percent_rh);
  }
  if (options.fail_detect > 0U) {
    sim::FaultRule rule;
    rule.kind = sim::Fault::nack_address;
    rule.reg = kIdRegister;
    rule.count = options.fail_detect;
    model_->add_fault(rule);
  }
  bus_ = std::make_unique<sim::ModelBus>(*model_);
  bus_->set_clock([] { return hal_host::now_us(); });
}

void SimulatedSensor::attach() {
  if (bus_ == nullptr) {
    hal_host::set_i2c_bus(nullptr);
  } else {
    hal_host::attach_i2c_bus(*this);
  }
}

uint64_t SimulatedSensor::last_duration_us() const {
  return bus_ != nullptr ? bus_->last_duration_us() : 0U;
}

HAL_StatusTypeDef SimulatedSensor::mem_read(uint16_t dev_address, uint16_t mem_address,
                                            uint16_t mem_add_size, uint8_t *data, uint16_t size,
                                            uint32_t timeout_ms) {
  if (bus_ == nullptr) {
    return HAL_ERROR;
  }
  if (mem_address == kBurstRegister) {
    ++measurement_reads_;
    if (std::find(fail_reads_.begin(), fail_reads_.end(), measurement_reads_) !=
        fail_reads_.end()) {
      sim::FaultRule rule;
      rule.kind = sim::Fault::nack_address;
      rule.from_transaction = model_->transaction_count() + 1U;
      rule.reg = kBurstRegister;
      rule.count = 1;
      model_->add_fault(rule);
    }
  }
  return bus_->mem_read(dev_address, mem_address, mem_add_size, data, size, timeout_ms);
}

HAL_StatusTypeDef SimulatedSensor::mem_write(uint16_t dev_address, uint16_t mem_address,
                                             uint16_t mem_add_size, const uint8_t *data,
                                             uint16_t size, uint32_t timeout_ms) {
  if (bus_ == nullptr) {
    return HAL_ERROR;
  }
  return bus_->mem_write(dev_address, mem_address, mem_add_size, data, size, timeout_ms);
}

}  // namespace fw_host
