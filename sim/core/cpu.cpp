/*
 * Runs Thumb code on a Unicorn Cortex-M4 engine in slices of simulated time and models around it
 * interrupt priorities, exception entry and return, faults, sleep and reset. run_until loops over
 * due events, pending exceptions and sleep, then calls run_slice, which enters the engine and
 * hands its result to finish_slice. During a slice on_block charges one cycle per instruction to
 * cycles_ and stops the engine once stop_at_ is reached or an interrupt can pre-empt. Register
 * accesses and faults call sync_time first, so devices see time as of the current block's start.
 * Stops requested during a slice take effect at a block boundary, and run_until then acts on flags
 * such as reset_requested_, halted_ and sleeping_.
 */
#include "core/cpu.h"

#include "thumb_decode.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim {
namespace {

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
constexpr std::uint32_t kXpsrApsrMask = 0xF80F'0000;  // N Z C V Q and GE
constexpr std::uint32_t kXpsrItMask = 0x0600'FC00;    // ITSTATE[1:0] in 26:25, [7:2] in 15:10
constexpr std::uint32_t kControlSpsel = 1u << 1;
constexpr std::uint32_t kControlFpca = 1u << 2;

// EXC_RETURN: bit 2 return stack PSP, bit 3 return to thread, bit 4 clear = extended frame.
constexpr std::uint32_t kExcReturnPsp = 1u << 2;
constexpr std::uint32_t kExcReturnThread = 1u << 3;
constexpr std::uint32_t kExcReturnBasicFrame = 1u << 4;

// R0-R3, R12, LR, return address and xPSR: eight words.
constexpr std::uint32_t kBasicFrameBytes = 8 * 4;
// The basic frame, then S0-S15, FPSCR and one reserved word: 8 + 16 + 1 + 1 = 26.
constexpr std::uint32_t kExtendedFrameBytes = 26 * 4;

// An odd address, so no Thumb instruction can start there and the engine runs without a stop
// address.
constexpr std::uint32_t kNoUntil = 0xFFFF'FFFF;

constexpr std::uint16_t kWfi16 = 0xBF30;
constexpr std::uint16_t kWfe16 = 0xBF20;
constexpr std::uint16_t kYield16 = 0xBF10;
// The 32-bit hints share this first halfword and differ in the second, so both halves must be
// compared.
constexpr std::uint16_t kHint32First = 0xF3AF;
constexpr std::uint16_t kWfi32Second = 0x8003, kWfe32Second = 0x8002, kYield32Second = 0x8001;

// Used for messages; external interrupts start at exception number 16 and share one name.
const char* exception_name(unsigned e) {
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

using thumb::halfword;

// Unicorn reads ITSTATE in XPSR, and every XPSR* register write sets it (APSR* and IPSR
// writes leave it alone).
constexpr std::uint8_t xpsr_it(std::uint32_t xpsr) {
  // Gathers the two split fields into one byte: xPSR 0x02000800 gives 1 from bits 26:25 and 8 from
  // bits 15:10, so 0x09.
  return static_cast<std::uint8_t>(((xpsr >> 25) & 3u) | ((xpsr >> 8) & 0xFCu));
}
// The inverse of xpsr_it: 0x09 goes back to 0x02000800.
constexpr std::uint32_t it_xpsr(std::uint8_t it) { return ((it & 3u) << 25) | ((it & 0xFCu) << 8); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Construction and memory

Cpu::Cpu(Scheduler& sched, Diagnostics& diag)
    : sched_(sched),
      diag_(diag),
      router_(diag, sched),
      nvic_(diag),
      scb_(nvic_, diag,
           Scb::Hooks{[this] { return ipsr(); }, [this] { cpacr_changed(); },
                      [this] {
                        // The register write arrives while the engine is executing, so the reset
                        // is only noted here; run_until carries it out once the slice has ended.
                        reset_requested_ = true;
                        request_stop();
                      }}),
      systick_(sched, diag, [this] { nvic_.set_pending(exc::kSysTick, true); }),
      fpu_(diag),
      dwt_(diag, [this] { return instructions(); }),
      hclk_([] { return kDefaultHclk; }) {
  if (uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_) != UC_ERR_OK) throw std::runtime_error("Unicorn: cannot open an ARM engine");
  // Must come before the first map, which creates the CPU.
  uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4);

  // The engine works directly on these host buffers, so host reads and writes through host_ptr see
  // the same bytes as the guest. They have to stay allocated until uc_close.
  flash_ = std::make_unique<std::uint8_t[]>(kFlashSize);
  std::memset(flash_.get(), 0xFF, kFlashSize);  // erased flash
  sram1_ = std::make_unique<std::uint8_t[]>(kSram1Size);
  sram2_ = std::make_unique<std::uint8_t[]>(kSram2Size);
  const auto map = [&](std::uint32_t base, std::uint32_t size, std::uint32_t perms, std::uint8_t* mem) {
    if (uc_mem_map_ptr(uc_, base, size, perms, mem) != UC_ERR_OK)
      throw std::runtime_error(strprintf("Unicorn: cannot map memory at 0x%08x", base));
  };
  // Flash also appears at 0 (boot from main flash): the same bytes in both places.
  map(kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.get());
  // Neither flash mapping has write permission, so a guest store there ends the slice with
  // UC_ERR_WRITE_PROT, which finish_slice turns into a flash-write fault.
  map(0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.get());
  map(kSram1Base, kSram1Size, UC_PROT_ALL, sram1_.get());
  map(kSram2Base, kSram2Size, UC_PROT_ALL, sram2_.get());
  // The same buffer again: a store through one SRAM2 address shows up at the other.
  map(kSram2Alias, kSram2Size, UC_PROT_ALL, sram2_.get());
  // One entry per halfword, since a Thumb block can start at any even offset.
  flash_blocks_.resize(kFlashSize / 2);

  // A hook range whose begin (1) is above its end (0) means every address. The handle is not kept
  // because the hooks stay until the engine closes.
  uc_hook h;
  uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Cpu::hook_block), this, 1, 0);
  uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&Cpu::hook_intr), this, 1, 0);
  uc_hook_add(uc_, &h, UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(&Cpu::hook_invalid), this, 1, 0);
  uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT, reinterpret_cast<void*>(&Cpu::hook_unmapped), this,
              1, 0);

  diag_.set_pc_source([this] { return pc(); });
  router_.set_pc_source([this] { return pc(); });
  map_core_blocks();
  router_.set_page_mapper([this](std::uint32_t page) { map_page(page); });
  nvic_.set_on_change([this] { update_watch(); });
  systick_.set_core_clock([this] { return core_clock_hz(); });
  // An event scheduled during a slice may fall before the slice's planned end, so the end is
  // pulled in. Taking the minimum keeps a stop_at_ of 0, set by request_stop, from being raised
  // again.
  sched_.set_on_new_earliest([this] {
    if (!running_) return;
    const auto next = sched_.next_time();
    if (next && *next < slice_end_) {
      slice_end_ = *next;
      stop_at_ = std::min(stop_at_, cycles_until(*next));
    }
  });
}

Cpu::~Cpu() {
  // The scheduler and the diagnostics come from outside and may outlive this object, while these
  // callbacks capture it.
  sched_.set_on_new_earliest({});
  diag_.set_pc_source({});
  if (uc_) uc_close(uc_);
}

void Cpu::map_core_blocks() {
  router_.map(SysTick::kBase, SysTick::kSize, systick_);
  router_.map(Nvic::kBase, Nvic::kSize, nvic_);
  router_.map(Scb::kBase, Scb::kSize, scb_);
  router_.map(Nvic::kStirAddress, 4, nvic_.stir());
  router_.map(FpuControl::kBase, FpuControl::kSize, fpu_);
  router_.map(Dwt::kBase, Dwt::kSize, dwt_);
  router_.map(Dwt::kDemcrAddress, 4, dwt_.demcr());
}

// Called by the router for each register page it needs. The engine keeps the raw context pointer,
// so each context is allocated separately and does not move when the vector grows. It carries the
// page address because the callbacks receive just an offset.
void Cpu::map_page(std::uint32_t page) {
  page_contexts_.push_back(std::make_unique<PageContext>(PageContext{this, page}));
  PageContext* ctx = page_contexts_.back().get();
  if (uc_mmio_map(uc_, page, MmioRouter::kPageSize, &Cpu::mmio_read, ctx, &Cpu::mmio_write, ctx) != UC_ERR_OK)
    diag_.sim_error("CPU", strprintf("cannot map the register page at 0x%08x (it overlaps memory?)", page));
}

// Translates a guest address to host memory, or returns null unless the whole range lies in one
// region. The end is computed in 64 bits: 4 bytes at 0xFFFFFFFE end at 0x100000002, which fails
// the test instead of wrapping to a low address.
const std::uint8_t* Cpu::host_ptr(std::uint32_t addr, std::size_t size) const {
  struct Region {
    std::uint32_t base;
    std::uint32_t size;
    std::uint8_t* mem;
  };
  const Region regions[] = {{kFlashBase, kFlashSize, flash_.get()},
                            {0, kFlashSize, flash_.get()},
                            {kSram1Base, kSram1Size, sram1_.get()},
                            {kSram2Alias, kSram2Size, sram2_.get()},
                            {kSram2Base, kSram2Size, sram2_.get()}};
  for (const auto& r : regions)
    if (addr >= r.base && std::uint64_t{addr} + size <= std::uint64_t{r.base} + r.size) return r.mem + (addr - r.base);
  return nullptr;
}

std::uint8_t* Cpu::host_ptr(std::uint32_t addr, std::size_t size) {
  return const_cast<std::uint8_t*>(static_cast<const Cpu*>(this)->host_ptr(addr, size));
}

// Reads flash and RAM without touching device registers. On false, the chunks before the unmapped
// address have already been copied to out.
bool Cpu::read_mem(std::uint32_t addr, void* out, std::size_t size) const {
  auto* dst = static_cast<std::uint8_t*>(out);
  while (size > 0) {
    // Whole range in one region, or split at the SRAM1/SRAM2 seam.
    std::size_t chunk = size;
    // Halve until the chunk fits one region. With 6 bytes to read and 2 of them before the seam,
    // the sizes tried are 6, 3, 1, then 5, 2, 1, then 4, so three copies are made: 1, 1 and 4
    // bytes.
    const std::uint8_t* p = host_ptr(addr, chunk);
    while (!p && chunk > 1) p = host_ptr(addr, chunk /= 2);
    if (!p) return false;
    std::memcpy(dst, p, chunk);
    dst += chunk;
    addr += static_cast<std::uint32_t>(chunk);
    size -= chunk;
  }
  return true;
}

// Host-side write that ignores the guest's flash protection, which is how load fills flash. As
// with read_mem, a false result can leave the first part written.
bool Cpu::write_mem(std::uint32_t addr, const void* data, std::size_t size) {
  const auto* src = static_cast<const std::uint8_t*>(data);
  bool code_changed = false;
  while (size > 0) {
    std::size_t chunk = size;
    std::uint8_t* p = host_ptr(addr, chunk);
    while (!p && chunk > 1) p = host_ptr(addr, chunk /= 2);
    if (!p) return false;
    // Both flash addresses resolve to this one buffer, so comparing the host pointer catches a
    // write through either.
    if (p >= flash_.get() && p < flash_.get() + kFlashSize) code_changed = true;
    std::memcpy(p, src, chunk);
    src += chunk;
    addr += static_cast<std::uint32_t>(chunk);
    size -= chunk;
  }
  if (code_changed && !running_) {
    // Translated code and our block counts may describe the old bytes.
    uc_ctl_flush_tlb(uc_);
    std::fill(flash_blocks_.begin(), flash_blocks_.end(), BlockInfo{});
  }
  return true;
}

// An unmapped address reads as 0, so callers that must tell the two apart use read_mem.
std::uint32_t Cpu::read_u32(std::uint32_t addr) const {
  std::uint32_t v = 0;
  if (!read_mem(addr, &v, 4)) return 0;
  return v;
}

void Cpu::write_u32(std::uint32_t addr, std::uint32_t value) {
  if (!write_mem(addr, &value, 4)) diag_.sim_error("CPU", strprintf("host write to unmapped address 0x%08x ignored", addr));
}

// Places each segment at its load address, so initialised data meant for RAM stays in flash until
// the guest's startup code copies it. A segment that does not fit is reported and the others are
// still loaded.
void Cpu::load(const ElfImage& image) {
  for (const auto& s : image.segments()) {
    if (!s.data.empty() && !write_mem(s.load_address, s.data.data(), s.data.size())) {
      diag_.sim_error("CPU", strprintf("%s: segment at 0x%08x (%zu bytes) lies outside flash and RAM; not loaded",
                                   image.path().c_str(), s.load_address, s.data.size()));
      continue;
    }
    // Zero fill of a segment that is loaded where it runs (RAM starts zeroed anyway).
    if (s.mem_size > s.data.size() && s.load_address == s.virtual_address) {
      // With 0x100 bytes of data and a memory size of 0x180, this clears 0x80 bytes starting at
      // load address + 0x100.
      std::vector<std::uint8_t> zeros(s.mem_size - s.data.size(), 0);
      write_mem(s.load_address + static_cast<std::uint32_t>(s.data.size()), zeros.data(), zeros.size());
    }
  }
}

// ---------------------------------------------------------------------------------------
// Registers

std::uint32_t Cpu::reg(int uc_reg) const {
  std::uint32_t v = 0;
  uc_reg_read(uc_, uc_reg, &v);
  return v;
}

void Cpu::set_reg(int uc_reg, std::uint32_t value) { uc_reg_write(uc_, uc_reg, &value); }

std::uint32_t Cpu::pc() const { return reg(UC_ARM_REG_PC); }

// 0 in thread mode, otherwise the number of the exception being handled.
unsigned Cpu::ipsr() const { return reg(UC_ARM_REG_IPSR) & kXpsrIpsrMask; }

// An empty function restores the default clock, so hclk_ can be called at any time.
void Cpu::set_core_clock(std::function<std::uint64_t()> hclk_hz) {
  hclk_ = hclk_hz ? std::move(hclk_hz) : std::function<std::uint64_t()>([] { return kDefaultHclk; });
}

std::uint64_t Cpu::core_clock_hz() const { return hclk_(); }

void Cpu::trace_mmio(std::string device_filter, std::function<void(const std::string&)> sink) {
  router_.trace(std::move(device_filter), std::move(sink));
}

Cpu::Stats Cpu::stats() const {
  Stats s = stats_;
  s.instructions = instructions();
  s.simulated = sched_.now();
  return s;
}

// Puts the core in its power-on state and starts it from the vector table at address 0. RAM and
// flash contents are kept, and so are the statistics and the fault list.
void Cpu::reset() {
  nvic_.reset();
  scb_.reset();
  systick_.reset();
  fpu_.reset();
  dwt_.reset();
  for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) set_reg(r, 0);
  set_reg(UC_ARM_REG_LR, 0xFFFF'FFFF);
  set_reg(UC_ARM_REG_XPSR_NZCVQG, kXpsrThumb);  // thread mode
  // The mode has to be settled before CONTROL and the stack pointers are written, because which
  // stack is current depends on it.
  refresh_mode();
  set_reg(UC_ARM_REG_CONTROL, 0);
  set_reg(UC_ARM_REG_PRIMASK, 0);
  set_reg(UC_ARM_REG_FAULTMASK, 0);
  set_reg(UC_ARM_REG_BASEPRI, 0);
  for (int r = UC_ARM_REG_S0; r <= UC_ARM_REG_S31; ++r) set_reg(r, 0);
  set_reg(UC_ARM_REG_FPSCR, 0);
  // Word 0 of the table is the initial main stack pointer and word 1 the entry point. They are
  // read on each reset, so newly loaded code takes effect here.
  const std::uint32_t sp = read_u32(0);
  const std::uint32_t entry = read_u32(4);
  if (!(entry & 1u))
    diag_.fault("CPU", strprintf("reset vector 0x%08x has bit 0 clear (not Thumb code); the core would fault", entry));
  set_reg(UC_ARM_REG_PSP, 0);
  // The low two bits of a stack pointer are zero on this core.
  set_reg(UC_ARM_REG_MSP, sp & ~3u);
  set_reg(UC_ARM_REG_PC, entry | 1u);
  halted_ = false;
  sleeping_ = false;
  sleep_after_return_ = false;
  reset_requested_ = false;
  fp_stop_ = 0;
  mem_fault_ = {};
  std::fill(flash_blocks_.begin(), flash_blocks_.end(), BlockInfo{});
  update_watch();
}

// The callback runs before reset() reads the vectors, so memory it changes is what the core boots
// from. reset() clears reset_requested_ again, which drops a request made inside the callback.
void Cpu::do_system_reset() {
  reset_requested_ = false;
  diag_.info("CPU", "system reset requested by software (AIRCR.SYSRESETREQ)");
  if (on_system_reset_) on_system_reset_();
  reset();
}

// Caches the access right so that on_block can test a plain flag for each block.
void Cpu::cpacr_changed() { fp_denied_ = !scb_.fpu_accessible(); }

// ---------------------------------------------------------------------------------------
// Running

void Cpu::yield() { request_stop(); }

// With stop_at_ at 0 the check at the start of the next block succeeds, so the current block runs
// to its end first. Outside a slice there is nothing to stop.
void Cpu::request_stop() {
  if (running_) stop_at_ = 0;
}

// Cycles from the slice's start to t, rounded up so that a slice does not end short of its event.
// At 80 MHz a cycle is 12500 ps, so 30000 ps is 2.4 cycles and gives 3.
std::uint64_t Cpu::cycles_until(Picos t) const {
  if (t <= slice_base_) return 0;
  // One second in picoseconds times 80 MHz is 8e19, more than 64 bits hold.
  const unsigned __int128 num = static_cast<unsigned __int128>(t - slice_base_) * slice_hz_;
  return static_cast<std::uint64_t>((num + kPicosPerSecond - 1) / kPicosPerSecond);
}

// Moves the scheduler to the start of the current block, leaving out that block's own cycles.
// Outside a slice finish_slice has already brought the time up to date.
void Cpu::sync_time() {
  if (running_) sched_.advance_to(slice_base_ + cycles_to_picos(block_start_, slice_hz_));
}

// Runs until simulated time t, or until the core is halted. Each pass starts again from the top
// because events, callbacks and exception entries can change the clock, request a reset or halt
// the core.
Cpu::StopReason Cpu::run_until(Picos t) {
  const auto wall_start = std::chrono::steady_clock::now();
  StopReason reason = StopReason::TimeReached;
  for (;;) {
    if (reset_requested_) do_system_reset();
    sched_.run_due();
    // An event may just have requested a reset; it has to happen before more guest code runs.
    if (reset_requested_) continue;
    if (halted_) {
      reason = StopReason::Halted;
      break;
    }
    // Read on each pass, since guest code can reprogram the clock. A slice keeps the rate it
    // started with in slice_hz_.
    const std::uint64_t hz = core_clock_hz();
    if (hz == 0) {
      diag_.fault("CPU", "the core clock is 0 Hz: halted");
      halted_ = true;
      continue;
    }
    if (hz != last_hz_) {
      last_hz_ = hz;
      systick_.clock_changed();
    }
    // Comes before the time check, so an interrupt that becomes pending exactly at t is entered
    // before this returns.
    take_pending();
    if (halted_) continue;
    if (sched_.now() >= t) break;
    const auto next = sched_.next_time();
    if (sleeping_) {
      if (!next) {
        diag_.fault("CPU", "WFI with no event scheduled and no interrupt that could wake the core: halted");
        halted_ = true;
        continue;
      }
      // Nothing executes while asleep, so time jumps straight to the next event or to t, whichever
      // is earlier.
      sched_.advance_to(std::min(*next, t));
      continue;
    }
    // Ending at the next event lets run_due handle it close to its time.
    run_slice(next ? std::min(*next, t) : t);
  }
  stats_.wall_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  return reason;
}

void Cpu::run_slice(Picos end) {
  slice_base_ = sched_.now();
  slice_end_ = end;
  slice_hz_ = last_hz_;
  cycles_ = 0;
  block_start_ = 0;
  // At least one cycle: with 0, on_block would stop before the first block and the loop would make
  // no progress.
  stop_at_ = std::max<std::uint64_t>(1, cycles_until(end));
  stop_requested_ = false;
  hint_stop_ = false;
  mem_fault_ = {};
  it_open_ = true;  // the slice may start inside an IT block
  update_watch();
  const std::uint32_t start = pc();
  // fp_stop_ is set when an earlier block contains an FP instruction that may not execute; the
  // engine then halts just in front of it.
  until_ = fp_stop_ ? fp_stop_ : kNoUntil;
  if (until_ == start) until_ = kNoUntil;  // already there; the block hook decides
  running_ = true;
  // Bit 0 of the start address selects Thumb. Timeout and count are 0 (no limit), so the run ends
  // through the hooks, the stop address, an error or a WFI.
  const uc_err err = uc_emu_start(uc_, start | 1u, until_, 0, 0);
  finish_slice(err);
}

// Turns the engine's result into simulated time and then into a fault, a sleep or nothing. Time is
// settled first, with running_ already false, so sync_time inside raise_fault does not count the
// slice a second time.
void Cpu::finish_slice(int err) {
  running_ = false;
  instructions_ += cycles_;
  sched_.advance_to(slice_base_ + cycles_to_picos(cycles_, slice_hz_));
  cycles_ = 0;
  block_start_ = 0;
  ++stats_.slices;
  // A lockup raised inside a hook has been reported already.
  if (halted_) return;
  std::uint32_t at = pc();
  if (err != UC_ERR_OK) {
    // The memory hook recorded the accessed address; without it the PC is the best available.
    const std::uint32_t addr = mem_fault_.valid ? mem_fault_.address : at;
    if (err == UC_ERR_READ_UNMAPPED || err == UC_ERR_WRITE_UNMAPPED || err == UC_ERR_WRITE_PROT ||
        err == UC_ERR_READ_PROT) {
      // The engine's PC need not be on the access that failed, so the instruction is searched for
      // in the block.
      at = data_fault_pc(addr);
      // After a data fault Unicorn's ITSTATE is not the faulting instruction's (it reads 0);
      // without it a handler that returns runs the rest of the IT block unconditionally.
      const std::uint8_t* code = host_ptr(block_addr_, block_size_);
      if (code) {
        if (const auto it = thumb::it_state_at(code, block_addr_, block_size_, at, block_it_)) set_it_state(*it);
      }
    }
    using namespace cfsr;
    switch (err) {
      case UC_ERR_READ_UNMAPPED:
      case UC_ERR_READ_PROT:
        // Returning to the faulting instruction itself means that a handler which simply returns
        // runs it again.
        raise_fault(fault_kind::kUnmappedRead, at, addr, exc::kBusFault, kPreciseErr | kBfarValid, 0, at);
        break;
      case UC_ERR_WRITE_UNMAPPED:
        raise_fault(fault_kind::kUnmappedWrite, at, addr, exc::kBusFault, kPreciseErr | kBfarValid, 0, at);
        break;
      case UC_ERR_WRITE_PROT:
        raise_fault(fault_kind::kFlashWrite, at, addr, exc::kBusFault, kPreciseErr | kBfarValid, 0, at);
        break;
      case UC_ERR_FETCH_UNMAPPED:
      case UC_ERR_FETCH_PROT:
        raise_fault(fault_kind::kUnmappedFetch, at, addr, exc::kBusFault, kIbusErr, 0, at);
        break;
      case UC_ERR_INSN_INVALID:
        raise_fault(fault_kind::kUndefined, at, at, exc::kUsageFault, kUndefInstr, 0, at);
        break;
      default:
        // Other engine errors have no matching guest exception, so the core halts.
        lockup(strprintf("emulator stopped with \"%s\" at pc 0x%08x", uc_strerror(static_cast<uc_err>(err)), at));
        break;
    }
    mem_fault_ = {};
    return;
  }
  if (fp_flush_) {
    // The block was translated without the stop address: translate it again with it.
    uc_ctl_remove_cache(uc_, fp_flush_block_, fp_flush_block_ + fp_flush_size_);
    fp_flush_ = false;
  }
  // The engine stopped in front of the FP instruction. If access is still denied it faults with
  // that instruction as return address, so a handler can enable the FPU and return to it; if
  // access was granted meanwhile, the next slice just executes it.
  if (fp_stop_ != 0 && at == fp_stop_) {
    fp_stop_ = 0;
    if (fp_denied_) raise_fault(fault_kind::kNoCoprocessor, at, at, exc::kUsageFault, cfsr::kNoCp, 0, at);
    return;
  }
  // Sleep-on-exit: the exception return has finished and the PC is back in thread code, where
  // execution resumes after waking.
  if (sleep_after_return_) {
    sleep_after_return_ = false;
    sleeping_ = true;
    return;
  }
  if (stop_requested_ || hint_stop_) return;
  // Nothing of ours stopped the run: the last instruction was a WFI.
  const std::uint8_t* p2 = host_ptr(at - 2, 2);
  const std::uint8_t* p4 = host_ptr(at - 4, 4);
  if ((p2 && halfword(p2) == kWfi16) || (p4 && halfword(p4) == kHint32First && halfword(p4 + 2) == kWfi32Second))
    sleeping_ = true;
}

// Counts the instructions of a block and finds its first FP instruction and whether an IT block
// runs past its end. on_block charges the count as cycles.
Cpu::BlockInfo Cpu::decode_block(std::uint32_t addr, std::uint32_t size) const {
  BlockInfo b;
  b.size = size;
  const std::uint8_t* p = host_ptr(addr, size);
  if (!p) {
    // Instructions are 2 or 4 bytes, so 3 is the average: 12 bytes count as 4.
    b.count = static_cast<std::uint16_t>(std::max<std::uint32_t>(1, size / 3));  // code outside memory: estimate
    return b;
  }
  std::uint32_t off = 0;
  std::uint8_t it = 0;
  while (off + 2 <= size) {
    const std::uint16_t hw1 = halfword(p + off);
    // Advancing comes first because an IT instruction cannot itself sit inside an IT block; its
    // low byte is the starting state.
    if (thumb::in_it_block(it)) it = thumb::it_advance(it);
    else if (thumb::is_it(hw1)) it = static_cast<std::uint8_t>(hw1 & 0xFF);
    std::uint32_t len = 2;
    // The second halfword is read only if it still lies inside the block.
    if (thumb::is_32bit(hw1) && off + 4 <= size) {
      len = 4;
      if (b.fp_offset < 0 && thumb::is_fp(hw1, halfword(p + off + 2))) b.fp_offset = static_cast<std::int16_t>(off);
    }
    ++b.count;
    off += len;
  }
  b.it_open = thumb::in_it_block(it);
  return b;
}

// Runs before each block. It either stops the engine, leaving the block unexecuted and uncharged,
// or records the block for fault lookup and charges its cycles.
void Cpu::on_block(std::uint32_t addr, std::uint32_t size) {
  // irq_watch_ is the cheap filter; the full test, which reads the mask registers, is made just
  // while something urgent enough is pending.
  if (cycles_ >= stop_at_ || (irq_watch_ && nvic_.best_pending() != 0 && can_preempt(nvic_.best_pending()))) {
    stop_requested_ = true;
    uc_emu_stop(uc_);
    return;
  }
  BlockInfo local;
  const BlockInfo* b = &local;
  std::uint32_t flash_off = ~0u;
  // Both flash addresses share one cache entry. The unsigned subtraction turns an address below
  // kFlashBase into a large number, so one comparison checks both ends.
  if (addr < kFlashSize) flash_off = addr;
  else if (addr - kFlashBase < kFlashSize) flash_off = addr - kFlashBase;
  if (flash_off != ~0u) {
    BlockInfo& cached = flash_blocks_[flash_off / 2];
    // The same start address can come back with another length, for example when a stop address
    // cuts the block short, so the size is checked as well.
    if (cached.size != size) cached = decode_block(addr, size);
    b = &cached;
  } else {
    local = decode_block(addr, size);  // RAM code may change under us: not cached
  }
  // If the slice already ends at this FP instruction, the part before it is allowed to run;
  // otherwise each slice would stop here again without progress.
  if (fp_denied_ && b->fp_offset >= 0 && addr + static_cast<std::uint32_t>(b->fp_offset) != until_) {
    // Run up to the FP instruction, then fault there (next slice, with it as the stop address).
    fp_stop_ = addr + static_cast<std::uint32_t>(b->fp_offset);
    // At offset 0 nothing of the block has to run first, so finish_slice faults at once and no new
    // translation is needed.
    if (b->fp_offset > 0) {
      fp_flush_ = true;
      fp_flush_block_ = addr;
      fp_flush_size_ = size;
    }
    stop_requested_ = true;
    uc_emu_stop(uc_);
    return;
  }
  block_addr_ = addr;
  block_size_ = size;
  // Reading xPSR for each block would be slow, so it is read only if the previous block, a slice
  // start or an exception return may have left an IT block open.
  block_it_ = it_open_ ? xpsr_it(reg(UC_ARM_REG_XPSR)) : 0;
  it_open_ = b->it_open || thumb::in_it_block(block_it_);
  // Kept from before the charge, since sync_time reports the start of the block. The whole block
  // is charged at once, even if a fault cuts it short.
  block_start_ = cycles_;
  cycles_ += b->count;
}

// Looks in the current block for the instruction whose access matches the address, using the
// present register values, and falls back to the engine's PC if there is none. SP and LR are
// separate because their register ids do not follow R0-R12.
std::uint32_t Cpu::data_fault_pc(std::uint32_t address) const {
  const std::uint8_t* code = host_ptr(block_addr_, block_size_);
  if (!code) return pc();
  const auto found = thumb::find_access(code, block_addr_, block_size_, address, [this](unsigned n) {
    return n == 13 ? reg(UC_ARM_REG_SP) : n == 14 ? reg(UC_ARM_REG_LR) : reg(UC_ARM_REG_R0 + static_cast<int>(n));
  });
  return found.value_or(pc());
}

// Leaves out PRIMASK, FAULTMASK and BASEPRI: guest code changes those without any callback here,
// so on_block tests them through can_preempt. A lower number is more urgent.
void Cpu::update_watch() {
  const unsigned best = nvic_.best_pending();
  irq_watch_ = best != 0 && nvic_.group_priority(nvic_.priority(best)) < nvic_.active_priority();
}

// Enters pending exceptions until none can pre-empt. The guard bounds the loop by the number of
// exceptions.
void Cpu::take_pending() {
  for (unsigned guard = 0; guard < kExceptions && !halted_; ++guard) {
    const unsigned best = nvic_.best_pending();
    if (best == 0) break;
    const int group = nvic_.group_priority(nvic_.priority(best));
    // WFI wakes for an interrupt that would pre-empt if PRIMASK were clear.
    if (sleeping_ && group < std::min(nvic_.active_priority(), mask_priority(true))) sleeping_ = false;
    // With PRIMASK set, a core that was just woken leaves here: the interrupt stays pending and
    // execution continues after the WFI.
    if (group >= execution_priority()) break;
    if (!enter_exception(best, pc())) break;
  }
}

// ---------------------------------------------------------------------------------------
// Hooks

void Cpu::hook_block(uc_struct*, std::uint64_t addr, std::uint32_t size, void* self) {
  static_cast<Cpu*>(self)->on_block(static_cast<std::uint32_t>(addr), size);
}

void Cpu::hook_intr(uc_struct*, std::uint32_t intno, void* self) { static_cast<Cpu*>(self)->on_intr(intno); }

bool Cpu::hook_invalid(uc_struct*, void* self) { return static_cast<Cpu*>(self)->on_invalid(); }

// Records the access and returns false, which makes the engine stop with an error; finish_slice
// raises the fault from there.
bool Cpu::hook_unmapped(uc_struct*, int type, std::uint64_t addr, int, std::int64_t, void* self) {
  auto* cpu = static_cast<Cpu*>(self);
  cpu->mem_fault_ = MemFault{true, type, static_cast<std::uint32_t>(addr), cpu->pc()};
  return false;
}

std::uint64_t Cpu::mmio_read(uc_struct*, std::uint64_t offset, unsigned size, void* ctx) {
  auto* c = static_cast<PageContext*>(ctx);
  // Time first, so that a device computing its value from the clock, such as a counter, sees the
  // current block's start.
  c->cpu->sync_time();
  return c->cpu->router_.read(c->page + static_cast<std::uint32_t>(offset), size);
}

void Cpu::mmio_write(uc_struct*, std::uint64_t offset, unsigned size, std::uint64_t value, void* ctx) {
  auto* c = static_cast<PageContext*>(ctx);
  c->cpu->sync_time();
  c->cpu->router_.write(c->page + static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(value), size);
}

// Returning true tells the engine the instruction was handled; false ends the slice as an
// undefined instruction.
bool Cpu::on_invalid() {
  // WFE and YIELD come here with the PC past them, which can never be the start of the
  // current block (they end a block); an undefined instruction has the PC on itself.
  const std::uint32_t at = pc();
  if (at != block_addr_) {
    const std::uint8_t* p2 = host_ptr(at - 2, 2);
    const std::uint8_t* p4 = host_ptr(at - 4, 4);
    const bool hint16 = p2 && (halfword(p2) == kWfe16 || halfword(p2) == kYield16);
    const bool hint32 = p4 && halfword(p4) == kHint32First &&
                        (halfword(p4 + 2) == kWfe32Second || halfword(p4 + 2) == kYield32Second);
    if (hint16 || hint32) {
      // The flag also keeps finish_slice from looking for a WFI when this slice ends.
      hint_stop_ = true;  // a hint: carry on after it
      return true;
    }
  }
  return false;
}

// Handles the exceptions the engine raises itself. The registers are changed here, inside the
// slice, so the handler or the returned-to code follows directly.
void Cpu::on_intr(std::uint32_t intno) {
  sync_time();
  const std::uint32_t at = pc();
  switch (intno) {
    // After a branch to an EXC_RETURN value the PC holds that value with bit 0 dropped, so it is
    // put back.
    case kIntrExceptionExit: exception_return(at | 1u); break;
    case kIntrSwi:
      // The PC is already past the two-byte SVC, so it serves as return address and the
      // instruction is at - 2. An SVC whose priority does not allow entry cannot wait and becomes
      // a HardFault.
      if (can_preempt(exc::kSVCall)) {
        enter_exception(exc::kSVCall, at);
      } else {
        raise_fault(fault_kind::kSvcEscalated, at - 2, at - 2, exc::kHardFault, 0, hfsr::kForced, at);
      }
      break;
    case kIntrBkpt: raise_fault(fault_kind::kBreakpoint, at, at, exc::kHardFault, 0, hfsr::kDebugEvt, at); break;
    case kIntrNoCp: raise_fault(fault_kind::kNoCoprocessor, at, at, exc::kUsageFault, cfsr::kNoCp, 0, at); break;
    case kIntrInvState: raise_fault(fault_kind::kInvalidState, at, at, exc::kUsageFault, cfsr::kInvState, 0, at); break;
    case kIntrPrefetchAbort:
      raise_fault(fault_kind::kUnmappedFetch, at, at, exc::kBusFault, cfsr::kIbusErr, 0, at);
      break;
    case kIntrDataAbort:
      raise_fault(fault_kind::kUnmappedRead, at, at, exc::kBusFault, cfsr::kPreciseErr, 0, at);
      break;
    default: lockup(strprintf("unexpected CPU exception %u from the emulator at pc 0x%08x", intno, at)); break;
  }
}

// ---------------------------------------------------------------------------------------
// Exceptions

int Cpu::mask_priority(bool ignore_primask) const {
  // The priority the mask registers impose. FAULTMASK gives -1, which leaves just NMI at -2;
  // PRIMASK gives 0, which also leaves HardFault. A BASEPRI of 0 means no masking, so it is
  // skipped.
  int p = kNoActivePriority;
  if (reg(UC_ARM_REG_FAULTMASK) & 1u) p = -1;
  else if (!ignore_primask && (reg(UC_ARM_REG_PRIMASK) & 1u)) p = 0;
  const int basepri = static_cast<int>(reg(UC_ARM_REG_BASEPRI) & Nvic::kPriorityMask);
  if (basepri != 0) p = std::min(p, nvic_.group_priority(basepri));
  return p;
}

int Cpu::execution_priority() const { return std::min(nvic_.active_priority(), mask_priority(false)); }

// Strictly lower: an exception of equal priority waits for the running one.
bool Cpu::can_preempt(unsigned e) const { return nvic_.group_priority(nvic_.priority(e)) < execution_priority(); }

void Cpu::refresh_mode() {
  // Unicorn caches handler/thread mode; writing the flags back makes it look at IPSR again.
  const std::uint32_t nzcv = reg(UC_ARM_REG_APSR_NZCV);
  set_reg(UC_ARM_REG_APSR_NZCV, nzcv);
}

// The table holds one word per exception: with VTOR at 0x08000000, exception 15 is read from
// 0x0800003C. An unreadable slot locks the core up.
void Cpu::set_handler_pc(unsigned e) {
  const std::uint32_t slot = scb_.vtor() + 4 * e;
  std::uint32_t vector = 0;
  if (!read_mem(slot, &vector, 4)) {
    scb_.record_fault(0, hfsr::kVectTbl);
    faults_.push_back(FaultReport{sched_.now(), pc(), slot, fault_kind::kVectorRead});
    lockup(strprintf("%s: vector of exception %u at 0x%08x is outside memory", fault_kind::kVectorRead, e, slot));
    return;
  }
  if (!(vector & 1u))
    diag_.fault("CPU", strprintf("vector of exception %u (%s) is 0x%08x, bit 0 clear: not Thumb code", e,
                                 exception_name(e), vector));
  // A vector with bit 0 clear is reported but still run as Thumb.
  set_reg(UC_ARM_REG_PC, vector | 1u);
}

void Cpu::set_it_state(std::uint8_t it) {
  set_reg(UC_ARM_REG_XPSR_NZCVQG, (reg(UC_ARM_REG_XPSR) & ~kXpsrItMask) | it_xpsr(it));
}

// Stacks the interrupted context and starts the handler of e; false means the core locked up. If
// SP is 0x20001004 with 8-byte alignment on, 0x20001004 - 0x20 = 0x20000FE4 rounds down to
// 0x20000FE0, and bit 9 of the stacked xPSR records the extra 4 bytes for exception_return.
bool Cpu::enter_exception(unsigned e, std::uint32_t return_address) {
  const std::uint32_t xpsr = reg(UC_ARM_REG_XPSR);
  const std::uint32_t control = reg(UC_ARM_REG_CONTROL);
  std::uint32_t msp = reg(UC_ARM_REG_MSP);
  std::uint32_t psp = reg(UC_ARM_REG_PSP);
  // Handlers run on MSP whatever SPSEL says, so PSP is considered in thread mode only.
  const bool from_handler = (xpsr & kXpsrIpsrMask) != 0;
  const bool on_psp = !from_handler && (control & kControlSpsel);
  const bool fp = (control & kControlFpca) && fpu_.automatic_save();
  const std::uint32_t sp = on_psp ? psp : msp;
  const std::uint32_t frame_bytes = fp ? kExtendedFrameBytes : kBasicFrameBytes;
  const bool align8 = scb_.stack_align_8();
  const bool realigned = align8 && (sp & 4u);
  const std::uint32_t frame = (sp - frame_bytes) & (align8 ? ~7u : ~3u);

  std::uint32_t w[26] = {};
  for (int i = 0; i < 4; ++i) w[i] = reg(UC_ARM_REG_R0 + i);
  w[4] = reg(UC_ARM_REG_R12);
  w[5] = reg(UC_ARM_REG_LR);
  w[6] = return_address & ~1u;
  // ITSTATE of the interrupted instruction is stacked with the rest of xPSR.
  w[7] = (xpsr & ~kXpsrStackAligned) | (realigned ? kXpsrStackAligned : 0);
  if (fp) {
    for (int i = 0; i < 16; ++i) w[8 + i] = reg(UC_ARM_REG_S0 + i);
    w[24] = reg(UC_ARM_REG_FPSCR);
  }
  // No register has been changed yet at this point, so a failed stacking leaves the interrupted
  // state readable.
  if (!write_mem(frame, w, frame_bytes)) {
    scb_.record_fault(cfsr::kStkErr, hfsr::kForced);
    faults_.push_back(FaultReport{sched_.now(), pc(), frame, fault_kind::kStacking});
    lockup(strprintf("%s: entering %s (%u), the frame at 0x%08x (SP 0x%08x) is outside RAM", fault_kind::kStacking,
                     exception_name(e), e, frame, sp));
    return false;
  }
  (on_psp ? psp : msp) = frame;

  // CONTROL first (in thread mode this switches the stack bank), then the stack pointers,
  // then IPSR, which enters handler mode.
  set_reg(UC_ARM_REG_CONTROL, control & ~(kControlFpca | kControlSpsel));
  set_reg(UC_ARM_REG_MSP, msp);
  set_reg(UC_ARM_REG_PSP, psp);
  // The handler starts outside any IT block: this write clears ITSTATE too.
  set_reg(UC_ARM_REG_XPSR_NZCVQG, (xpsr & kXpsrApsrMask) | kXpsrThumb | e);
  // Gives 0xFFFFFFF1 from a handler, 0xFFFFFFF9 from thread mode on MSP and 0xFFFFFFFD on PSP.
  // With an extended frame bit 4 is clear: E1, E9 and ED.
  std::uint32_t exc_return = fp ? 0xFFFF'FFE1 : 0xFFFF'FFF1;
  if (!from_handler) exc_return |= kExcReturnThread | (on_psp ? kExcReturnPsp : 0);
  set_reg(UC_ARM_REG_LR, exc_return);
  if (fp) {
    // The handler begins with default FP settings, and FPCAR points at the stacked S0, 0x20 bytes
    // into the frame.
    set_reg(UC_ARM_REG_FPSCR, fpu_.fpdscr());
    fpu_.set_fpcar(frame + kBasicFrameBytes);
  }
  nvic_.activate(e);
  refresh_mode();
  set_handler_pc(e);
  ++stats_.exceptions;
  // The stop address belonged to the interrupted code; on_block finds the FP instruction again
  // when that code resumes.
  fp_stop_ = 0;
  sleeping_ = false;
  if (on_entry_) on_entry_(e);
  // set_handler_pc may have locked up on an unreadable vector.
  return !halted_;
}

// Goes from one handler straight into the next without unstacking. The caller must have
// deactivated the finished exception, or its priority would still hold the next one back.
bool Cpu::tail_chain(std::uint32_t exc_return) {
  const unsigned next = nvic_.best_pending();
  if (next == 0 || !can_preempt(next)) return false;
  // The frame stays where it is; the next handler returns through the same EXC_RETURN.
  set_reg(UC_ARM_REG_CONTROL, reg(UC_ARM_REG_CONTROL) & ~kControlFpca);
  set_reg(UC_ARM_REG_XPSR_NZCVQG, (reg(UC_ARM_REG_XPSR) & kXpsrApsrMask) | kXpsrThumb | next);
  set_reg(UC_ARM_REG_LR, exc_return);
  nvic_.activate(next);
  refresh_mode();
  set_handler_pc(next);
  ++stats_.exceptions;
  ++stats_.tail_chains;
  if (on_entry_) on_entry_(next);
  return true;
}

// Ends the current exception: checks EXC_RETURN, deactivates, then tail-chains or unstacks. An
// invalid value raises a UsageFault with the exception still active.
void Cpu::exception_return(std::uint32_t exc_return) {
  const unsigned current = ipsr();
  const unsigned low = exc_return & 0xFu;
  const bool to_thread = exc_return & kExcReturnThread;
  bool valid = (exc_return & 0xFFFF'FFE0u) == 0xFFFF'FFE0u && (low == 0x1 || low == 0x9 || low == 0xD) &&
               current != 0 && nvic_.active(current);
  const unsigned active = nvic_.active_count();
  // Thread mode is normally reached from the last active exception; leaving others active needs
  // the SCB's permission. A return to a handler needs a second active exception to return to.
  if (valid && to_thread && active > 1 && !scb_.nonbase_thread_enable()) valid = false;
  if (valid && !to_thread && active <= 1) valid = false;
  if (!valid) {
    const std::uint8_t* code = host_ptr(block_addr_, block_size_);
    // The branch that loaded EXC_RETURN ended the block, so the fault is reported at the block's
    // last instruction.
    const std::uint32_t at = code ? thumb::last_instruction(code, block_addr_, block_size_) : block_addr_;
    raise_fault(fault_kind::kBadExcReturn, at, exc_return, exc::kUsageFault, cfsr::kInvPc, 0, exc_return & ~1u);
    return;
  }
  nvic_.deactivate(current);
  if (current != exc::kNmi) set_reg(UC_ARM_REG_FAULTMASK, 0);
  // Called before tail_chain, so observers see this return ahead of the next entry.
  if (on_return_) on_return_(current);
  if (tail_chain(exc_return)) return;

  const bool use_psp = to_thread && (exc_return & kExcReturnPsp);
  const bool fp = !(exc_return & kExcReturnBasicFrame);
  std::uint32_t sp = use_psp ? reg(UC_ARM_REG_PSP) : reg(UC_ARM_REG_MSP);
  const std::uint32_t frame_bytes = fp ? kExtendedFrameBytes : kBasicFrameBytes;
  std::uint32_t w[26] = {};
  // The whole frame is read before any register is restored, so an unreadable one leaves the
  // registers as the handler had them.
  if (!read_mem(sp, w, frame_bytes)) {
    scb_.record_fault(cfsr::kUnstkErr, hfsr::kForced);
    faults_.push_back(FaultReport{sched_.now(), pc(), sp, fault_kind::kUnstacking});
    lockup(strprintf("%s: returning from exception %u, the frame at 0x%08x is outside RAM", fault_kind::kUnstacking,
                     current, sp));
    return;
  }
  const std::uint32_t xpsr = w[7];
  // Undoes the realignment of enter_exception: 0x20000FE0 + 0x20 = 0x20001000, and bit 9 puts back
  // the 4, giving 0x20001004.
  sp = (sp + frame_bytes) | ((scb_.stack_align_8() && (xpsr & kXpsrStackAligned)) ? 4u : 0u);
  for (int i = 0; i < 4; ++i) set_reg(UC_ARM_REG_R0 + i, w[i]);
  set_reg(UC_ARM_REG_R12, w[4]);
  set_reg(UC_ARM_REG_LR, w[5]);
  if (fp) {
    for (int i = 0; i < 16; ++i) set_reg(UC_ARM_REG_S0 + i, w[8 + i]);
    set_reg(UC_ARM_REG_FPSCR, w[24]);
  }
  const unsigned stacked_ipsr = xpsr & kXpsrIpsrMask;
  // Reported only; the return goes on with the stacked values.
  if ((stacked_ipsr == 0) != to_thread)
    diag_.guest_error("CPU", strprintf("exception return with EXC_RETURN 0x%08x but stacked IPSR %u: the frame was "
                                "overwritten?",
                                exc_return, stacked_ipsr));
  // xPSR (restores IPSR and so the mode, and ITSTATE when the frame returns into an IT
  // block), then CONTROL, then the stack pointers.
  std::uint32_t restored = xpsr & ~kXpsrStackAligned;
  if (!thumb::in_it_block(xpsr_it(xpsr))) restored &= ~kXpsrItMask;
  set_reg(UC_ARM_REG_XPSR_NZCVQG, restored);
  it_open_ = true;
  // FPCA follows the frame type, so the next entry saves FP registers again exactly when this
  // frame held them.
  const std::uint32_t control = reg(UC_ARM_REG_CONTROL) & ~(kControlFpca | kControlSpsel);
  set_reg(UC_ARM_REG_CONTROL, control | (fp ? kControlFpca : 0) | (use_psp ? kControlSpsel : 0));
  set_reg(use_psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP, sp);
  refresh_mode();
  set_reg(UC_ARM_REG_PC, w[6] | 1u);
  if (to_thread && scb_.sleep_on_exit()) {
    // The engine is still inside the slice; finish_slice sees the flag after the stop and puts the
    // core to sleep.
    sleep_after_return_ = true;
    request_stop();
  }
}

// Records a fault and enters its handler. at is the instruction blamed, address the location it
// touched, and return_address what gets stacked; for an escalated SVC the first and last differ by
// 2.
void Cpu::raise_fault(const char* kind, std::uint32_t at, std::uint32_t address, unsigned target,
                      std::uint32_t cfsr_bits, std::uint32_t hfsr_bits, std::uint32_t return_address) {
  sync_time();
  faults_.push_back(FaultReport{sched_.now(), at, address, kind});
  const unsigned current = ipsr();
  // HardFault and NMI have no handler above them to take a further fault, so the core locks up.
  if (current == exc::kHardFault || current == exc::kNmi) {
    lockup(strprintf("%s at pc 0x%08x (address 0x%08x) inside the %s handler", kind, at, address,
                     exception_name(current)));
    return;
  }
  unsigned taken = target;
  // A fault cannot stay pending while its instruction is stuck, so a disabled or masked target
  // escalates to HardFault, with FORCED telling the handler why.
  if (target != exc::kHardFault && !(nvic_.exception_enabled(target) && can_preempt(target))) {
    taken = exc::kHardFault;
    hfsr_bits |= hfsr::kForced;
  }
  scb_.record_fault(cfsr_bits, hfsr_bits);
  // The address registers are written just when the matching valid bit is being set, so they keep
  // their older value otherwise.
  if (cfsr_bits & cfsr::kBfarValid) scb_.set_bfar(address);
  if (cfsr_bits & cfsr::kMmarValid) scb_.set_mmfar(address);
  diag_.fault("CPU", strprintf("%s at pc 0x%08x, address 0x%08x: entering %s", kind, at, address,
                               exception_name(taken)));
  enter_exception(taken, return_address);
}

// Halts the core until reset() clears halted_. It can be called inside a hook or between slices;
// only within a slice does the engine need stopping, and run_until then returns Halted.
void Cpu::lockup(const std::string& why) {
  faults_.push_back(FaultReport{sched_.now(), pc(), 0, fault_kind::kLockup});
  diag_.fault("CPU", "lockup: " + why + "; the core is halted");
  halted_ = true;
  if (running_) {
    stop_requested_ = true;
    uc_emu_stop(uc_);
  }
}

}  // namespace sim
