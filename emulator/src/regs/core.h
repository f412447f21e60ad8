// The Cortex-M4 core state that exception entry and return handle, from the ARMv7-M
// Architecture Reference Manual (B1.4, B1.5): xPSR, CONTROL, EXC_RETURN and the stack frame.
#ifndef EMULATOR_REGS_CORE_H
#define EMULATOR_REGS_CORE_H

#include <cstdint>

namespace emu::regs::core {

inline constexpr uint32_t XPSR_IPSR = 0x1FFU;       // exception number
inline constexpr uint32_t XPSR_STKALIGN = 1U << 9;  // stacked xPSR: 4 bytes of padding
inline constexpr uint32_t XPSR_IT = 0x0600FC00U;    // IT/ICI bits
inline constexpr uint32_t XPSR_T = 1U << 24;        // Thumb state
inline constexpr uint32_t XPSR_NZCV = 0xF0000000U;
inline constexpr uint32_t XPSR_NZCVQ_GE = 0xF80F0000U;  // flags, Q and GE restored on return

// Bit 0 of a branch target, vector entry or EXC_RETURN: Thumb state, set on every valid one.
inline constexpr uint32_t THUMB_BIT = 1U;

inline constexpr uint32_t CONTROL_SPSEL = 1U << 1;
inline constexpr uint32_t CONTROL_FPCA = 1U << 2;

inline constexpr uint32_t PRIMASK_PM = 1U << 0;
inline constexpr uint32_t FAULTMASK_FM = 1U << 0;
inline constexpr uint32_t BASEPRI_MASK = 0xFFU;

// EXC_RETURN values and their fields.
inline constexpr uint32_t EXC_RETURN_PREFIX = 0xFFFFFFE0U;
inline constexpr uint32_t EXC_RETURN_PSP = 1U << 2;          // thread mode on the process stack
inline constexpr uint32_t EXC_RETURN_BASIC_FRAME = 1U << 4;  // clear: the frame holds s0-s15
inline constexpr uint32_t EXC_RETURN_THREAD_MSP = 0xFFFFFFF9U;
inline constexpr uint32_t EXC_RETURN_THREAD_PSP = 0xFFFFFFFDU;
inline constexpr uint32_t EXC_RETURN_THREAD_MSP_FP = 0xFFFFFFE9U;
inline constexpr uint32_t EXC_RETURN_THREAD_PSP_FP = 0xFFFFFFEDU;

// The exception stack frame: r0-r3, r12, lr, return address, xPSR, then s0-s15, FPSCR and a
// reserved word when the extended frame is used.
inline constexpr uint32_t FRAME_WORDS = 8;
inline constexpr uint32_t FRAME_RETURN_ADDRESS = 6;
inline constexpr uint32_t FRAME_XPSR = 7;
inline constexpr uint32_t FRAME_BASIC_SIZE = 0x20;
inline constexpr uint32_t FRAME_FP_REGS = 16;                                  // s0-s15
inline constexpr uint32_t FRAME_FPSCR = FRAME_BASIC_SIZE + 4 * FRAME_FP_REGS;  // byte offset
inline constexpr uint32_t FRAME_EXTENDED_SIZE = 0x68;
inline constexpr uint32_t FRAME_ALIGN_PAD = 4;  // the stack is aligned to 8 bytes on entry

// Thumb encodings the run loop and the block decoder recognise (ARMv7-M A5, A6).
inline constexpr uint16_t THUMB_WFI = 0xBF30U;
inline constexpr uint16_t THUMB_B_SELF = 0xE7FEU;  // b . (an unconditional branch to itself)
inline constexpr uint16_t THUMB_WFE = 0xBF20U;
inline constexpr uint16_t THUMB_YIELD = 0xBF10U;
inline constexpr unsigned THUMB32_PREFIX_SHIFT = 11;  // hw1[15:11] >= 0b11101: 32-bit
inline constexpr uint16_t THUMB32_PREFIX_MIN = 0x1DU;
// Coprocessor instructions (hw1 = 111x 11xx ...) on coprocessor 10 or 11 (hw2[11:9] = 0b101).
inline constexpr uint16_t THUMB_COPROC_MASK = 0xEC00U;
inline constexpr uint16_t THUMB_COPROC = 0xEC00U;
inline constexpr uint16_t THUMB_COPROC_FP_MASK = 0x0E00U;
inline constexpr uint16_t THUMB_COPROC_FP = 0x0A00U;

}  // namespace emu::regs::core

#endif  // EMULATOR_REGS_CORE_H
