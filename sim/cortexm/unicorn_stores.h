// Guest stores to RAM at the engine's full speed where that is exact. Unicorn 2.0.1 keeps no
// record of which RAM holds translated code, so it sends every store to writable memory down its
// slow path (a call, a lookup of the memory region, the check for code on the page); QEMU itself
// does that only for pages that hold code. This restores that rule for one engine: a TLB entry
// of a RAM page that holds no translated code loses the mark that forces the slow path, and the
// moment code is translated from a page, every entry of that page gets it back (sticky). See
// unicorn_stores.cpp. Private to sim/cortexm.
#pragma once
#include <cstdint>
#include <vector>

struct uc_struct;

namespace sim::cpu_detail {

struct TxAttrs;

class RamStores {
 public:
  struct Range {
    std::uint32_t base;  // guest address
    std::uint32_t size;
    std::uint8_t* host;  // aliases of one buffer share it
  };
  RamStores(uc_struct* uc, std::vector<Range> ram);
  ~RamStores();
  RamStores(const RamStores&) = delete;
  RamStores& operator=(const RamStores&) = delete;

  // While a memory hook is set (a debugger's watchpoint) every store takes the engine's own path,
  // which is where those hooks are called.
  void set_enabled(bool on);
  // True where the engine is the release this was checked against (2.0.1).
  static bool available();

  // Makes this engine the one running on this thread (the engine's TLB fills come on the thread
  // that runs it); nests.
  class Running {
   public:
    explicit Running(RamStores& s);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    RamStores* outer_;
  };

  // Called from the engine's exported functions (unicorn_stores.cpp).
  void filled(void* cpu, std::uint32_t vaddr, std::uint64_t paddr, int prot);
  void code_on(const std::uint8_t* host);
  static RamStores* of(uc_struct* uc);

 private:
  const std::uint8_t* host_page(std::uint64_t paddr) const;
  void protect(const std::uint8_t* host, std::uint32_t size) const;

  uc_struct* uc_;
  std::vector<Range> ram_;
  std::uint32_t page_size_ = 0;
  void* cpu_ = nullptr;  // the engine's CPUState, from its first TLB fill
  bool enabled_ = true;
  std::vector<const std::uint8_t*> code_pages_;  // host addresses of RAM pages that held code
};

}  // namespace sim::cpu_detail
