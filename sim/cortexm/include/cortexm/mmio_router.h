// The CPU's peripheral bus: register blocks mapped by address, dispatched from whole 4 KB
// pages (the granularity at which Unicorn maps MMIO; GPIOA and GPIOB share one page, for
// instance). An access inside a used page that hits no block is reported, reads 0.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel/diagnostics.h"
#include "kernel/mmio.h"
#include "kernel/state_io.h"

namespace sim {

class MmioRouter final : public MmioBus {
 public:
  static constexpr std::uint32_t kPageSize = 0x1000;

  // What changes as the core runs: the count of accesses, and which blocks have had their one
  // report of an access while their clock was off (by mapping, in mapping order).
  struct ModelState {
    std::uint64_t accesses = 0;
    std::vector<std::uint8_t> warned_clock_off;  // 0 or 1
  };

  MmioRouter(Diagnostics& diag, const Scheduler& clock);

  void map(std::uint32_t base, std::uint32_t size, MmioDevice& dev, std::function<bool()> clock_on = {}) override;

  // Called once for every page that gets its first block, so the CPU can map it (one slot: the
  // one core that maps the pages).
  void set_page_mapper(std::function<void(std::uint32_t page)> fn);
  // Source of the PC shown in trace lines (one slot: the one core).
  void set_pc_source(std::function<std::uint32_t()> pc) { pc_ = std::move(pc); }

  std::uint32_t read(std::uint32_t addr, unsigned size);
  void write(std::uint32_t addr, std::uint32_t value, unsigned size);
  // Reads and writes so far (peeks not counted).
  std::uint64_t accesses() const { return s_.accesses; }
  const ModelState& model_state() const { return s_; }
  void snapshot(StateIo& io);
  // As MmioDevice::stable_until, for the register at `addr`; 0 while accesses are traced or
  // watched or reported (no block there, its clock off).
  Picos stable_until(std::uint32_t addr, unsigned size);
  // The debugger's read: the block's peek, no trace line, no report; a block whose clock is
  // off reads 0 as on the chip. nullopt where no block is or the block cannot be peeked.
  std::optional<std::uint32_t> peek(std::uint32_t addr, unsigned size);
  // Called before every access the core makes (debugger watchpoints on registers), with a
  // write's value; false holds the access back (no block sees it, a read gives 0). None when
  // empty. One slot: the one debugger of the core.
  using AccessHook = std::function<bool(std::uint32_t addr, unsigned size, bool write, std::uint32_t value)>;
  void set_access_hook(AccessHook fn) { access_hook_ = std::move(fn); }
  // The hook held the last read or write back: it did not reach the bus (nor take its time).
  bool held_back() const { return held_back_; }

  // One line per access of the named block ("" or "all": every block), or none when `sink`
  // is empty.
  void trace(std::string device_filter, std::function<void(const std::string&)> sink);

  // The block at `addr`, if any (for tests and the board).
  const MmioDevice* device_at(std::uint32_t addr) const;
  // Every block as mapped, in mapping order (the description of the registers, SVD).
  struct Mapped {
    std::uint32_t base, size;
    const MmioDevice* device;
  };
  std::vector<Mapped> mapped() const;
  std::vector<std::uint32_t> pages() const;
  // Names of the mapped blocks, each once, in mapping order (what trace() accepts).
  std::vector<std::string> device_names() const;

 private:
  struct Mapping {
    std::uint32_t base;
    std::uint32_t size;
    MmioDevice* dev;
    std::function<bool()> clock_on;
  };
  Mapping* find(std::uint32_t addr);
  void trace_line(const Mapping* m, std::uint32_t addr, char rw, unsigned size, std::uint32_t value);
  bool clock_ok(const Mapping& m, std::uint32_t addr, bool write);

  Diagnostics& diag_;
  const Scheduler& clock_;
  std::vector<Mapping> mappings_;  // never shrinks; pages refer to it by index
  std::unordered_map<std::uint32_t, std::vector<std::size_t>> pages_;
  std::function<void(std::uint32_t)> page_mapper_;
  std::function<std::uint32_t()> pc_;
  std::string trace_filter_;
  std::function<void(const std::string&)> trace_sink_;
  AccessHook access_hook_;
  bool held_back_ = false;  // of the last access (derived: nothing of it outlives the access)
  ModelState s_;
};

}  // namespace sim
