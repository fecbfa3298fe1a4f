// Constants and helpers the core (cpu*.cpp) and its collaborators share; not part of its interface.
#pragma once
#include <unicorn/unicorn.h>

#include <cstdint>

#include "cortexm/nvic.h"
#include "thumb_decode.h"

namespace sim::cpu_detail {

// Unicorn's CPU exception numbers as UC_HOOK_INTR reports them (QEMU's EXCP_*).
constexpr std::uint32_t kIntrSwi = 2;
constexpr std::uint32_t kIntrPrefetchAbort = 3;
constexpr std::uint32_t kIntrDataAbort = 4;
constexpr std::uint32_t kIntrBkpt = 7;
constexpr std::uint32_t kIntrExceptionExit = 8;
constexpr std::uint32_t kIntrNoCp = 17;
constexpr std::uint32_t kIntrInvState = 18;

// xPSR and CONTROL fields the exception model touches.
constexpr std::uint32_t kXpsrIpsrMask = 0x1FF;
constexpr std::uint32_t kXpsrStackAligned = 1u << 9;  // frame was realigned to 8 bytes
constexpr std::uint32_t kXpsrThumb = 1u << 24;
constexpr std::uint32_t kXpsrNzcvMask = 0xF000'0000;
constexpr std::uint32_t kXpsrApsrMask = 0xF80F'0000;  // N Z C V Q and GE
constexpr std::uint32_t kXpsrItMask = 0x0600'FC00;    // ITSTATE[1:0] in [26:25], [7:2] in [15:10]
constexpr std::uint32_t kControlSpsel = 1u << 1;
constexpr std::uint32_t kControlFpca = 1u << 2;

// EXC_RETURN: bit 2 return stack PSP, bit 3 return to thread, bit 4 clear = extended frame.
constexpr std::uint32_t kExcReturnPsp = 1u << 2;
constexpr std::uint32_t kExcReturnThread = 1u << 3;
constexpr std::uint32_t kExcReturnBasicFrame = 1u << 4;

constexpr std::uint32_t kBasicFrameBytes = 8 * 4;
constexpr std::uint32_t kExtendedFrameBytes = 26 * 4;

constexpr std::uint32_t kNoUntil = 0xFFFF'FFFF;

// True where the engine's page locks around guest stores are skipped (unicorn_page_locks.cpp):
// on the one release of Unicorn whose code that was checked against.
bool unicorn_page_locks_skipped();

constexpr std::uint16_t kWfi16 = 0xBF30;
constexpr std::uint16_t kWfe16 = 0xBF20;
constexpr std::uint16_t kYield16 = 0xBF10;
constexpr std::uint16_t kHint32First = 0xF3AF;
constexpr std::uint16_t kWfi32Second = 0x8003, kWfe32Second = 0x8002, kYield32Second = 0x8001;

inline const char* exception_name(unsigned e) {
  switch (e) {
    case exc::kNmi: return "NMI";
    case exc::kHardFault: return "HardFault";
    case exc::kMemManage: return "MemManage";
    case exc::kBusFault: return "BusFault";
    case exc::kUsageFault: return "UsageFault";
    case exc::kSVCall: return "SVCall";
    case exc::kPendSV: return "PendSV";
    case exc::kSysTick: return "SysTick";
    default: return e >= 16 ? "IRQ" : "exception";
  }
}

// Unicorn reads ITSTATE in XPSR, and every XPSR* register write sets it (APSR* and IPSR
// writes leave it alone).
constexpr std::uint8_t xpsr_it(std::uint32_t xpsr) {
  return static_cast<std::uint8_t>(((xpsr >> 25) & 3u) | ((xpsr >> 8) & 0xFCu));
}
constexpr std::uint32_t it_xpsr(std::uint8_t it) { return ((it & 3u) << 25) | ((it & 0xFCu) << 8); }

// Register accesses gathered into one call of Unicorn's, in the order they were added.
class RegReads {
 public:
  RegReads& add(int reg, std::uint32_t& out) {
    ids_[n_] = reg;
    ptrs_[n_++] = &out;
    return *this;
  }
  void commit(uc_engine* uc) {
    if (n_ > 0) uc_reg_read_batch(uc, ids_, ptrs_, n_);
    n_ = 0;
  }

 private:
  static constexpr int kMax = 40;
  int ids_[kMax];
  void* ptrs_[kMax];
  int n_ = 0;
};

class RegWrites {
 public:
  RegWrites& add(int reg, std::uint32_t value) {
    ids_[n_] = reg;
    values_[n_] = value;
    ptrs_[n_] = &values_[n_];
    ++n_;
    return *this;
  }
  void commit(uc_engine* uc) {
    if (n_ > 0) uc_reg_write_batch(uc, ids_, ptrs_, n_);
    n_ = 0;
  }

 private:
  static constexpr int kMax = 40;
  int ids_[kMax];
  void* ptrs_[kMax];
  std::uint32_t values_[kMax];
  int n_ = 0;
};

}  // namespace sim::cpu_detail
