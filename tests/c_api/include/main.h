/* The application header of a C project, as a board project generated for the HAL has it: it
 * brings in the HAL, which is all the serial writer's header takes from it. */
#ifndef MAIN_H
#define MAIN_H

#include "stm32f4xx_hal.h"

#endif /* MAIN_H */
