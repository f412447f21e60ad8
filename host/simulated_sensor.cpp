// The sensor on the host's I2C bus for firmware runs.
#include "simulated_sensor.h"

namespace fw_host {
namespace {

constexpr uint8_t kBurstRegister = 0xF7;  // the measurement registers, read in one burst

}  // namespace

SimulatedSensor::SimulatedSensor(const scenario::Scenario &scenario) {
  // The board's own faults and the wire's are not the host's (the parser refuses them here).
  const scenario::Setup setup = scenario::setup(scenario);
  model_ = scenario::make_sensor(setup);
  if (model_ == nullptr) {
    return;
  }
  wire_ = std::make_unique<sim::FaultyTarget>(*model_, setup.address7);
  scenario::apply_rules(setup.rules, *wire_);
  bus_ = std::make_unique<ModelBus>(*wire_);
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
