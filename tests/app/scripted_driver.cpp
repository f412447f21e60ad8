// A stand-in for the sensor driver that returns scripted results.
#include "scripted_driver.h"

namespace scripted {
namespace {

// Supplies the driver's three entry points from a script and logs the arguments of every call. All
// of it lives in one shared State: load replaces it, the driver functions advance its counters and
// append to its logs, and the accessors expose those logs. A test therefore loads its script
// before the firmware runs and reads the logs before the next load.
struct State {
  Script script;
  std::size_t inits = 0;
  std::size_t reads = 0;
  std::vector<bmp280_params_t *> default_params;
  std::vector<InitCall> init_calls;
  std::vector<ReadCall> read_calls;
};

State &state() {
  static State s;
  return s;
}

}  // namespace

void load(const Script &script) {
  // Replacing the whole State also clears the counters and logs of an earlier test.
  state() = State{};
  state().script = script;
}

const std::vector<bmp280_params_t *> &default_params_calls() {
  return state().default_params;
}
const std::vector<InitCall> &init_calls() {
  return state().init_calls;
}
const std::vector<ReadCall> &read_calls() {
  return state().read_calls;
}

}  // namespace scripted

void bmp280_init_default_params(bmp280_params_t *params) {
  scripted::state().default_params.push_back(params);
  *params = bmp280_params_t{BMP280_MODE_NORMAL, BMP280_FILTER_OFF, BMP280_STANDARD,
                            BMP280_STANDARD,    BMP280_STANDARD,   BMP280_STANDBY_250};
}

bool bmp280_init(BMP280_HandleTypedef *dev, bmp280_params_t *params) {
  scripted::State &s = scripted::state();
  // Logged before the outcome is known, so failed attempts count too. The mode is copied because
  // params may change later.
  s.init_calls.push_back(scripted::InitCall{dev, params, dev->addr, dev->i2c, params->mode});
  // With {false, true} the second call succeeds and a third fails, the list being used up.
  const bool ok = s.inits < s.script.init_results.size() && s.script.init_results[s.inits];
  ++s.inits;
  if (ok) {
    dev->id = s.script.chip_id;
  }
  return ok;
}

bool bmp280_read_float(BMP280_HandleTypedef *dev, float *temperature, float *pressure,
                       float *humidity) {
  scripted::State &s = scripted::state();
  s.read_calls.push_back(scripted::ReadCall{dev, temperature, pressure, humidity});
  // Without this check, size() - 1U below would wrap round on an empty list.
  if (s.script.readings.empty()) {
    return false;
  }
  const std::size_t index =
      s.reads < s.script.readings.size() ? s.reads : s.script.readings.size() - 1U;
  ++s.reads;
  const scripted::Reading &reading = s.script.readings[index];
  // A failed reading leaves the caller's variables as they were.
  if (!reading.ok) {
    return false;
  }
  *temperature = reading.temperature;
  *pressure = reading.pressure;
  if (humidity != nullptr) {
    *humidity = reading.humidity;
  }
  return true;
}
