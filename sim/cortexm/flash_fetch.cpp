#include "flash_fetch.h"

#include <algorithm>

namespace sim {
namespace {

// The lines of a cache in the order they were used, least recent first (empty ones first).
template <std::size_t N>
std::array<std::size_t, N> by_use(const CycleState::Cache<N>& c) {
  std::array<std::size_t, N> order;
  for (std::size_t i = 0; i < N; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto key = [&](std::size_t i) { return c.lines[i].valid == 0 ? 0u : c.lines[i].stamp; };
    return key(a) != key(b) ? key(a) < key(b) : a < b;
  });
  return order;
}

template <std::size_t N>
bool same_use(const CycleState::Cache<N>& a, const CycleState::Cache<N>& b) {
  const auto oa = by_use(a), ob = by_use(b);
  for (std::size_t i = 0; i < N; ++i) {
    const CycleState::Line &x = a.lines[oa[i]], &y = b.lines[ob[i]];
    if (x.valid != y.valid || (x.valid != 0 && x.tag != y.tag)) return false;
  }
  return true;
}

// Where a line goes that is not there: the first empty slot, else the least recently used.
template <std::size_t N>
std::size_t victim(const CycleState::Cache<N>& c) {
  std::size_t s = 0;
  for (std::size_t i = 0; i < N; ++i) {
    if (c.lines[i].valid == 0) return i;
    if (c.lines[i].stamp < c.lines[s].stamp) s = i;
  }
  return s;
}

template <std::size_t N>
int scan(const CycleState::Cache<N>& c, std::uint32_t word) {
  for (std::size_t i = 0; i < N; ++i)
    if (c.lines[i].valid != 0 && c.lines[i].tag == word >> 2) return static_cast<int>(i);
  return -1;
}

}  // namespace

FlashFetch::FlashFetch(State& s) : s_(s) { rebuild(); }

// The next stamp; near the end of its range the stamps are numbered again in the same order.
template <std::size_t N>
std::uint32_t FlashFetch::next_stamp(CycleState::Cache<N>& c) {
  if (c.clock >= 0x8000'0000u) {
    const auto order = by_use(c);
    std::uint32_t n = 0;
    for (std::size_t i : order)
      if (c.lines[i].valid != 0) c.lines[i].stamp = ++n;
    c.clock = n;
  }
  return ++c.clock;
}

template <std::size_t N>
void FlashFetch::rebuild(const CycleState::Cache<N>& c, Slots& slot) {
  std::fill(slot.begin(), slot.end(), 0);
  for (std::size_t i = 0; i < N; ++i)
    if (c.lines[i].valid != 0 && c.lines[i].tag < slot.size()) slot[c.lines[i].tag] = static_cast<std::uint8_t>(i + 1);
}

void FlashFetch::rebuild() {
  rebuild(s_.icache, islot_);
  rebuild(s_.dcache, dslot_);
}

void FlashFetch::flush(bool instruction, bool data) {
  if (instruction) {
    s_.icache = {};
    rebuild(s_.icache, islot_);
  }
  if (data) {
    s_.dcache = {};
    rebuild(s_.dcache, dslot_);
  }
  s_.current = kNoWord;
}

// The word copied into its line, which takes an empty slot or the least recently used one
// when it is not there yet.
template <std::size_t N>
void FlashFetch::fill(CycleState::Cache<N>& c, Slots& slot, std::uint32_t word) {
  const std::uint32_t line = word >> 2;
  if (line >= slot.size()) return;
  std::size_t s = 0;
  if (slot[line] != 0) {
    s = slot[line] - 1u;
  } else {
    s = victim(c);
    CycleState::Line& l = c.lines[s];
    if (l.valid != 0 && l.tag < slot.size()) slot[l.tag] = 0;
    l.tag = line;
    l.valid = 0;
    slot[line] = static_cast<std::uint8_t>(s + 1);
  }
  CycleState::Line& l = c.lines[s];
  l.valid = static_cast<std::uint8_t>(l.valid | (1u << (word & 3u)));
  l.stamp = next_stamp(c);
}

bool FlashFetch::alike(const State& a, const State& b) {
  return a.current == b.current && same_use(a.icache, b.icache) && same_use(a.dcache, b.dcache);
}

void FlashFetch::adopt(const Probe& p) {
  s_ = p.s;
  if (p.misses != 0) rebuild();  // else the same lines in the same slots
}

namespace {

// A probe's step on its copy: the owner's index finds the line while no miss has moved one.
template <std::size_t N>
bool probe_hit(CycleState::Cache<N>& c, const FlashFetch::Slots* index, unsigned misses, std::uint32_t word,
               int& slot) {
  const std::uint32_t line = word >> 2;
  slot = misses == 0 && index && line < index->size() ? static_cast<int>((*index)[line]) - 1 : scan(c, word);
  return slot >= 0 && ((c.lines[static_cast<std::size_t>(slot)].valid >> (word & 3u)) & 1u);
}

}  // namespace

template <std::size_t N>
unsigned FlashFetch::Probe::step(CycleState::Cache<N>& c, const Slots* index, std::uint32_t word) {
  int slot = -1;
  if (probe_hit(c, index, misses, word, slot)) {
    CycleState::Line& l = c.lines[static_cast<std::size_t>(slot)];
    if (l.stamp != c.clock) l.stamp = next_stamp(c);
    return 0;
  }
  ++misses;
  const std::size_t s = slot >= 0 ? static_cast<std::size_t>(slot) : victim(c);
  CycleState::Line& l = c.lines[s];
  if (slot < 0) {
    l.tag = word >> 2;
    l.valid = 0;
  }
  l.valid = static_cast<std::uint8_t>(l.valid | (1u << (word & 3u)));
  l.stamp = next_stamp(c);
  return config.latency;
}

unsigned FlashFetch::Probe::fetch(std::uint32_t word) {
  if (word == s.current) return 0;
  const bool sequential = word == s.current + 1;
  s.current = word;
  if (config.prefetch && sequential) return 0;
  if (config.icache) return step(s.icache, islot, word);
  return config.latency;
}

unsigned FlashFetch::Probe::data(std::uint32_t word) {
  if (config.dcache) return step(s.dcache, dslot, word);
  return config.latency;
}

// The two caches the inline steps of the header use.
template std::uint32_t FlashFetch::next_stamp(CycleState::Cache<CycleState::kILines>&);
template std::uint32_t FlashFetch::next_stamp(CycleState::Cache<CycleState::kDLines>&);
template void FlashFetch::fill(CycleState::Cache<CycleState::kILines>&, Slots&, std::uint32_t);
template void FlashFetch::fill(CycleState::Cache<CycleState::kDLines>&, Slots&, std::uint32_t);

}  // namespace sim
