/*
 * Routes the core's register accesses to the device mapped at the address. map() records each
 * address range and lists it under the pages it touches, and find() uses that page index to turn
 * an address into a mapping. read() and write() then run the same steps: count, ask the access
 * hook, find the mapping, check its clock, call the device, trace. peek() and stable_until() share
 * the lookup but leave the count, the warning flags and the trace alone.
 */
#include "cortexm/mmio_router.h"

#include <algorithm>

namespace sim {

MmioRouter::MmioRouter(Diagnostics& diag, const Scheduler& clock) : diag_(diag), clock_(clock) {}

// Pages mapped earlier are replayed to the new callback, so it may be set before or after the
// map() calls.
void MmioRouter::set_page_mapper(std::function<void(std::uint32_t)> fn) {
  page_mapper_ = std::move(fn);
  if (page_mapper_)
    for (std::uint32_t page : pages()) page_mapper_(page);
}

void MmioRouter::map(std::uint32_t base, std::uint32_t size, MmioDevice& dev, std::function<bool()> clock_on) {
  if (size == 0) return;
  // Computed in 64 bits: a range ending at the top of the address space, such as 0xFFFFF000 +
  // 0x1000, gives 0x100000000 rather than 0. The end is exclusive, so adjacent ranges do not
  // overlap.
  const std::uint64_t end = std::uint64_t{base} + size;
  for (const auto& m : mappings_) {
    if (base < std::uint64_t{m.base} + m.size && m.base < end) {
      diag_.sim_error("bus", strprintf("%.*s at 0x%08x..0x%08llx overlaps %.*s at 0x%08x; not mapped",
                                       static_cast<int>(dev.name().size()), dev.name().data(), base,
                                       static_cast<unsigned long long>(end - 1), static_cast<int>(m.dev->name().size()),
                                       m.dev->name().data(), m.base));
      return;
    }
  }
  mappings_.push_back(Mapping{base, size, &dev, std::move(clock_on)});
  // Kept parallel to mappings_: clock_ok() finds the flag by the mapping's index.
  s_.warned_clock_off.push_back(0);
  const std::size_t index = mappings_.size() - 1;
  for (std::uint64_t page = base & ~std::uint64_t{kPageSize - 1}; page < end; page += kPageSize) {
    auto [it, added] = pages_.try_emplace(static_cast<std::uint32_t>(page));
    it->second.push_back(index);
    // Devices can share a page, so the callback runs only when the page is first added.
    if (added && page_mapper_) page_mapper_(static_cast<std::uint32_t>(page));
  }
}

std::vector<std::uint32_t> MmioRouter::pages() const {
  std::vector<std::uint32_t> out;
  for (const auto& [page, list] : pages_) out.push_back(page);
  std::sort(out.begin(), out.end());
  return out;
}

MmioRouter::Mapping* MmioRouter::find(std::uint32_t addr) {
  auto it = pages_.find(addr & ~(kPageSize - 1));
  if (it == pages_.end()) return nullptr;
  for (std::size_t i : it->second) {
    Mapping& m = mappings_[i];
    // Comparing the offset with the size avoids base + size, which would wrap for a range ending
    // at 4 GiB.
    if (addr >= m.base && addr - m.base < m.size) return &m;
  }
  return nullptr;
}

const MmioDevice* MmioRouter::device_at(std::uint32_t addr) const {
  auto* self = const_cast<MmioRouter*>(this);
  const Mapping* m = self->find(addr);
  return m ? m->dev : nullptr;
}

bool MmioRouter::clock_ok(const Mapping& m, std::uint32_t addr, bool write) {
  // The index comes from the mapping's address, so `m` must be the element in mappings_, never a
  // copy.
  std::uint8_t& warned = s_.warned_clock_off[static_cast<std::size_t>(&m - mappings_.data())];
  if (!m.clock_on || m.clock_on()) {
    // An access that finds the clock on re-arms the report for the next time it is off.
    warned = 0;
    return true;
  }
  if (!warned) {
    warned = 1;
    diag_.guest_error(m.dev->name(), strprintf("%s at 0x%08x while the block's clock is off (%s); further accesses "
                                               "until it is on are not reported",
                                               write ? "write" : "read", addr, write ? "ignored" : "reads 0"));
  }
  return false;
}

std::uint32_t MmioRouter::read(std::uint32_t addr, unsigned size) {
  ++s_.accesses;
  // A hook returning false holds the access back: it is counted, but neither reaches the device
  // nor is traced. held_back_ describes the latest access only.
  held_back_ = access_hook_ && !access_hook_(addr, size, false, 0);
  if (held_back_) return 0;
  Mapping* m = find(addr);
  std::uint32_t value = 0;
  if (!m) {
    diag_.unimplemented("bus", strprintf("unimplemented register access: read of %u byte%s at 0x%08x (reads 0)", size,
                                         size == 1 ? "" : "s", addr));
  } else if (clock_ok(*m, addr, false)) {
    value = m->dev->read(addr - m->base, size);
  }
  if (trace_sink_) trace_line(m, addr, 'R', size, value);
  return value;
}

void MmioRouter::write(std::uint32_t addr, std::uint32_t value, unsigned size) {
  ++s_.accesses;
  held_back_ = access_hook_ && !access_hook_(addr, size, true, value);
  if (held_back_) return;
  Mapping* m = find(addr);
  if (!m) {
    diag_.unimplemented("bus", strprintf("unimplemented register access: write of %u byte%s at 0x%08x, value 0x%08x "
                                         "(ignored)",
                                         size, size == 1 ? "" : "s", addr, value));
  } else if (clock_ok(*m, addr, true)) {
    m->dev->write(addr - m->base, value, size);
  }
  if (trace_sink_) trace_line(m, addr, 'W', size, value);
}

Picos MmioRouter::stable_until(std::uint32_t addr, unsigned size) {
  // A skipped read would be missed by a trace line or a register watchpoint.
  if (trace_sink_ || access_hook_) return 0;
  Mapping* m = find(addr);
  if (!m || (m->clock_on && !m->clock_on())) return 0;
  return m->dev->stable_until(addr - m->base, size);
}

// Nothing mapped gives nullopt, while a block with its clock off gives 0, the value read() would
// return, but without a report.
std::optional<std::uint32_t> MmioRouter::peek(std::uint32_t addr, unsigned size) {
  Mapping* m = find(addr);
  if (!m) return std::nullopt;
  if (m->clock_on && !m->clock_on()) return 0;
  return m->dev->peek(addr - m->base, size);
}

std::vector<MmioRouter::Mapped> MmioRouter::mapped() const {
  std::vector<Mapped> out;
  for (const auto& m : mappings_) out.push_back({m.base, m.size, m.dev});
  return out;
}

std::vector<std::string> MmioRouter::device_names() const {
  std::vector<std::string> out;
  for (const auto& m : mappings_) {
    std::string name(m.dev->name());
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  return out;
}

void MmioRouter::trace(std::string device_filter, std::function<void(const std::string&)> sink) {
  // "all" is stored as no filter. Unmapped accesses carry the name "(none)" and can be selected by
  // it.
  trace_filter_ = device_filter == "all" ? std::string{} : std::move(device_filter);
  trace_sink_ = std::move(sink);
}

void MmioRouter::trace_line(const Mapping* m, std::uint32_t addr, char rw, unsigned size, std::uint32_t value) {
  const std::string_view name = m ? m->dev->name() : std::string_view{"(none)"};
  if (!trace_filter_.empty() && name != trace_filter_) return;
  const std::uint32_t offset = m ? addr - m->base : 0;
  // The value is padded to two hex digits per byte, so a 2-byte access prints four.
  trace_sink_(strprintf("[%s] pc 0x%08x %-8.*s +0x%03x (0x%08x) %c%u 0x%0*x", log_time(clock_.now()).c_str(),
                        pc_ ? pc_() : 0, static_cast<int>(name.size()), name.data(), offset, addr, rw, size,
                        static_cast<int>(size * 2), value));
}

// Mappings and callbacks are not saved. The warning flags go by index, so a restored state fits
// only a router whose map() calls ran in the same order.
void MmioRouter::snapshot(StateIo& io) { SIM_STATE_FIELDS(io, s_, accesses, warned_clock_off); }

}  // namespace sim
