// The sensor on the host's I2C bus for firmware runs: the model a scenario describes, behind
// its bus adapter.
#ifndef HOST_SIMULATED_SENSOR_H
#define HOST_SIMULATED_SENSOR_H

#include <cstdint>
#include <memory>

#include "bmp280_model.h"
#include "faulty_target.h"
#include "hal_host.h"
#include "model_bus.h"
#include "scenario.h"

namespace fw_host {

// The scenario's setup as objects: its values and conditions are the model's own, its rules
// those of the wrapper in front of it; this routes the host HAL's transactions
// through both and counts the measurement reads.
class SimulatedSensor final : public hal_host::I2cBus {
 public:
  explicit SimulatedSensor(const scenario::Scenario &scenario);

  // Routes the host HAL's I2C to this sensor (or leaves the bus empty for Chip::none).
  void attach();
  // Null for Chip::none.
  sim::Bmp280Model *model() { return model_.get(); }
  // The fault rules and the transaction log in front of it; null for Chip::none.
  sim::FaultyTarget *wire() { return wire_.get(); }
  uint32_t measurement_reads() const { return measurement_reads_; }
  uint64_t last_duration_us() const;

  // START, address+W, register, repeated START, address+R, bytes, STOP, through the model;
  // HAL_ERROR without a sensor. Statuses as fw_host::ModelBus gives them.
  HAL_StatusTypeDef mem_read(uint16_t dev_address, uint16_t mem_address, uint16_t mem_add_size,
                             uint8_t *data, uint16_t size, uint32_t timeout_ms) override;
  // START, address+W, register, bytes, STOP, through the model; HAL_ERROR without a sensor.
  HAL_StatusTypeDef mem_write(uint16_t dev_address, uint16_t mem_address, uint16_t mem_add_size,
                              const uint8_t *data, uint16_t size, uint32_t timeout_ms) override;

 private:
  std::unique_ptr<sim::Bmp280Model> model_;
  std::unique_ptr<sim::FaultyTarget> wire_;
  std::unique_ptr<ModelBus> bus_;
  uint32_t measurement_reads_ = 0;
};

}  // namespace fw_host

#endif  // HOST_SIMULATED_SENSOR_H
