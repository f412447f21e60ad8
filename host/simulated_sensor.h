// The sensor on the host's I2C bus for firmware runs: the model behind its bus adapter, with
// the faults a scenario asks for.
#ifndef HOST_SIMULATED_SENSOR_H
#define HOST_SIMULATED_SENSOR_H

#include <cstdint>
#include <memory>
#include <vector>

#include "bmp280_model.h"
#include "board_config.h"
#include "hal_host.h"
#include "model_bus.h"

namespace fw_host {

enum class ChipKind : uint8_t { none, bmp280, bme280 };

struct SensorOptions {
  ChipKind chip = ChipKind::bme280;
  uint8_t address7 = BOARD_SENSOR_ADDRESS7;  // where the simulated sensor answers
  bool physical = true;                      // set_physical() from the three values below
  double celsius = 22.5;
  double pascal = 101325.0;
  double percent_rh = 45.0;
  uint32_t fail_detect = 0;          // the first K detection attempts fail
  std::vector<uint32_t> fail_reads;  // these measurement reads fail (counted from 1)
};

// Detection attempts fail by a NACK of their identity read; a failing measurement read by a
// NACK of its burst, injected into the model just before that read. Everything else is the
// model's own behaviour on the wire.
class SimulatedSensor final : public hal_host::I2cBus {
 public:
  explicit SimulatedSensor(const SensorOptions &options);

  // Routes the host HAL's I2C to this sensor (or leaves the bus empty for ChipKind::none).
  void attach();
  // Null for ChipKind::none.
  sim::Bmp280Model *model() { return model_.get(); }
  uint32_t measurement_reads() const { return measurement_reads_; }
  uint64_t last_duration_us() const;

  // START, address+W, register, repeated START, address+R, bytes, STOP, through the model;
  // HAL_ERROR without a sensor. Statuses as sim::ModelBus gives them.
  HAL_StatusTypeDef mem_read(uint16_t dev_address, uint16_t mem_address, uint16_t mem_add_size,
                             uint8_t *data, uint16_t size, uint32_t timeout_ms) override;
  // START, address+W, register, bytes, STOP, through the model; HAL_ERROR without a sensor.
  HAL_StatusTypeDef mem_write(uint16_t dev_address, uint16_t mem_address, uint16_t mem_add_size,
                              const uint8_t *data, uint16_t size, uint32_t timeout_ms) override;

 private:
  std::unique_ptr<sim::Bmp280Model> model_;
  std::unique_ptr<sim::ModelBus> bus_;
  std::vector<uint32_t> fail_reads_;
  uint32_t measurement_reads_ = 0;
};

}  // namespace fw_host

#endif  // HOST_SIMULATED_SENSOR_H
