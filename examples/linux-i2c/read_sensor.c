/* Reads a BMP280 or BME280 on a Linux I2C bus (i2c-dev) with the firmware's own driver, from C.
 *
 *   read-sensor [DEVICE [ADDRESS [COUNT]]]    defaults: /dev/i2c-1 0x76 5
 *
 * Prints the chip found, then COUNT readings a second apart. Exit status 0 after the readings,
 * 1 when the adapter cannot be opened or no sensor answers, 2 for a malformed argument. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bmp280.h"
#include "linux_board.h"

/* Parses a whole unsigned number (decimal, or hexadecimal with 0x), at most `max`. */
static int parse_unsigned(const char *text, unsigned long max, unsigned long *out) {
  char *end = NULL;
  unsigned long value;
  if (text[0] < '0' || text[0] > '9') {
    return 0;
  }
  value = strtoul(text, &end, 0);
  if (*end != '\0' || value > max) {
    return 0;
  }
  *out = value;
  return 1;
}

int main(int argc, char **argv) {
  const char *device = argc > 1 ? argv[1] : "/dev/i2c-1";
  unsigned long address = BMP280_I2C_ADDRESS_0;
  unsigned long count = 5;
  char error[256];
  BMP280_HandleTypedef sensor;
  unsigned long i;
  int status = 0;

  if (argc > 4 ||
      (argc > 2 && (!parse_unsigned(argv[2], 0x7F, &address) ||
                    (address != BMP280_I2C_ADDRESS_0 && address != BMP280_I2C_ADDRESS_1))) ||
      (argc > 3 && !parse_unsigned(argv[3], 1000000UL, &count))) {
    fprintf(stderr,
            "usage: read-sensor [DEVICE [0x76|0x77 [COUNT]]], e.g. read-sensor "
            "/dev/i2c-1 0x76 5\n");
    return 2;
  }

  memset(&sensor, 0, sizeof sensor);
  sensor.i2c = linux_board_open(device, error, sizeof error);
  if (sensor.i2c == NULL) {
    fprintf(stderr, "read-sensor: %s\n", error);
    return 1;
  }
  sensor.addr = (uint16_t)address;
  bmp280_init_default_params(&sensor.params);
  if (!bmp280_init(&sensor, &sensor.params)) {
    const char *why = linux_board_last_error();
    fprintf(stderr, "read-sensor: no BMP280 or BME280 at 0x%02lx on %s%s%s\n", address, device,
            why[0] != '\0' ? ": " : "", why);
    linux_board_close();
    return 1;
  }
  printf("%s at 0x%02lx on %s\n", sensor.id == BME280_CHIP_ID ? "BME280" : "BMP280", address,
         device);

  for (i = 0; i < count; ++i) {
    float celsius = 0.0f;
    float pascal = 0.0f;
    float percent_rh = 0.0f;
    /* The first reading waits for the sensor's first conversion after bmp280_init (at most
       30 ms with the default settings); the driver refuses a burst made before it. */
    linux_board_delay_ms(i > 0 ? 1000U : 100U);
    if (!bmp280_read_float(&sensor, &celsius, &pascal,
                           sensor.id == BME280_CHIP_ID ? &percent_rh : NULL)) {
      fprintf(stderr, "read-sensor: reading failed: %s\n", linux_board_last_error());
      status = 1;
      continue;
    }
    if (sensor.id == BME280_CHIP_ID) {
      printf("temperature %.2f C, pressure %.2f Pa, humidity %.2f %%RH\n", celsius, pascal,
             percent_rh);
    } else {
      printf("temperature %.2f C, pressure %.2f Pa\n", celsius, pascal);
    }
    fflush(stdout);
  }
  linux_board_close();
  return status;
}
