/* Small bare-metal programs that drive the emulated peripherals with exact register sequences,
   right and wrong ones. PROBE selects the program; each ends in done() (a tight loop the
   emulator reports as a hang) or in the fault it provokes. Results land in result[]. */
#include <stdint.h>

#define REG(a) (*(volatile uint32_t *)(a))
#define RCC_CR REG(0x40023800U)
#define RCC_PLLCFGR REG(0x40023804U)
#define RCC_CFGR REG(0x40023808U)
#define RCC_AHB1ENR REG(0x40023830U)
#define RCC_APB1ENR REG(0x40023840U)
#define RCC_APB2ENR REG(0x40023844U)
#define FLASH_ACR REG(0x40023C00U)
#define GPIOA_MODER REG(0x40020000U)
#define GPIOA_OTYPER REG(0x40020004U)
#define GPIOA_AFRH REG(0x40020024U)
#define GPIOC_MODER REG(0x40020800U)
#define GPIOC_IDR REG(0x40020810U)
#define GPIOC_ODR REG(0x40020814U)
#define GPIOC_BSRR REG(0x40020818U)
#define GPIOB_MODER REG(0x40020400U)
#define GPIOB_OTYPER REG(0x40020404U)
#define GPIOB_OSPEEDR REG(0x40020408U)
#define GPIOB_AFRL REG(0x40020420U)
#define GPIOB_AFRH REG(0x40020424U)
#define I2C_CR1 REG(0x40005400U)
#define I2C_CR2 REG(0x40005404U)
#define I2C_OAR1 REG(0x40005408U)
#define I2C_DR REG(0x40005410U)
#define I2C_SR1 REG(0x40005414U)
#define I2C_SR2 REG(0x40005418U)
#define I2C_CCR REG(0x4000541CU)
#define I2C_TRISE REG(0x40005420U)
#define USART_SR REG(0x40011000U)
#define USART_DR REG(0x40011004U)
#define USART_BRR REG(0x40011008U)
#define USART_CR1 REG(0x4001100CU)
#define SYST_CSR REG(0xE000E010U)
#define SYST_RVR REG(0xE000E014U)
#define SYST_CVR REG(0xE000E018U)
#define SCB_CPACR REG(0xE000ED88U)

#define CR1_PE (1U << 0)
#define CR1_START (1U << 8)
#define CR1_STOP (1U << 9)
#define CR1_ACK (1U << 10)
#define CR1_POS (1U << 11)
#define CR1_SWRST (1U << 15)
#define SR1_SB (1U << 0)
#define SR1_ADDR (1U << 1)
#define SR1_BTF (1U << 2)
#define SR1_RXNE (1U << 6)
#define SR1_TXE (1U << 7)
#define SR1_AF (1U << 10)
#define SENSOR_W 0xECU
#define SENSOR_R 0xEDU

volatile uint32_t result[16];
volatile uint32_t ticks;
volatile float fp_in_handler;

__attribute__((noinline, used)) void done(void) {
  for (;;) __asm volatile("" ::: "memory");
}
__attribute__((noinline, used)) void Error_Handler(void) {
#if !defined(PROBE_error_handler_irq_on)
  __asm volatile("cpsid i" ::: "memory");
#endif
  for (;;) __asm volatile("" ::: "memory");
}
__attribute__((noinline, used)) void PendSV_Handler(void) {
  ticks = ticks + 100U;
}
__attribute__((noinline, used)) void HardFault_Handler(void) {
  for (;;) __asm volatile("" ::: "memory");
}
__attribute__((noinline, used)) void Default_Handler(void) {
  for (;;) __asm volatile("" ::: "memory");
}
#if defined(PROBE_tick_moves_r4)
/* A handler outside the calling convention: it counts the tick and leaves r4 moved by one. */
__attribute__((naked)) void SysTick_Handler(void) {
  __asm volatile(
      "ldr r0, =ticks\n"
      "ldr r1, [r0]\n"
      "adds r1, #1\n"
      "str r1, [r0]\n"
      "adds r4, #1\n"
      "bx lr\n"
      ".ltorg\n");
}
#else
void SysTick_Handler(void) {
  ticks = ticks + 1U;
#if defined(PROBE_fp_frames)
  fp_in_handler = fp_in_handler * 1.5f + 1.0f; /* clobbers s0-s15 inside the handler */
#endif
#if defined(PROBE_ge_flags)
  {
    uint32_t r; /* no lane carries: GE = 0b0000 inside the handler */
    __asm volatile("uadd8 %0, %1, %1" : "=r"(r) : "r"(0U));
    (void)r;
  }
#endif
}
#endif
void Reset_Handler(void);

#if defined(PROBE_sp_misaligned)
#define INITIAL_SP 0x2000FFFCU /* word aligned only */
#else
#define INITIAL_SP 0x20010000U
#endif
#if defined(PROBE_vector_reserved)
#define SLOT7 Default_Handler /* a reserved slot must hold 0 */
#else
#define SLOT7 0
#endif
#if defined(PROBE_vector_swap)
#define SLOT14 SysTick_Handler
#define SLOT15 PendSV_Handler
#else
#define SLOT14 PendSV_Handler
#define SLOT15 SysTick_Handler
#endif

#if defined(PROBE_default_handler)
#define FAULT_SLOT HardFault_Handler /* Default_Handler only in the interrupt slots */
#else
#define FAULT_SLOT Default_Handler
#endif

/* The core's 16 slots and the first 8 interrupt lines, none of them used. */
__attribute__((section(".vectors"), used)) void (*const vectors[24])(void) = {
    (void (*)(void))INITIAL_SP, Reset_Handler, FAULT_SLOT, HardFault_Handler,
    FAULT_SLOT, FAULT_SLOT, FAULT_SLOT, SLOT7, 0, 0, 0, Default_Handler,
    Default_Handler, 0, SLOT14, SLOT15, Default_Handler, Default_Handler, Default_Handler,
    Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler};

/* The fault probes mark the instruction that faults, so the emulator's report can be checked
   against the exact address; the instructions before it keep it off the start of a block. */
#define FAULT_HERE ".global fault_here\nfault_here:\n\t"

__attribute__((always_inline, unused)) static inline uint32_t load_at(uint32_t address) {
  uint32_t v;
  __asm volatile("nop\n\t nop\n" FAULT_HERE "ldr %0, [%1]" : "=r"(v) : "r"(address) : "memory");
  return v;
}

static void delay(uint32_t n) {
  for (volatile uint32_t i = 0; i < n; i = i + 1U) {
  }
}

/* Waits for any of `mask` in SR1; 0 when seen, 1 on time-out (about 60 ms at 16 MHz). */
static uint32_t wait_sr1(uint32_t mask) {
  for (uint32_t n = 0; n < 100000U; ++n) {
    if ((I2C_SR1 & mask) != 0U) return 0;
  }
  return 1;
}

static void i2c_setup(int clock, uint32_t otype) {
  RCC_AHB1ENR |= 1U << 1;
  if (clock) RCC_APB1ENR |= 1U << 21;
  /* Output type and AF first: the pins drive only once they are what the bus needs. */
  GPIOB_OTYPER = (GPIOB_OTYPER & ~0xC0U) | otype;
  GPIOB_OSPEEDR |= 0xFU << 12;
  GPIOB_AFRL = (GPIOB_AFRL & 0x00FFFFFFU) | 0x44000000U;
  GPIOB_MODER = (GPIOB_MODER & ~(0xFU << 12)) | (0xAU << 12);
  I2C_CR1 = CR1_SWRST;
  I2C_CR1 = 0;
  I2C_CR2 = 16; /* PCLK1 = HSI 16 MHz */
  I2C_CCR = 80; /* 100 kHz */
  I2C_TRISE = 17;
  I2C_OAR1 = 1U << 14; /* kept at 1 by software, as the reference manual asks */
  I2C_CR1 = CR1_PE;
}

/* START, address+W, register, repeated START, address+R: leaves ADDR set. 0 when it got there. */
static uint32_t address_phase(uint8_t reg) {
  I2C_CR1 |= CR1_ACK;
  I2C_CR1 |= CR1_START;
  if (wait_sr1(SR1_SB)) return 10;
  I2C_DR = SENSOR_W;
  if (wait_sr1(SR1_ADDR | SR1_AF)) return 11;
  if (I2C_SR1 & SR1_AF) return 12;
  (void)I2C_SR2;
  if (wait_sr1(SR1_TXE)) return 13;
  I2C_DR = reg;
  if (wait_sr1(SR1_BTF)) return 14;
  I2C_CR1 |= CR1_START;
  if (wait_sr1(SR1_SB)) return 15;
  I2C_DR = SENSOR_R;
  if (wait_sr1(SR1_ADDR | SR1_AF)) return 16;
  if (I2C_SR1 & SR1_AF) return 17;
  return 0;
}

/* The windows of a read that must not be interrupted: from clearing ADDR to STOP in a 1-byte
   read, from STOP to the read of the byte before the last at the end of a longer one. The probes
   with a running tick open them with interrupts masked or not, and stay a while in the first. */
#if defined(PROBE_i2c_read1_tick_masked) || defined(PROBE_i2c_read8_tick_masked)
#define WINDOW_OPEN() __asm volatile("cpsid i" ::: "memory")
#define WINDOW_CLOSE() __asm volatile("cpsie i" ::: "memory")
#else
#define WINDOW_OPEN()
#define WINDOW_CLOSE()
#endif
#if defined(PROBE_i2c_read1_tick) || defined(PROBE_i2c_read1_tick_masked)
#define WINDOW_STAY() delay(60) /* longer than a tick, well inside the byte's 90 us */
#else
#define WINDOW_STAY()
#endif

/* The reference manual's read sequences for 1, 2 and more bytes. */
static uint32_t read_bytes(uint8_t reg, volatile uint32_t *out, uint32_t n) {
  uint32_t err = address_phase(reg);
  if (err) return err;
  if (n == 1U) {
    I2C_CR1 &= ~CR1_ACK;
    WINDOW_OPEN();
    (void)I2C_SR1;
    (void)I2C_SR2;
    WINDOW_STAY();
    I2C_CR1 |= CR1_STOP;
    WINDOW_CLOSE();
    if (wait_sr1(SR1_RXNE)) return 20;
    out[0] = I2C_DR;
    return 0;
  }
  if (n == 2U) {
    I2C_CR1 &= ~CR1_ACK;
    I2C_CR1 |= CR1_POS;
    (void)I2C_SR1;
    (void)I2C_SR2;
    if (wait_sr1(SR1_BTF)) return 21;
    I2C_CR1 |= CR1_STOP;
    out[0] = I2C_DR;
    out[1] = I2C_DR;
    I2C_CR1 &= ~CR1_POS;
    return 0;
  }
  (void)I2C_SR1;
  (void)I2C_SR2;
  uint32_t i = 0;
  while (n - i > 3U) {
    if (wait_sr1(SR1_RXNE)) return 22;
    out[i++] = I2C_DR;
  }
  if (wait_sr1(SR1_BTF)) return 23;
  I2C_CR1 &= ~CR1_ACK;
  out[i++] = I2C_DR;
  if (wait_sr1(SR1_BTF)) return 24;
  WINDOW_OPEN();
  I2C_CR1 |= CR1_STOP;
  out[i++] = I2C_DR;
  WINDOW_CLOSE();
  out[i++] = I2C_DR;
  return 0;
}

static void usart_setup(uint32_t brr) {
  RCC_AHB1ENR |= 1U << 0;
  RCC_APB2ENR |= 1U << 4;
  GPIOA_MODER = (GPIOA_MODER & ~(0xFU << 18)) | (0xAU << 18);
  GPIOA_AFRH = (GPIOA_AFRH & ~0xFF0U) | 0x770U;
  USART_BRR = brr;
  USART_CR1 = (1U << 13) | (1U << 3) | (1U << 2);
}

static void usart_send(uint8_t c) {
  while ((USART_SR & (1U << 7)) == 0U) {
  }
  USART_DR = c;
  while ((USART_SR & (1U << 6)) == 0U) {
  }
}

#if defined(PROBE_idle_stores)
#define kCountTo 200U
static volatile uint32_t counter[2];
/* Counts counter[0] up to kCountTo with `store` writing r1 to it; r3 stays 0. */
#define COUNT_WITH(store, slot)                 \
  do {                                          \
    counter[0] = 0;                             \
    __asm volatile("movs r3, #0\n"              \
                   "1:\n\t"                     \
                   "ldr r1, [%0]\n\t"           \
                   "adds r1, r1, #1\n\t" store  \
                   "\n\t"                       \
                   "cmp r1, %1\n\t"             \
                   "movw r1, #0\n\t"            \
                   "bne 1b"                     \
                   :                            \
                   : "l"(counter), "l"(kCountTo) \
                   : "r1", "r3", "s0", "cc", "memory"); \
    result[slot] = counter[0];                  \
  } while (0)
#endif

static void systick_start(uint32_t load) {
  ticks = 0;
  SYST_RVR = load;
  SYST_CVR = 0;
  SYST_CSR = 7; /* HCLK, interrupt, enable */
}

#if defined(PROBE_bss_cleared) || defined(PROBE_bss_short)
extern uint32_t _sbss[], _ebss[];
__attribute__((noinline, used)) int main(void) {
  result[0] = ticks;
  done();
  return 0;
}
#endif

void Reset_Handler(void) {
  for (int i = 0; i < 16; ++i) result[i] = 0xEEEEEEEEU;
#if defined(PROBE_bss_cleared) || defined(PROBE_bss_short)
  /* The start-up's .bss clear, whole or one word short. */
#if defined(PROBE_bss_short)
  uint32_t *const end = _ebss - 1;
#else
  uint32_t *const end = _ebss;
#endif
  for (volatile uint32_t *p = _sbss; p < end; ++p) *p = 0;
  main();
#endif
#if defined(PROBE_i2c_read1)
  i2c_setup(1, 0xC0U);
  result[15] = read_bytes(0x88, result, 1);
#elif defined(PROBE_i2c_read1_tick) || defined(PROBE_i2c_read1_tick_masked)
  i2c_setup(1, 0xC0U);
  systick_start(199); /* a tick every 12.5 us */
  result[15] = read_bytes(0x88, result, 1);
  SYST_CSR = 0;
  result[14] = ticks;
#elif defined(PROBE_i2c_read8_tick) || defined(PROBE_i2c_read8_tick_masked)
  i2c_setup(1, 0xC0U);
  systick_start(199);
  result[15] = read_bytes(0x88, result, 8);
  SYST_CSR = 0;
  result[14] = ticks;
#elif defined(PROBE_i2c_read2)
  i2c_setup(1, 0xC0U);
  result[15] = read_bytes(0x88, result, 2);
#elif defined(PROBE_i2c_read6)
  i2c_setup(1, 0xC0U);
  result[15] = read_bytes(0x88, result, 6);
#elif defined(PROBE_i2c_read8)
  i2c_setup(1, 0xC0U);
  result[15] = read_bytes(0x88, result, 8);
#elif defined(PROBE_i2c_read2_ack_after_addr)
  /* The reference manual's other 2-byte order: POS and ACK before the address, ADDR cleared
     with ACK still set, ACK cleared afterwards. POS moves the NACK onto the second byte. */
  i2c_setup(1, 0xC0U);
  I2C_CR1 |= CR1_POS;
  result[15] = address_phase(0x88);
  if (result[15] == 0U) {
    (void)I2C_SR1;
    (void)I2C_SR2;
    I2C_CR1 &= ~CR1_ACK;
    if (wait_sr1(SR1_BTF)) {
      result[15] = 21;
    } else {
      I2C_CR1 |= CR1_STOP;
      result[0] = I2C_DR;
      result[1] = I2C_DR;
    }
    I2C_CR1 &= ~CR1_POS;
  }
#elif defined(PROBE_i2c_nack_handled) || defined(PROBE_i2c_nack_af_kept) || \
    defined(PROBE_i2c_nack_no_stop) || defined(PROBE_i2c_nack_abandoned)
  /* The address is refused (the test makes the sensor NACK it); then the ending under test. */
  i2c_setup(1, 0xC0U);
  I2C_CR1 |= CR1_START;
  result[15] = wait_sr1(SR1_SB);
  I2C_DR = SENSOR_W;
  result[14] = wait_sr1(SR1_AF);
#if defined(PROBE_i2c_nack_handled) || defined(PROBE_i2c_nack_af_kept)
  I2C_CR1 |= CR1_STOP;
#endif
#if defined(PROBE_i2c_nack_handled) || defined(PROBE_i2c_nack_no_stop)
  I2C_SR1 = 0xFFFFU & ~SR1_AF; /* rc_w0: only AF is cleared */
#endif
#if defined(PROBE_i2c_nack_abandoned)
  I2C_CR1 = 0; /* PE = 0 with the bus still held */
#else
  delay(200);
  I2C_CR1 |= CR1_START; /* the next transfer */
  (void)wait_sr1(SR1_SB);
  I2C_DR = SENSOR_W;
  (void)wait_sr1(SR1_ADDR | SR1_AF);
  (void)I2C_SR2;
  I2C_CR1 |= CR1_STOP;
#endif
#elif defined(PROBE_i2c_addr_abandoned)
  /* Wrong: ADDR never cleared, the peripheral switched off with SCL held low. */
  i2c_setup(1, 0xC0U);
  I2C_CR1 |= CR1_START;
  result[15] = wait_sr1(SR1_SB);
  I2C_DR = SENSOR_W;
  result[14] = wait_sr1(SR1_ADDR);
  I2C_CR1 = 0;
#elif defined(PROBE_i2c_read9_past_end)
  /* The 8 result bytes of the BME280 and one more, past its last register. */
  i2c_setup(1, 0xC0U);
  result[15] = read_bytes(0xF7, result, 9);
#elif defined(PROBE_i2c_read1_ack_after_addr)
  /* Wrong order: ADDR cleared first, ACK cleared right after, while the byte comes in. */
  i2c_setup(1, 0xC0U);
  result[15] = address_phase(0xD0);
  (void)I2C_SR1;
  (void)I2C_SR2;
  I2C_CR1 &= ~CR1_ACK;
  I2C_CR1 |= CR1_STOP;
  result[14] = wait_sr1(SR1_RXNE);
  result[0] = I2C_DR;
#elif defined(PROBE_i2c_read1_stop_before_addr)
  /* Wrong order: STOP programmed while ADDR is still set. */
  i2c_setup(1, 0xC0U);
  result[15] = address_phase(0xD0);
  I2C_CR1 &= ~CR1_ACK;
  I2C_CR1 |= CR1_STOP;
  (void)I2C_SR1;
  (void)I2C_SR2;
  result[14] = wait_sr1(SR1_RXNE);
  result[0] = I2C_DR;
#elif defined(PROBE_i2c_read2_pos_after_addr)
  /* Wrong order: POS set and ACK cleared only once ADDR is cleared, with byte 1 under way. */
  i2c_setup(1, 0xC0U);
  result[15] = address_phase(0x88);
  (void)I2C_SR1;
  (void)I2C_SR2;
  I2C_CR1 = (I2C_CR1 | CR1_POS) & ~CR1_ACK;
  result[14] = wait_sr1(SR1_BTF);
  I2C_CR1 |= CR1_STOP;
  result[0] = I2C_DR;
  result[1] = I2C_DR;
  I2C_CR1 &= ~CR1_POS;
#elif defined(PROBE_i2c_write)
  i2c_setup(1, 0xC0U);
  I2C_CR1 |= CR1_START;
  result[15] = wait_sr1(SR1_SB);
  I2C_DR = SENSOR_W;
  result[14] = wait_sr1(SR1_ADDR | SR1_AF);
  (void)I2C_SR2;
  I2C_DR = 0xE0U; /* register byte and data byte back to back: TXE lets the second in */
  result[13] = wait_sr1(SR1_TXE);
  I2C_DR = 0xB6U;
  result[12] = wait_sr1(SR1_BTF);
  I2C_CR1 |= CR1_STOP;
  delay(200);
  result[0] = I2C_SR2;
#elif defined(PROBE_i2c_read1_ack_late)
  /* Wrong: ADDR cleared with ACK still set; ACK and STOP come two byte times later. */
  i2c_setup(1, 0xC0U);
  result[15] = address_phase(0xD0);
  (void)I2C_SR1;
  (void)I2C_SR2;
  delay(2000);
  I2C_CR1 &= ~CR1_ACK;
  I2C_CR1 |= CR1_STOP;
  result[14] = wait_sr1(SR1_RXNE);
  result[0] = I2C_DR;
  result[1] = I2C_SR1;
  delay(2000);
  result[2] = I2C_SR2;
#elif defined(PROBE_i2c_no_stop)
  /* Wrong: a 1-byte read without STOP, then the next transfer. */
  i2c_setup(1, 0xC0U);
  result[15] = address_phase(0xD0);
  I2C_CR1 &= ~CR1_ACK;
  (void)I2C_SR1;
  (void)I2C_SR2;
  result[14] = wait_sr1(SR1_RXNE);
  result[0] = I2C_DR;
  delay(2000);
  result[1] = I2C_SR2; /* still BUSY and MSL */
  result[13] = address_phase(0xD0);
#elif defined(PROBE_i2c_read2_no_pos)
  /* Wrong: a 2-byte read with ACK cleared but POS not set: the first byte gets the NACK. */
  i2c_setup(1, 0xC0U);
  result[15] = address_phase(0x88);
  I2C_CR1 &= ~CR1_ACK;
  (void)I2C_SR1;
  (void)I2C_SR2;
  result[14] = wait_sr1(SR1_BTF);
  I2C_CR1 |= CR1_STOP;
  result[0] = I2C_DR;
#elif defined(PROBE_i2c_read1_stop_late)
  /* Wrong: a 1-byte read that sets STOP only once RXNE is seen. */
  i2c_setup(1, 0xC0U);
  result[15] = address_phase(0xD0);
  I2C_CR1 &= ~CR1_ACK;
  (void)I2C_SR1;
  (void)I2C_SR2;
  result[14] = wait_sr1(SR1_RXNE);
  I2C_CR1 |= CR1_STOP;
  result[0] = I2C_DR;
  delay(2000);
  result[1] = I2C_SR1; /* RXNE again: the byte clocked after the NACK */
  result[2] = I2C_DR;
  result[3] = I2C_SR2;
#elif defined(PROBE_i2c_read2_dr_before_stop)
  /* Wrong: a 2-byte POS read that reads DR before setting STOP. */
  i2c_setup(1, 0xC0U);
  result[15] = address_phase(0x88);
  I2C_CR1 &= ~CR1_ACK;
  I2C_CR1 |= CR1_POS;
  (void)I2C_SR1;
  (void)I2C_SR2;
  result[14] = wait_sr1(SR1_BTF);
  result[0] = I2C_DR;
  I2C_CR1 |= CR1_STOP;
  result[1] = I2C_DR;
  I2C_CR1 &= ~CR1_POS;
  delay(2000);
  result[2] = I2C_SR1;
  result[3] = I2C_DR;
  result[4] = I2C_SR2;
#elif defined(PROBE_i2c_read1_acked)
  /* Wrong: a 1-byte read with ACK left on; STOP is set in time. */
  i2c_setup(1, 0xC0U);
  result[15] = address_phase(0xD0);
  (void)I2C_SR1;
  (void)I2C_SR2;
  I2C_CR1 |= CR1_STOP;
  result[14] = wait_sr1(SR1_RXNE);
  result[0] = I2C_DR;
  delay(2000);
  result[1] = I2C_SR2; /* BUSY: the sensor drives the next byte's first bit, 0 */
#elif defined(PROBE_i2c_abandon_mid_read)
  /* A read cut by SWRST a few bits into its byte (register 0xD1 reads 0x00). */
  i2c_setup(1, 0xC0U);
  result[15] = address_phase(0xD1);
  I2C_CR1 &= ~CR1_ACK;
  (void)I2C_SR1;
  (void)I2C_SR2;
  delay(60);
  I2C_CR1 = CR1_SWRST;
  I2C_CR1 = 0;
  I2C_CR2 = 16;
  I2C_CCR = 80;
  I2C_TRISE = 17;
  I2C_CR1 = CR1_PE;
  delay(2000);
  result[0] = I2C_SR2; /* BUSY: SDA held low by the sensor */
#elif defined(PROBE_i2c_no_clock)
  i2c_setup(0, 0xC0U);
  I2C_CR1 |= CR1_START;
  result[15] = wait_sr1(SR1_SB);
#elif defined(PROBE_i2c_push_pull)
  i2c_setup(1, 0x00U);
  I2C_CR1 |= CR1_START;
  result[15] = wait_sr1(SR1_SB);
#elif defined(PROBE_i2c_pb8_pb9)
  /* I2C1 on its other pin pair, AF4 open drain, then a START. */
  RCC_AHB1ENR |= 1U << 1;
  RCC_APB1ENR |= 1U << 21;
  GPIOB_OTYPER |= 0x300U;
  GPIOB_AFRH = (GPIOB_AFRH & ~0xFFU) | 0x44U;
  GPIOB_MODER = (GPIOB_MODER & ~(0xFU << 16)) | (0xAU << 16);
  I2C_CR2 = 16;
  I2C_CCR = 80;
  I2C_TRISE = 17;
  I2C_OAR1 = 1U << 14;
  I2C_CR1 = CR1_PE;
  I2C_CR1 |= CR1_START;
  result[15] = wait_sr1(SR1_SB);
#elif defined(PROBE_systick)
  systick_start(15999); /* 1 ms at 16 MHz */
  while (ticks < 100U) {
  }
  SYST_CSR = 0;
  result[0] = ticks;
  result[1] = *(volatile uint32_t *)0x20008000U; /* never written: power-on junk */
#elif defined(PROBE_systick_val_shift)
  /* A microsecond-delay idiom: no interrupt, poll the upper bits of VAL until they drop. */
  SYST_RVR = 0xFFFFFFU;
  SYST_CVR = 0;
  SYST_CSR = 5; /* HCLK, no interrupt, enable */
  while (SYST_CVR == 0U) {
  }
  while ((SYST_CVR >> 12) > 0x800U) {
  }
  result[0] = SYST_CVR;
  SYST_CSR = 0;
#elif defined(PROBE_systick_val_div8)
  /* HCLK/8 with the interrupt on: poll VAL down to half the period, before the first tick. */
  ticks = 0;
  SYST_RVR = 200000U;
  SYST_CVR = 0;
  SYST_CSR = 3; /* HCLK/8, interrupt, enable */
  while (SYST_CVR == 0U) {
  }
  while (SYST_CVR > 100000U) {
  }
  result[0] = SYST_CVR;
  result[1] = ticks;
  SYST_CSR = 0;
#elif defined(PROBE_ge_flags)
  /* SEL reads GE long after UADD8 set it, with a SysTick every 16 clocks in between: the
     blocks are short so that interrupts land between the two. */
  systick_start(15U);
  {
    uint32_t wrong = 0;
    for (uint32_t i = 0; i < 20000U; ++i) {
      uint32_t r, s;
      /* 0xFF + 0x01 carries in every lane: GE = 0b1111, SEL picks the first operand */
      __asm volatile(
          "uadd8 %0, %2, %3\n\t"
          "nop\n\t nop\n\t nop\n\t nop\n\t"
          "b 1f\n1:\n\t"
          "nop\n\t nop\n\t nop\n\t nop\n\t"
          "b 2f\n2:\n\t"
          "sel %1, %4, %5"
          : "=&r"(r), "=&r"(s)
          : "r"(0xFFFFFFFFU), "r"(0x01010101U), "r"(0xAAAAAAAAU), "r"(0x55555555U)
          : "cc");
      if (s != 0xAAAAAAAAU) ++wrong;
    }
    SYST_CSR = 0;
    result[0] = wrong;
    result[1] = ticks;
  }
#elif defined(PROBE_fp_frames)
  SCB_CPACR |= 0xFU << 20;
  __asm volatile("dsb\n isb" ::: "memory");
  fp_in_handler = 0.0f;
  systick_start(1599); /* 100 us */
  {
    uint32_t crc = 0xFFFFFFFFU;
    float acc = 1.0f;
    for (uint32_t i = 0; i < 200000U; ++i) {
      crc = (crc >> 1) ^ ((crc & 1U) ? 0xEDB88320U : 0U) ^ i;
      acc = acc * 0.999f + 0.5f;
    }
    SYST_CSR = 0;
    result[0] = crc;
    result[1] = *(uint32_t *)&acc;
    result[2] = ticks;
  }
#elif defined(PROBE_fpu_off) || defined(PROBE_fpu_cp10_only)
#if defined(PROBE_fpu_cp10_only)
  SCB_CPACR |= 0x3U << 20; /* CP10 full access, CP11 none */
  __asm volatile("dsb\n isb" ::: "memory");
#endif
  __asm volatile("movs r0, #3\n\t nop\n" FAULT_HERE "vmov s0, r0\n\t vcvt.f32.u32 s0, s0" ::
                     : "r0", "s0", "memory");
#elif defined(PROBE_flash_write)
  __asm volatile("nop\n\t nop\n" FAULT_HERE "str %1, [%0]" ::"r"(0x08001000U), "r"(1U) : "memory");
#elif defined(PROBE_unmapped_read)
  result[0] = load_at(0x60000000U);
#elif defined(PROBE_unmodelled)
  result[0] = load_at(0x40000000U); /* TIM2 */
#elif defined(PROBE_unmodelled_rcc)
  RCC_AHB1ENR |= 1U;
  result[0] = load_at(0x4002387CU); /* a reserved word inside RCC */
#elif defined(PROBE_unmapped_diverges)
  /* The block bumps a pointer in RAM and loads through it: a replay from the block's start sees
     the bumped pointer, faults elsewhere, and the report falls back to the block. */
  result[1] = 0x5FFFFFFCU;
  __asm volatile("b 1f\n1:\n\t ldr r0, [%0]\n\t adds r0, #4\n\t str r0, [%0]\n" FAULT_HERE
                 "ldr r0, [r0]" ::"r"(&result[1])
                 : "r0", "memory");
#elif defined(PROBE_bad_jump)
  __asm volatile("nop\n\t nop\n" FAULT_HERE "blx %0" ::"r"(0x30000001U) : "lr", "memory");
#elif defined(PROBE_hard_fault)
  HardFault_Handler();
#elif defined(PROBE_default_handler)
  Default_Handler();
#elif defined(PROBE_error_handler)
  systick_start(15999);
  while (ticks < 5U) {
  }
  Error_Handler();
#elif defined(PROBE_latency_low)
  RCC_CR |= 1U << 16;
  while ((RCC_CR & (1U << 17)) == 0U) {
  }
  RCC_PLLCFGR = (1U << 22) | 25U | (336U << 6) | (1U << 16) | (7U << 24);
  RCC_CR |= 1U << 24;
  while ((RCC_CR & (1U << 25)) == 0U) {
  }
  FLASH_ACR = 0; /* 84 MHz needs two wait states */
  __asm volatile("nop\n" FAULT_HERE "str %1, [%0]" ::"r"(&RCC_CFGR), "r"((4U << 10) | 2U)
                 : "memory");
  result[0] = RCC_CFGR;
#elif defined(PROBE_gpio_clock_off)
  GPIOA_MODER = 0x5555U;
  result[0] = GPIOA_MODER;
  RCC_AHB1ENR |= 1U;
  result[1] = GPIOA_MODER;
  GPIOA_MODER = 0x5555U;
  result[2] = GPIOA_MODER;
#elif defined(PROBE_blink_pc13)
  /* An LED on PC13, as on many F401 boards: the port clocked, the pin a push-pull output,
     toggled through BSRR; its input buffer reads the level back. */
  RCC_AHB1ENR |= 1U << 2;
  GPIOC_MODER = (GPIOC_MODER & ~(3U << 26)) | (1U << 26);
  result[0] = result[1] = 0;
  for (int i = 0; i < 10; ++i) {
    GPIOC_BSRR = 1U << 13;
    result[0] += (GPIOC_IDR >> 13) & 1U;
    delay(1000);
    GPIOC_BSRR = 1U << (13 + 16);
    result[1] += ((GPIOC_IDR >> 13) & 1U) == 0U;
    delay(1000);
  }
  result[2] = GPIOC_MODER;
  result[3] = GPIOC_ODR;
#elif defined(PROBE_usart_9600)
  usart_setup(0x683U); /* 16 MHz / 9600 = 1666.67 -> 0x683 */
  usart_send('O');
  usart_send('K');
#elif defined(PROBE_usart_open_drain)
  usart_setup(0x683U);
  GPIOA_OTYPER |= 1U << 9; /* no pull-up on the board's TX line */
  usart_send('x');
#elif defined(PROBE_error_handler_irq_on)
  systick_start(15999);
  while (ticks < 5U) {
  }
  Error_Handler();
#elif defined(PROBE_tick_moves_r4)
  /* Waits for 50 ticks with r4 at 0 and keeps what the handler left in it (the FPU on, as in
     the image, so the warp may take the ticks). */
  SCB_CPACR |= 0xFU << 20;
  systick_start(15999);
  {
    uint32_t moved;
    __asm volatile(
        "movs r4, #0\n"
        "1: ldr r1, [%1]\n"
        "cmp r1, #50\n"
        "blo 1b\n"
        "mov %0, r4\n"
        : "=r"(moved)
        : "r"(&ticks)
        : "r1", "r4", "cc", "memory");
    SYST_CSR = 0;
    result[0] = moved;
    result[1] = ticks;
  }
#elif defined(PROBE_silent_ticking)
  /* Busy with its tick for ever, never a byte or a bus transaction. */
  systick_start(15999);
  for (;;) {
    const uint32_t t = ticks;
    while (ticks == t) {
    }
  }
#elif defined(PROBE_sleep_no_tick)
  /* Waits for a tick that was never armed: nothing can end the sleep. */
  for (;;) {
    __asm volatile("wfi");
  }
#elif defined(PROBE_usart_off_baud)
  usart_setup(0x660U); /* 9804 baud at 16 MHz: 2.1 % fast */
  usart_send('x');
#elif defined(PROBE_idle_stores)
  /* Loops whose registers are the same at every visit of the loop head while RAM changes, one
     store form each: the idle detector must see the change and let each count to its end. */
  SCB_CPACR = SCB_CPACR | (0xFU << 20);
  COUNT_WITH("str r1, [%0]", 0);          /* STR (immediate), 16-bit */
  COUNT_WITH("str.w r1, [%0]", 1);        /* STR (immediate), 32-bit */
  COUNT_WITH("str r1, [%0, r3]", 2);      /* STR (register) */
  COUNT_WITH("strh r1, [%0]", 3);         /* STRH (immediate) */
  COUNT_WITH("strb r1, [%0]", 4);         /* STRB (immediate) */
  COUNT_WITH("strd r1, r3, [%0]", 5);     /* STRD */
  COUNT_WITH("stm.w %0, {r1, r3}", 6);    /* STM, 32-bit */
  COUNT_WITH("vmov s0, r1\n\tvstr s0, [%0]\n\tvmov s0, r3", 7); /* VSTR */
  /* PUSH alone: the count lives just below the stack pointer. */
  __asm volatile("movs r1, #0\n\t"
                 "push {r1}\n\t"
                 "add sp, #4\n"
                 "1:\n\t"
                 "ldr r1, [sp, #-4]\n\t"
                 "adds r1, r1, #1\n\t"
                 "push {r1}\n\t"
                 "add sp, #4\n\t"
                 "cmp r1, %0\n\t"
                 "movw r1, #0\n\t"
                 "bne 1b"
                 :
                 : "l"(kCountTo)
                 : "r1", "cc", "memory");
  result[8] = kCountTo;
  /* A loop that stores the same value every time still only waits for the tick. */
  systick_start(15999);
  while (ticks < 50U) {
    counter[1] = 7U;
  }
  SYST_CSR = 0;
  result[9] = ticks;
#elif defined(PROBE_it_blocks)
  /* Every IT form (it, itt, ite, itete) under every condition and every NZCV pattern, with
     16-bit adds and shifts that set no flags inside a block (outside one they would): a debugger
     that steps through a block must leave the same registers as free running does. */
  uint32_t a = 0, b = 1;
  for (uint32_t n = 0; n < 16U; ++n) {
    const uint32_t flags = n << 28;
    __asm volatile(".macro itforms c, nc\n\t"
                   "msr APSR_nzcvq, %[f]\n\t"
                   "it \\c\n\t"
                   "add\\c %[a], %[a], #1\n\t"
                   "itt \\c\n\t"
                   "add\\c %[a], %[a], #2\n\t"
                   "lsl\\c %[b], %[b], #1\n\t"
                   "ite \\c\n\t"
                   "add\\c %[a], %[a], #4\n\t"
                   "add\\nc %[b], %[b], #3\n\t"
                   "itete \\c\n\t"
                   "add\\c %[a], %[a], #8\n\t"
                   "add\\nc %[b], %[b], #5\n\t"
                   "add\\c %[a], %[a], #16\n\t"
                   "lsr\\nc %[b], %[b], #1\n\t"
                   ".endm\n\t"
                   "itforms eq, ne\n\titforms ne, eq\n\titforms cs, cc\n\titforms cc, cs\n\t"
                   "itforms mi, pl\n\titforms pl, mi\n\titforms vs, vc\n\titforms vc, vs\n\t"
                   "itforms hi, ls\n\titforms ls, hi\n\titforms ge, lt\n\titforms lt, ge\n\t"
                   "itforms gt, le\n\titforms le, gt\n\t"
                   ".purgem itforms"
                   : [a] "+l"(a), [b] "+l"(b)
                   : [f] "r"(flags)
                   : "cc");
    result[n] = a ^ b;
  }
#endif
  done();
}
