// How Unicorn 2.0.1 treats a guest store to RAM, read off its machine code: when it fills a TLB
// entry for a writable page, it always sets TLB_NOTDIRTY (its dirty-memory tracking is compiled
// out, so every page counts as clean), and a store through such an entry leaves the translated
// code for a helper that calls the write hooks, looks the memory region up and looks for code
// on the page to throw away. The entry never loses that mark. QEMU, whose code that is, clears
// it once a page holds no code, and sets it again (tlb_protect_code) when code is translated
// from the page.
//
// Here the executable exports two of the engine's names, so its calls through its PLT come here
// first: tlb_set_page_with_attrs_arm (every TLB fill) and tlb_protect_code_arm (a page gets its
// first translated block). After a fill of a RAM page that never held code, the engine's own
// tlb_set_dirty_arm drops the mark from that entry; when a page gets code, the engine's own
// tlb_reset_dirty_arm puts the mark back on every entry of that page, whichever alias maps it,
// and the page keeps it. A store to a page with code therefore still goes through the engine's
// check, as before (EngineStores.CodeAStoreOverwritesRunsAsStored). The engine calls
// tlb_protect_code_arm while it links the block, before the block runs.
//
// Only on the release checked; on any other the two calls pass straight on.
#include "unicorn_stores.h"

#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace sim::cpu_detail {

// QEMU's MemTxAttrs: 32 bits of bit-fields, passed in one register.
struct TxAttrs {
  std::uint32_t bits;
};

namespace {

using SetPageFn = void (*)(void* cpu, std::uint32_t vaddr, std::uint64_t paddr, TxAttrs attrs, int prot, int mmu_idx,
                           std::uint32_t size);
using ProtectCodeFn = void (*)(uc_struct* uc, std::uint64_t ram_addr);
using SetDirtyFn = void (*)(void* cpu, std::uint32_t vaddr);
using ResetDirtyFn = void (*)(void* cpu, std::uintptr_t host_start, std::uintptr_t length);
using MapRamFn = void* (*)(uc_struct* uc, void* block, std::uint64_t ram_addr);

constexpr unsigned kCheckedRelease = 0x0200'01FF;  // 2.0.1
constexpr int kPageWrite = 2;                      // QEMU's PAGE_WRITE

template <class Fn>
Fn engine_function(const char* name) {
  auto* f = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
  if (f == nullptr) {
    std::fprintf(stderr, "boardsim: this Unicorn calls %s but does not define it\n", name);
    std::abort();
  }
  return f;
}

struct Engine {
  bool checked = false;
  SetPageFn set_page = nullptr;
  ProtectCodeFn protect_code = nullptr;
  SetDirtyFn set_dirty = nullptr;
  ResetDirtyFn reset_dirty = nullptr;
  MapRamFn map_ram = nullptr;
};

const Engine& engine() {
  static const Engine e = [] {
    Engine x;
    x.set_page = engine_function<SetPageFn>("tlb_set_page_with_attrs_arm");
    x.protect_code = engine_function<ProtectCodeFn>("tlb_protect_code_arm");
    x.checked = uc_version(nullptr, nullptr) == kCheckedRelease;
    if (x.checked) {
      x.set_dirty = engine_function<SetDirtyFn>("tlb_set_dirty_arm");
      x.reset_dirty = engine_function<ResetDirtyFn>("tlb_reset_dirty_arm");
      x.map_ram = engine_function<MapRamFn>("qemu_map_ram_ptr_arm");
    }
    return x;
  }();
  return e;
}

thread_local RamStores* t_running = nullptr;

std::mutex g_mutex;
std::vector<std::pair<uc_struct*, RamStores*>> g_engines;

}  // namespace

bool RamStores::available() { return engine().checked; }

RamStores::RamStores(uc_struct* uc, std::vector<Range> ram) : uc_(uc), ram_(std::move(ram)) {
  if (!available()) {
    enabled_ = false;
    return;
  }
  std::uint32_t size = 0;
  if (uc_ctl_get_page_size(uc_, &size) != UC_ERR_OK || size == 0) {
    enabled_ = false;
    return;
  }
  page_size_ = size;
  const std::lock_guard lock(g_mutex);
  g_engines.emplace_back(uc_, this);
}

RamStores::~RamStores() {
  if (t_running == this) t_running = nullptr;
  const std::lock_guard lock(g_mutex);
  std::erase_if(g_engines, [this](const auto& e) { return e.second == this; });
}

RamStores* RamStores::of(uc_struct* uc) {
  if (t_running && t_running->uc_ == uc) return t_running;
  const std::lock_guard lock(g_mutex);
  for (const auto& [u, s] : g_engines)
    if (u == uc) return s;
  return nullptr;
}

RamStores::Running::Running(RamStores& s) : outer_(t_running) { t_running = &s; }
RamStores::Running::~Running() { t_running = outer_; }

void RamStores::set_enabled(bool on) {
  if (!available() || page_size_ == 0 || on == enabled_) return;
  enabled_ = on;
  if (!on)
    for (const Range& r : ram_) protect(r.host, r.size);
}

const std::uint8_t* RamStores::host_page(std::uint64_t paddr) const {
  const std::uint64_t page = paddr & ~std::uint64_t{page_size_ - 1};
  for (const Range& r : ram_)
    if (page >= r.base && page + page_size_ <= std::uint64_t{r.base} + r.size) return r.host + (page - r.base);
  return nullptr;
}

void RamStores::protect(const std::uint8_t* host, std::uint32_t size) const {
  if (cpu_) engine().reset_dirty(cpu_, reinterpret_cast<std::uintptr_t>(host), size);
}

void RamStores::filled(void* cpu, std::uint32_t vaddr, std::uint64_t paddr, int prot) {
  cpu_ = cpu;
  if (!enabled_ || !(prot & kPageWrite)) return;
  const std::uint8_t* host = host_page(paddr);
  if (host == nullptr || std::find(code_pages_.begin(), code_pages_.end(), host) != code_pages_.end()) return;
  engine().set_dirty(cpu, vaddr);
}

void RamStores::code_on(const std::uint8_t* host) {
  const auto r =
      std::find_if(ram_.begin(), ram_.end(), [&](const Range& x) { return host >= x.host && host < x.host + x.size; });
  if (r == ram_.end()) return;  // flash: never written through the TLB
  const std::uint8_t* page = r->host + ((host - r->host) & ~std::ptrdiff_t{page_size_ - 1});
  if (std::find(code_pages_.begin(), code_pages_.end(), page) != code_pages_.end()) return;
  code_pages_.push_back(page);
  protect(page, page_size_);
}

}  // namespace sim::cpu_detail

extern "C" {

// Declared here with the engine's own names and arguments; the engine has no header for them.
void tlb_set_page_with_attrs_arm(void* cpu, std::uint32_t vaddr, std::uint64_t paddr, sim::cpu_detail::TxAttrs attrs,
                                 int prot, int mmu_idx, std::uint32_t size);
void tlb_protect_code_arm(uc_struct* uc, std::uint64_t ram_addr);

void tlb_set_page_with_attrs_arm(void* cpu, std::uint32_t vaddr, std::uint64_t paddr, sim::cpu_detail::TxAttrs attrs,
                                 int prot, int mmu_idx, std::uint32_t size) {
  using namespace sim::cpu_detail;
  const Engine& e = engine();
  e.set_page(cpu, vaddr, paddr, attrs, prot, mmu_idx, size);
  if (e.checked && t_running) t_running->filled(cpu, vaddr, paddr, prot);
}

void tlb_protect_code_arm(uc_struct* uc, std::uint64_t ram_addr) {
  using namespace sim::cpu_detail;
  const Engine& e = engine();
  e.protect_code(uc, ram_addr);
  if (!e.checked) return;
  if (RamStores* s = RamStores::of(uc)) s->code_on(static_cast<const std::uint8_t*>(e.map_ram(uc, nullptr, ram_addr)));
}

}  // extern "C"
