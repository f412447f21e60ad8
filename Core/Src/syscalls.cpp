// Console hooks of the C library on the board. Nothing is connected to the standard streams:
// output is discarded and input is at its end at once. Serial output goes through uart.h only.
#if !defined(HAL_HOST)

#include <errno.h>
#include <sys/stat.h>

#include "stm32f4xx_hal.h"

extern "C" {

int _write(int file, const char *ptr, int len) {
  (void)file;
  (void)ptr;
  return len;
}

int _read(int file, char *ptr, int len) {
  (void)file;
  (void)ptr;
  (void)len;
  return 0;
}

int _close(int file) {
  (void)file;
  return -1;
}

// Every stream is a character device, so the C library does not buffer it a block at a time.
int _fstat(int file, struct stat *st) {
  (void)file;
  st->st_mode = S_IFCHR;
  return 0;
}

int _isatty(int file) {
  (void)file;
  return 1;
}

int _lseek(int file, int ptr, int dir) {
  (void)file;
  (void)ptr;
  (void)dir;
  return 0;
}

int _getpid(void) {
  return 1;
}

int _kill(int pid, int sig) {
  (void)pid;
  (void)sig;
  errno = EINVAL;
  return -1;
}

// abort() and a failed assert in the C library end here: stop, as a fault does.
[[noreturn]] void _exit(int status) {
  (void)status;
  __disable_irq();
  for (;;) {
    HAL_HALT_POINT("_exit");
  }
}

}  // extern "C"

#endif  // !HAL_HOST
