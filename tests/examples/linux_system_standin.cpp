// The Linux example's system calls on the stand-in i2c-dev over the sensor model, on the host
// HAL's virtual clock. The sensor comes from the environment, so one program serves every case:
// READ_SENSOR_CHIP (bme280 or bmp280), READ_SENSOR_AT (its address), READ_SENSOR_CELSIUS,
// READ_SENSOR_PASCAL, READ_SENSOR_RH.
#include <cstdlib>
#include <cstring>

#include "bmp280_model.h"
#include "fake_i2c_dev.h"
#include "linux_system.h"

namespace {

double number(const char *name, double otherwise) {
  const char *text = std::getenv(name);
  return text != nullptr ? std::strtod(text, nullptr) : otherwise;
}

sim::Chip chip() {
  const char *name = std::getenv("READ_SENSOR_CHIP");
  return name != nullptr && std::strcmp(name, "bmp280") == 0 ? sim::Chip::bmp280
                                                             : sim::Chip::bme280;
}

sim::Bmp280Model &model() {
  static sim::Bmp280Model m(chip(), static_cast<uint8_t>(number("READ_SENSOR_AT", 0x76)));
  return m;
}

}  // namespace

namespace example {

System linux_system() {
  model().set_physical(number("READ_SENSOR_CELSIUS", 22.5), number("READ_SENSOR_PASCAL", 101325.0),
                       number("READ_SENSOR_RH", 45.0));
  static fw_test::FakeI2cDev standin(model());
  return System{standin, false};
}

}  // namespace example
