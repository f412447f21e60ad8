// How long bmp280_init can hold its caller when the sensor misbehaves right after the soft
// reset, in virtual time on the host against the sensor model (the tick runs as on the board).
// Prints one line per case: the time bmp280_init took, its result and the transactions made.
#include <cstdint>
#include <cstdio>

#include "bmp280.h"
#include "bmp280_model.h"
#include "faulty_target.h"
#include "hal_host.h"
#include "model_bus.h"

namespace {

struct Case {
  const char *name;
  void (*arrange)(sim::Bmp280Model &model, sim::FaultyTarget &wire);
};

// Transaction 1 is the identity read, 2 the reset write: the faults start with the first
// status read.
constexpr uint32_t kFirstStatusRead = 3;

const Case kCases[] = {
    {"healthy BME280 (2 ms calibration copy)", [](sim::Bmp280Model &, sim::FaultyTarget &) {}},
    {"status bit 0 never clears",
     [](sim::Bmp280Model &m, sim::FaultyTarget &) { m.set_reset_busy_reads(sim::kForever); }},
    {"every transaction after the reset NACKed",
     [](sim::Bmp280Model &, sim::FaultyTarget &w) {
       w.add_fault(sim::FaultRule{sim::Fault::nack_address, kFirstStatusRead, -1, sim::kForever});
     }},
    {"every transaction after the reset times out (SCL held)",
     [](sim::Bmp280Model &, sim::FaultyTarget &w) {
       w.add_fault(
           sim::FaultRule{sim::Fault::stretch_clock, kFirstStatusRead, -1, sim::kForever, 6000});
     }},
};

}  // namespace

int main() {
  std::printf("%-58s %14s %7s %13s\n", "case", "bmp280_init", "result", "transactions");
  for (const Case &c : kCases) {
    hal_host::reset();
    hal_host::set_recording(false);
    (void)HAL_Init();  // the 1 ms tick, as the firmware has it when it calls bmp280_init
    sim::Bmp280Model model(sim::Chip::bme280);
    sim::FaultyTarget wire(model, model.address7());
    fw_host::ModelBus bus(wire);
    bus.set_clock([] { return hal_host::now_us(); });
    hal_host::attach_i2c_bus(bus);
    c.arrange(model, wire);

    static I2C_HandleTypeDef hi2c{};
    BMP280_HandleTypedef dev{};
    dev.addr = BMP280_I2C_ADDRESS_0;
    dev.i2c = &hi2c;
    bmp280_init_default_params(&dev.params);
    const uint64_t start = hal_host::now_us();
    const bool ok = bmp280_init(&dev, &dev.params);
    const uint64_t took = hal_host::now_us() - start;
    std::printf("%-58s %11.3f ms %7s %13u\n", c.name, static_cast<double>(took) / 1000.0,
                ok ? "true" : "false", wire.transaction_count());
    hal_host::set_i2c_bus(nullptr);
  }
  return 0;
}
