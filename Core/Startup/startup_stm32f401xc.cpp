// Start of the STM32F401xC: the vector table, Reset_Handler and Default_Handler.
//
// Reset_Handler runs before any C++ object exists: it sets up RAM from the linker script's
// symbols, enables the FPU (SystemInit), runs the static initialisers and calls main. This file
// is compiled with -fno-tree-loop-distribute-patterns so the copy and clear loops stay loops and
// do not become calls into the C library, whose data is not in place yet.
#include <stdint.h>

#include "stm32f4xx_hal.h"

extern "C" {

// Linker script symbols: addresses only, never objects.
extern uint32_t _estack;  // top of RAM, the initial stack pointer
extern uint32_t _sidata;  // load address of .data in flash
extern uint32_t _sdata;
extern uint32_t _edata;
extern uint32_t _sbss;
extern uint32_t _ebss;

void SystemInit(void);
// The constructor tables of the linker script. This firmware has no static objects with
// constructors, so they are empty; the loop below stays for whoever adds one.
using Constructor = void (*)();
extern Constructor __preinit_array_start[];
extern Constructor __preinit_array_end[];
extern Constructor __init_array_start[];
extern Constructor __init_array_end[];

[[noreturn]] void Reset_Handler(void);
void Default_Handler(void);

// The core's handlers, in Core/Src/stm32f4xx_it.cpp. Left without a default on purpose: a handler
// that goes missing must fail the link, not fall into Default_Handler.
void NMI_Handler(void);
void HardFault_Handler(void);
void MemManage_Handler(void);
void BusFault_Handler(void);
void UsageFault_Handler(void);
void SVC_Handler(void);
void DebugMon_Handler(void);
void PendSV_Handler(void);
void SysTick_Handler(void);

// Peripheral interrupts: none is enabled, so each lands in Default_Handler unless a module
// defines its own handler under the same name.
#define FW_WEAK_IRQ_HANDLER(name) void name(void) __attribute__((weak, alias("Default_Handler")))
FW_WEAK_IRQ_HANDLER(WWDG_IRQHandler);
FW_WEAK_IRQ_HANDLER(PVD_IRQHandler);
FW_WEAK_IRQ_HANDLER(TAMP_STAMP_IRQHandler);
FW_WEAK_IRQ_HANDLER(RTC_WKUP_IRQHandler);
FW_WEAK_IRQ_HANDLER(FLASH_IRQHandler);
FW_WEAK_IRQ_HANDLER(RCC_IRQHandler);
FW_WEAK_IRQ_HANDLER(EXTI0_IRQHandler);
FW_WEAK_IRQ_HANDLER(EXTI1_IRQHandler);
FW_WEAK_IRQ_HANDLER(EXTI2_IRQHandler);
FW_WEAK_IRQ_HANDLER(EXTI3_IRQHandler);
FW_WEAK_IRQ_HANDLER(EXTI4_IRQHandler);
FW_WEAK_IRQ_HANDLER(DMA1_Stream0_IRQHandler);
FW_WEAK_IRQ_HANDLER(DMA1_Stream1_IRQHandler);
FW_WEAK_IRQ_HANDLER(DMA1_Stream2_IRQHandler);
FW_WEAK_IRQ_HANDLER(DMA1_Stream3_IRQHandler);
FW_WEAK_IRQ_HANDLER(DMA1_Stream4_IRQHandler);
FW_WEAK_IRQ_HANDLER(DMA1_Stream5_IRQHandler);
FW_WEAK_IRQ_HANDLER(DMA1_Stream6_IRQHandler);
FW_WEAK_IRQ_HANDLER(ADC_IRQHandler);
FW_WEAK_IRQ_HANDLER(EXTI9_5_IRQHandler);
FW_WEAK_IRQ_HANDLER(TIM1_BRK_TIM9_IRQHandler);
FW_WEAK_IRQ_HANDLER(TIM1_UP_TIM10_IRQHandler);
FW_WEAK_IRQ_HANDLER(TIM1_TRG_COM_TIM11_IRQHandler);
FW_WEAK_IRQ_HANDLER(TIM1_CC_IRQHandler);
FW_WEAK_IRQ_HANDLER(TIM2_IRQHandler);
FW_WEAK_IRQ_HANDLER(TIM3_IRQHandler);
FW_WEAK_IRQ_HANDLER(TIM4_IRQHandler);
FW_WEAK_IRQ_HANDLER(I2C1_EV_IRQHandler);
FW_WEAK_IRQ_HANDLER(I2C1_ER_IRQHandler);
FW_WEAK_IRQ_HANDLER(I2C2_EV_IRQHandler);
FW_WEAK_IRQ_HANDLER(I2C2_ER_IRQHandler);
FW_WEAK_IRQ_HANDLER(SPI1_IRQHandler);
FW_WEAK_IRQ_HANDLER(SPI2_IRQHandler);
FW_WEAK_IRQ_HANDLER(USART1_IRQHandler);
FW_WEAK_IRQ_HANDLER(USART2_IRQHandler);
FW_WEAK_IRQ_HANDLER(EXTI15_10_IRQHandler);
FW_WEAK_IRQ_HANDLER(RTC_Alarm_IRQHandler);
FW_WEAK_IRQ_HANDLER(OTG_FS_WKUP_IRQHandler);
FW_WEAK_IRQ_HANDLER(DMA1_Stream7_IRQHandler);
FW_WEAK_IRQ_HANDLER(SDIO_IRQHandler);
FW_WEAK_IRQ_HANDLER(TIM5_IRQHandler);
FW_WEAK_IRQ_HANDLER(SPI3_IRQHandler);
FW_WEAK_IRQ_HANDLER(DMA2_Stream0_IRQHandler);
FW_WEAK_IRQ_HANDLER(DMA2_Stream1_IRQHandler);
FW_WEAK_IRQ_HANDLER(DMA2_Stream2_IRQHandler);
FW_WEAK_IRQ_HANDLER(DMA2_Stream3_IRQHandler);
FW_WEAK_IRQ_HANDLER(DMA2_Stream4_IRQHandler);
FW_WEAK_IRQ_HANDLER(OTG_FS_IRQHandler);
FW_WEAK_IRQ_HANDLER(DMA2_Stream5_IRQHandler);
FW_WEAK_IRQ_HANDLER(DMA2_Stream6_IRQHandler);
FW_WEAK_IRQ_HANDLER(DMA2_Stream7_IRQHandler);
FW_WEAK_IRQ_HANDLER(USART6_IRQHandler);
FW_WEAK_IRQ_HANDLER(I2C3_EV_IRQHandler);
FW_WEAK_IRQ_HANDLER(I2C3_ER_IRQHandler);
FW_WEAK_IRQ_HANDLER(FPU_IRQHandler);
FW_WEAK_IRQ_HANDLER(SPI4_IRQHandler);
#undef FW_WEAK_IRQ_HANDLER

}  // extern "C"

namespace {

using Handler = void (*)(void);

// 16 core exception slots (the first holds the stack pointer) and 85 interrupt lines, IRQ0 to
// IRQ84; the lines the STM32F401xC does not have are reserved and hold 0.
constexpr uint32_t kInterruptLines = 85U;

struct VectorTable {
  uint32_t *initial_stack_pointer;
  Handler core[15];
  Handler irq[kInterruptLines];
};

constexpr Handler kReserved = nullptr;

}  // namespace

extern "C" {
extern const VectorTable g_pfnVectors;

__attribute__((section(".isr_vector"), used)) constinit const VectorTable g_pfnVectors = {
    &_estack,
    {
        Reset_Handler,
        NMI_Handler,
        HardFault_Handler,
        MemManage_Handler,
        BusFault_Handler,
        UsageFault_Handler,
        kReserved,
        kReserved,
        kReserved,
        kReserved,
        SVC_Handler,
        DebugMon_Handler,
        kReserved,
        PendSV_Handler,
        SysTick_Handler,
    },
    {
        WWDG_IRQHandler,                // 0
        PVD_IRQHandler,                 // 1
        TAMP_STAMP_IRQHandler,          // 2
        RTC_WKUP_IRQHandler,            // 3
        FLASH_IRQHandler,               // 4
        RCC_IRQHandler,                 // 5
        EXTI0_IRQHandler,               // 6
        EXTI1_IRQHandler,               // 7
        EXTI2_IRQHandler,               // 8
        EXTI3_IRQHandler,               // 9
        EXTI4_IRQHandler,               // 10
        DMA1_Stream0_IRQHandler,        // 11
        DMA1_Stream1_IRQHandler,        // 12
        DMA1_Stream2_IRQHandler,        // 13
        DMA1_Stream3_IRQHandler,        // 14
        DMA1_Stream4_IRQHandler,        // 15
        DMA1_Stream5_IRQHandler,        // 16
        DMA1_Stream6_IRQHandler,        // 17
        ADC_IRQHandler,                 // 18
        kReserved,                      // 19
        kReserved,                      // 20
        kReserved,                      // 21
        kReserved,                      // 22
        EXTI9_5_IRQHandler,             // 23
        TIM1_BRK_TIM9_IRQHandler,       // 24
        TIM1_UP_TIM10_IRQHandler,       // 25
        TIM1_TRG_COM_TIM11_IRQHandler,  // 26
        TIM1_CC_IRQHandler,             // 27
        TIM2_IRQHandler,                // 28
        TIM3_IRQHandler,                // 29
        TIM4_IRQHandler,                // 30
        I2C1_EV_IRQHandler,             // 31
        I2C1_ER_IRQHandler,             // 32
        I2C2_EV_IRQHandler,             // 33
        I2C2_ER_IRQHandler,             // 34
        SPI1_IRQHandler,                // 35
        SPI2_IRQHandler,                // 36
        USART1_IRQHandler,              // 37
        USART2_IRQHandler,              // 38
        kReserved,                      // 39
        EXTI15_10_IRQHandler,           // 40
        RTC_Alarm_IRQHandler,           // 41
        OTG_FS_WKUP_IRQHandler,         // 42
        kReserved,                      // 43
        kReserved,                      // 44
        kReserved,                      // 45
        kReserved,                      // 46
        DMA1_Stream7_IRQHandler,        // 47
        kReserved,                      // 48
        SDIO_IRQHandler,                // 49
        TIM5_IRQHandler,                // 50
        SPI3_IRQHandler,                // 51
        kReserved,                      // 52
        kReserved,                      // 53
        kReserved,                      // 54
        kReserved,                      // 55
        DMA2_Stream0_IRQHandler,        // 56
        DMA2_Stream1_IRQHandler,        // 57
        DMA2_Stream2_IRQHandler,        // 58
        DMA2_Stream3_IRQHandler,        // 59
        DMA2_Stream4_IRQHandler,        // 60
        kReserved,                      // 61
        kReserved,                      // 62
        kReserved,                      // 63
        kReserved,                      // 64
        kReserved,                      // 65
        kReserved,                      // 66
        OTG_FS_IRQHandler,              // 67
        DMA2_Stream5_IRQHandler,        // 68
        DMA2_Stream6_IRQHandler,        // 69
        DMA2_Stream7_IRQHandler,        // 70
        USART6_IRQHandler,              // 71
        I2C3_EV_IRQHandler,             // 72
        I2C3_ER_IRQHandler,             // 73
        kReserved,                      // 74
        kReserved,                      // 75
        kReserved,                      // 76
        kReserved,                      // 77
        kReserved,                      // 78
        kReserved,                      // 79
        kReserved,                      // 80
        FPU_IRQHandler,                 // 81
        kReserved,                      // 82
        kReserved,                      // 83
        SPI4_IRQHandler,                // 84
    },
};

}  // extern "C"

namespace {

// Every entry of one constructor table, in order. Inlined, so that the stack bound finds its
// indirect calls in the start-up itself, in the debug image as well.
[[gnu::always_inline]] inline void run_constructors(Constructor *first, Constructor *last) {
  const uintptr_t end = reinterpret_cast<uintptr_t>(last);
  for (uintptr_t f = reinterpret_cast<uintptr_t>(first); f < end; f += sizeof(Constructor)) {
    (*reinterpret_cast<Constructor *>(f))();
  }
}

// .data from its flash copy, .bss to zero, FPU access, then the constructors of static objects.
// Word by word: the linker script aligns all four symbols to 4 bytes. The loops run over
// addresses rather than comparing pointers to different objects, which C++ leaves undefined.
__attribute__((used)) void prepare_c_runtime() __asm__("startup_prepare_c_runtime");
void prepare_c_runtime() {
  constexpr uintptr_t kWord = sizeof(uint32_t);
  uintptr_t src = reinterpret_cast<uintptr_t>(&_sidata);
  const uintptr_t data_end = reinterpret_cast<uintptr_t>(&_edata);
  for (uintptr_t dst = reinterpret_cast<uintptr_t>(&_sdata); dst < data_end; dst += kWord) {
    *reinterpret_cast<uint32_t *>(dst) = *reinterpret_cast<const uint32_t *>(src);
    src += kWord;
  }
  const uintptr_t bss_end = reinterpret_cast<uintptr_t>(&_ebss);
  for (uintptr_t dst = reinterpret_cast<uintptr_t>(&_sbss); dst < bss_end; dst += kWord) {
    *reinterpret_cast<uint32_t *>(dst) = 0U;
  }
  SystemInit();
  // What the C library's __libc_init_array does, less its call of _init, which crti/crtn leave
  // empty here.
  run_constructors(__preinit_array_start, __preinit_array_end);
  run_constructors(__init_array_start, __init_array_end);
}

}  // namespace

extern "C" {

// Loads the stack pointer itself as well, since a debugger that starts the image at its entry
// point does not go through the hardware's reset sequence. main is entered from assembly: C++
// does not let a program call main. main never returns; should it, the core stops here.
__attribute__((naked, noreturn)) void Reset_Handler(void) {
  __asm volatile(
      "ldr sp, =_estack\n"
      "bl startup_prepare_c_runtime\n"
      "bl main\n"
      "b Default_Handler\n");
}

// Every interrupt nobody handles: stop, so the fault is visible in a debugger.
void Default_Handler(void) {
  for (;;) {
    HAL_HALT_POINT("Default_Handler");
  }
}

}  // extern "C"
