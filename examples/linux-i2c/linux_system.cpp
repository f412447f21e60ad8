// The real system calls, for the program that reads a sensor on a Linux I2C bus.
#include "linux_system.h"

namespace example {

System linux_system() {
  return System{fw_host::linux_i2c_system(), true};
}

}  // namespace example
