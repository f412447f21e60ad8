// The Cortex-M4 system control space as the ARMv7-M Architecture Reference Manual lays it out:
// offsets from 0xE000E000 and the bits the emulator models. Written from the manual, not taken
// from the firmware's HAL, so that a wrong value in one cannot hide in the other.
#ifndef EMULATOR_REGS_SCS_H
#define EMULATOR_REGS_SCS_H

#include <cstdint>

namespace emu::regs::scs {

// System control block, part 1 (B3.2.2)
inline constexpr uint32_t ICTR = 0x004;   // Interrupt Controller Type
inline constexpr uint32_t ACTLR = 0x008;  // Auxiliary Control
inline constexpr uint32_t ACTLR_WRITABLE =
    0x307U;  // DISMCYCINT, DISDEFWBUF, DISFOLD, DISFPCA, DISOOFP

// SysTick (B3.3.2)
inline constexpr uint32_t SYST_CSR = 0x010;  // control and status
inline constexpr uint32_t SYST_RVR = 0x014;  // reload value
inline constexpr uint32_t SYST_CVR = 0x018;  // current value
inline constexpr uint32_t SYST_CALIB = 0x01C;
inline constexpr uint32_t SYST_CSR_ENABLE = 1U << 0;
inline constexpr uint32_t SYST_CSR_TICKINT = 1U << 1;
inline constexpr uint32_t SYST_CSR_CLKSOURCE = 1U << 2;
inline constexpr uint32_t SYST_CSR_WRITABLE =
    SYST_CSR_ENABLE | SYST_CSR_TICKINT | SYST_CSR_CLKSOURCE;
inline constexpr uint32_t SYST_CSR_COUNTFLAG = 1U << 16;
inline constexpr uint32_t SYST_RVR_RELOAD = 0x00FFFFFFU;
inline constexpr uint32_t SYST_CALIB_SKEW = 1U << 30;
inline constexpr uint32_t SYST_CALIB_TENMS = 0x00FFFFFFU;

// NVIC (B3.4.3): 8 words of each bit array, 240 priority bytes.
inline constexpr uint32_t NVIC_ISER = 0x100;
inline constexpr uint32_t NVIC_ICER = 0x180;
inline constexpr uint32_t NVIC_ISPR = 0x200;
inline constexpr uint32_t NVIC_ICPR = 0x280;
inline constexpr uint32_t NVIC_IABR = 0x300;
inline constexpr uint32_t NVIC_BITS_SIZE = 0x20;  // bytes of one bit array
inline constexpr uint32_t NVIC_IPR = 0x400;
inline constexpr uint32_t NVIC_IPR_SIZE = 0xF0;

// System control block (B3.2.2)
inline constexpr uint32_t CPUID = 0xD00;
inline constexpr uint32_t ICSR = 0xD04;
inline constexpr uint32_t VTOR = 0xD08;
inline constexpr uint32_t AIRCR = 0xD0C;
inline constexpr uint32_t SCR = 0xD10;
inline constexpr uint32_t CCR = 0xD14;
inline constexpr uint32_t SHPR1 = 0xD18;
inline constexpr uint32_t SHPR2 = 0xD1C;
inline constexpr uint32_t SHPR3 = 0xD20;
inline constexpr uint32_t SHCSR = 0xD24;
inline constexpr uint32_t CFSR = 0xD28;
inline constexpr uint32_t HFSR = 0xD2C;
inline constexpr uint32_t DFSR = 0xD30;
inline constexpr uint32_t MMFAR = 0xD34;
inline constexpr uint32_t BFAR = 0xD38;
inline constexpr uint32_t AFSR = 0xD3C;
inline constexpr uint32_t CPACR = 0xD88;

inline constexpr uint32_t CPUID_CORTEX_M4_R0P1 = 0x410FC241U;

inline constexpr uint32_t ICSR_VECTACTIVE = 0x1FFU;
inline constexpr unsigned ICSR_VECTPENDING_SHIFT = 12;
inline constexpr uint32_t ICSR_PENDSTCLR = 1U << 25;
inline constexpr uint32_t ICSR_PENDSTSET = 1U << 26;
inline constexpr uint32_t ICSR_PENDSVCLR = 1U << 27;
inline constexpr uint32_t ICSR_PENDSVSET = 1U << 28;
inline constexpr uint32_t ICSR_NMIPENDSET = 1U << 31;

inline constexpr uint32_t VTOR_TBLOFF = 0xFFFFFF80U;

inline constexpr unsigned AIRCR_VECTKEY_SHIFT = 16;
inline constexpr uint32_t AIRCR_VECTKEY = 0x05FAU;      // written
inline constexpr uint32_t AIRCR_VECTKEYSTAT = 0xFA05U;  // read back
inline constexpr uint32_t AIRCR_SYSRESETREQ = 1U << 2;
inline constexpr unsigned AIRCR_PRIGROUP_SHIFT = 8;
inline constexpr uint32_t AIRCR_PRIGROUP = 0x7U << AIRCR_PRIGROUP_SHIFT;

inline constexpr uint32_t SCR_WRITABLE = 0x16U;  // SLEEPONEXIT, SLEEPDEEP, SEVONPEND
inline constexpr uint32_t CCR_STKALIGN = 1U << 9;
inline constexpr uint32_t CCR_WRITABLE = 0x31BU;  // NONBASETHRDENA ... STKALIGN, BFHFNMIGN
inline constexpr uint32_t SHCSR_WRITABLE = 0x7FFFFU;

// CPACR: CP10 and CP11 access fields, two bits each (full access 0b11, privileged 0b01).
inline constexpr unsigned CPACR_CP10_SHIFT = 20;
inline constexpr uint32_t CPACR_CP10_CP11 = 0xFU << CPACR_CP10_SHIFT;
inline constexpr uint32_t CPACR_CP10_CP11_ANY = 0x5U << CPACR_CP10_SHIFT;  // low bit of each

// Floating-point extension (B3.2.2, ARMv7-M FP)
inline constexpr uint32_t FPCCR = 0xF34;
inline constexpr uint32_t FPCAR = 0xF38;
inline constexpr uint32_t FPDSCR = 0xF3C;
inline constexpr uint32_t FPCCR_ASPEN = 1U << 31;
inline constexpr uint32_t FPCCR_LSPEN = 1U << 30;
inline constexpr uint32_t FPCCR_STATE = 0x3FFU;  // LSPACT ... MONRDY, set by the core
inline constexpr uint32_t FPCAR_ADDRESS = ~7U;
inline constexpr uint32_t FPDSCR_WRITABLE = 0x07C00000U;  // AHP, DN, FZ, RMode

}  // namespace emu::regs::scs

#endif  // EMULATOR_REGS_SCS_H
