// Where the example's system calls go: the kernel's i2c-dev (linux_system.cpp), or, in its test,
// a stand-in over the sensor model. The board asks once, at open.
#ifndef EXAMPLES_LINUX_SYSTEM_H
#define EXAMPLES_LINUX_SYSTEM_H

#include "linux_i2c.h"

namespace example {

struct System {
  fw_host::LinuxI2cSystem &i2c;
  bool wall_clock;  // a real sensor lives on the wall clock; a stand-in on the virtual one
};

System linux_system();

}  // namespace example

#endif  // EXAMPLES_LINUX_SYSTEM_H
