// The STM32L432's Cortex-M4F: Unicorn runs the instructions; memory, the peripheral bus, the
// system control space (NVIC, SCB, SysTick, FPU control), exception entry and return, faults
// and the virtual clock are ours.
//
// Time: one executed instruction is one core cycle at the HCLK the clock model gives. The
// CPU runs in slices that end when the next scheduled event is due; instructions are counted
// per translated block, so models see the time of the current block.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/diagnostics.h"
#include "core/elf_image.h"
#include "core/dwt.h"
#include "core/fpu_control.h"
#include "core/mmio.h"
#include "core/mmio_router.h"
#include "core/nvic.h"
#include "core/scb.h"
#include "core/scheduler.h"
#include "core/systick.h"

struct uc_struct;

namespace sim {

struct FaultReport {
  Picos time = 0;
  std::uint32_t pc = 0;       // the faulting instruction
  std::uint32_t address = 0;  // the data or fetch address, or the bad EXC_RETURN value
  std::string kind;           // one of the fault_kind names
};

namespace fault_kind {
inline constexpr const char* kUnmappedRead = "unmapped read";
inline constexpr const char* kUnmappedWrite = "unmapped write";
inline constexpr const char* kUnmappedFetch = "unmapped fetch";
inline constexpr const char* kFlashWrite = "write to flash";
inline constexpr const char* kUndefined = "undefined instruction";
inline constexpr const char* kNoCoprocessor = "FP instruction with the FPU disabled in CPACR";
inline constexpr const char* kBadExcReturn = "bad EXC_RETURN";
inline constexpr const char* kStacking = "stacking error";
inline constexpr const char* kUnstacking = "unstacking error";
inline constexpr const char* kVectorRead = "vector table read error";
inline constexpr const char* kBreakpoint = "breakpoint";
inline constexpr const char* kSvcEscalated = "SVC at a priority that cannot take it";
inline constexpr const char* kInvalidState = "invalid state";
inline constexpr const char* kLockup = "lockup";
}  // namespace fault_kind

class Cpu {
 public:
  enum class StopReason { TimeReached, Halted };

  struct Stats {
    std::uint64_t instructions = 0;
    Picos simulated = 0;
    double wall_seconds = 0;  // inside run_until
    std::uint64_t exceptions = 0;
    std::uint64_t tail_chains = 0;
    std::uint64_t slices = 0;
    double mips() const { return wall_seconds > 0 ? instructions / wall_seconds / 1e6 : 0; }
    double simulated_per_wall() const { return wall_seconds > 0 ? to_seconds(simulated) / wall_seconds : 0; }
  };

  static constexpr std::uint32_t kFlashBase = 0x0800'0000, kFlashSize = 256 * 1024;
  static constexpr std::uint32_t kSram1Base = 0x2000'0000, kSram1Size = 48 * 1024;
  static constexpr std::uint32_t kSram2Base = 0x1000'0000, kSram2Size = 16 * 1024;
  static constexpr std::uint32_t kSram2Alias = 0x2000'C000;
  static constexpr std::uint64_t kDefaultHclk = 4'000'000;  // MSI after reset

  Cpu(Scheduler& sched, Diagnostics& diag);
  ~Cpu();
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  // Copies the segments into memory by load address. Segments outside flash and RAM are
  // reported as errors and skipped.
  void load(const ElfImage& image);
  // Power-on reset of the core: registers, NVIC, SCB, SysTick; MSP and PC from the table at 0.
  void reset();
  StopReason run_until(Picos t);
  // Ends the current slice at the end of the current block (models call it, e.g. when HCLK changes).
  void yield();

  void set_core_clock(std::function<std::uint64_t()> hclk_hz);
  std::uint64_t core_clock_hz() const;

  MmioBus& bus() { return router_; }
  MmioRouter& router() { return router_; }
  IrqLines& irqs() { return nvic_; }
  void trace_mmio(std::string device_filter, std::function<void(const std::string& line)> sink);

  // Memory as the bus masters other than the CPU see it (flash included, no MMIO).
  bool read_mem(std::uint32_t addr, void* out, std::size_t size) const;
  bool write_mem(std::uint32_t addr, const void* data, std::size_t size);
  std::uint32_t read_u32(std::uint32_t addr) const;
  void write_u32(std::uint32_t addr, std::uint32_t value);

  std::uint32_t pc() const;
  std::uint32_t reg(int uc_reg) const;
  void set_reg(int uc_reg, std::uint32_t value);
  unsigned ipsr() const;
  std::uint64_t instructions() const { return instructions_ + (running_ ? cycles_ : 0); }
  const std::vector<FaultReport>& faults() const { return faults_; }
  bool halted() const { return halted_; }
  bool sleeping() const { return sleeping_; }
  Stats stats() const;

  // For tests and tools: called after an exception is entered (tail-chains included) and
  // after it returns.
  void on_exception_entry(std::function<void(unsigned exc)> fn) { on_entry_ = std::move(fn); }
  void on_exception_return(std::function<void(unsigned exc)> fn) { on_return_ = std::move(fn); }
  // Called when the firmware requests a system reset (AIRCR.SYSRESETREQ), before the core
  // resets: the board resets its peripherals there.
  void on_system_reset(std::function<void()> fn) { on_system_reset_ = std::move(fn); }

  Nvic& nvic() { return nvic_; }
  Scb& scb() { return scb_; }
  SysTick& systick() { return systick_; }
  FpuControl& fpu() { return fpu_; }
  Dwt& dwt() { return dwt_; }

 private:
  struct BlockInfo {
    std::uint32_t size = 0;
    std::uint16_t count = 0;
    std::int16_t fp_offset = -1;  // byte offset of the first FP instruction, -1 none
    bool it_open = false;         // ends inside an IT block that starts in it
  };
  struct PageContext {
    Cpu* cpu;
    std::uint32_t page;
  };

  // Unicorn callbacks.
  static void hook_block(uc_struct* uc, std::uint64_t addr, std::uint32_t size, void* self);
  static void hook_intr(uc_struct* uc, std::uint32_t intno, void* self);
  static bool hook_invalid(uc_struct* uc, void* self);
  static bool hook_unmapped(uc_struct* uc, int type, std::uint64_t addr, int size, std::int64_t value, void* self);
  static std::uint64_t mmio_read(uc_struct* uc, std::uint64_t offset, unsigned size, void* ctx);
  static void mmio_write(uc_struct* uc, std::uint64_t offset, unsigned size, std::uint64_t value, void* ctx);

  void on_block(std::uint32_t addr, std::uint32_t size);
  void on_intr(std::uint32_t intno);
  bool on_invalid();
  void map_page(std::uint32_t page);
  void map_core_blocks();

  BlockInfo decode_block(std::uint32_t addr, std::uint32_t size) const;
  std::uint32_t data_fault_pc(std::uint32_t address) const;
  const std::uint8_t* host_ptr(std::uint32_t addr, std::size_t size) const;
  std::uint8_t* host_ptr(std::uint32_t addr, std::size_t size);

  void run_slice(Picos end);
  void finish_slice(int err);
  void sync_time();
  std::uint64_t cycles_until(Picos t) const;
  void request_stop();
  void update_watch();
  void take_pending();
  void do_system_reset();

  // Exception model.
  int execution_priority() const;
  int mask_priority(bool ignore_primask) const;
  bool can_preempt(unsigned exc) const;
  bool enter_exception(unsigned exc, std::uint32_t return_address);
  void exception_return(std::uint32_t exc_return);
  bool tail_chain(std::uint32_t exc_return);
  void set_handler_pc(unsigned exc);
  void set_it_state(std::uint8_t it);
  void refresh_mode();
  void raise_fault(const char* kind, std::uint32_t pc, std::uint32_t address, unsigned target,
                   std::uint32_t cfsr_bits, std::uint32_t hfsr_bits, std::uint32_t return_address);
  void lockup(const std::string& why);
  void cpacr_changed();

  Scheduler& sched_;
  Diagnostics& diag_;
  uc_struct* uc_ = nullptr;
  std::unique_ptr<std::uint8_t[]> flash_, sram1_, sram2_;
  MmioRouter router_;
  Nvic nvic_;
  Scb scb_;
  SysTick systick_;
  FpuControl fpu_;
  Dwt dwt_;
  std::vector<std::unique_ptr<PageContext>> page_contexts_;
  std::function<std::uint64_t()> hclk_;

  // Decoded blocks in flash, indexed by halfword (the alias at 0 shares them).
  std::vector<BlockInfo> flash_blocks_;

  // Run state.
  bool running_ = false;
  bool halted_ = false;
  bool sleeping_ = false;
  bool stop_requested_ = false;
  bool hint_stop_ = false;
  bool irq_watch_ = false;
  bool fp_denied_ = true;
  bool reset_requested_ = false;
  bool sleep_after_return_ = false;
  std::uint64_t instructions_ = 0;
  Picos slice_base_ = 0;
  Picos slice_end_ = 0;
  std::uint64_t slice_hz_ = kDefaultHclk;
  std::uint64_t last_hz_ = 0;
  std::uint64_t cycles_ = 0;       // counted in this slice, the current block included
  std::uint64_t block_start_ = 0;  // cycles before the current block
  std::uint64_t stop_at_ = 0;      // stop before a block once cycles_ reaches this
  std::uint32_t block_addr_ = 0;
  std::uint32_t block_size_ = 0;
  // Unicorn's ITSTATE is right only at block boundaries, so a data fault inside a block needs
  // the state the block started with. Read only where a block may start inside an IT block.
  std::uint8_t block_it_ = 0;
  bool it_open_ = false;
  bool fp_flush_ = false;
  std::uint32_t fp_flush_block_ = 0, fp_flush_size_ = 0;
  std::uint32_t until_ = 0;        // stop address of the running slice (0xFFFFFFFF: none)
  std::uint32_t fp_stop_ = 0;      // an FP instruction to stop at (FPU disabled), 0 none
  struct MemFault {
    bool valid = false;
    int type = 0;
    std::uint32_t address = 0;
    std::uint32_t pc = 0;
  } mem_fault_;

  std::vector<FaultReport> faults_;
  Stats stats_;
  std::function<void(unsigned)> on_entry_;
  std::function<void(unsigned)> on_return_;
  std::function<void()> on_system_reset_;
};

}  // namespace sim
