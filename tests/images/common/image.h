// Register addresses and helpers for the core test images (the architecture's system
// control space; no vendor headers).
#pragma once
#include <cstdint>

namespace img {

inline volatile std::uint32_t& reg32(std::uint32_t addr) { return *reinterpret_cast<volatile std::uint32_t*>(addr); }
inline volatile std::uint8_t& reg8(std::uint32_t addr) { return *reinterpret_cast<volatile std::uint8_t*>(addr); }

constexpr std::uint32_t kSysTickCtrl = 0xE000'E010;
constexpr std::uint32_t kSysTickLoad = 0xE000'E014;
constexpr std::uint32_t kSysTickVal = 0xE000'E018;
constexpr std::uint32_t kSysTickEnable = 1u << 0, kSysTickTickInt = 1u << 1, kSysTickCoreClock = 1u << 2;

constexpr std::uint32_t kNvicIser = 0xE000'E100;
constexpr std::uint32_t kNvicIspr = 0xE000'E200;
constexpr std::uint32_t kNvicIpr = 0xE000'E400;
constexpr std::uint32_t kNvicStir = 0xE000'EF00;

constexpr std::uint32_t kScbIcsr = 0xE000'ED04;
constexpr std::uint32_t kScbAircr = 0xE000'ED0C;
constexpr std::uint32_t kScbCcr = 0xE000'ED14;
constexpr std::uint32_t kScbShpr3 = 0xE000'ED20;
constexpr std::uint32_t kScbShcsr = 0xE000'ED24;
constexpr std::uint32_t kScbCfsr = 0xE000'ED28;
constexpr std::uint32_t kScbHfsr = 0xE000'ED2C;
constexpr std::uint32_t kScbMmfar = 0xE000'ED34;
constexpr std::uint32_t kScbBfar = 0xE000'ED38;

// Values the host patches before a run live in flash (section .rodata.config): a volatile
// const would otherwise land in .data and be overwritten by the start-up copy.
constexpr std::uint32_t kDoneMarker = 0x600D'D0E5;

inline void barrier() { asm volatile("dsb\n isb" ::: "memory"); }

inline void irq_enable(unsigned irq) { reg32(kNvicIser + 4 * (irq / 32)) = 1u << (irq % 32); }
inline void irq_pend(unsigned irq) {
  reg32(kNvicIspr + 4 * (irq / 32)) = 1u << (irq % 32);
  barrier();
}
inline void irq_trigger(unsigned irq) {
  reg32(kNvicStir) = irq;
  barrier();
}
inline void irq_priority(unsigned irq, std::uint8_t prio) { reg8(kNvicIpr + irq) = prio; }

inline void disable_irq() { asm volatile("cpsid i" ::: "memory"); }
inline void enable_irq() { asm volatile("cpsie i" ::: "memory"); }
inline void set_basepri(std::uint32_t v) { asm volatile("msr basepri, %0" ::"r"(v) : "memory"); }
inline void wfi() { asm volatile("wfi" ::: "memory"); }

}  // namespace img
