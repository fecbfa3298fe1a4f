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

// Where a line goes that is not there: the first empty slot, else the least recently used (as
// the owner's index orders them).
template <std::size_t N>
std::size_t victim(const CycleState::Cache<N>& c) {
  std::size_t s = 0;
  std::uint32_t least = ~0u;
  for (std::size_t i = 0; i < N; ++i) {
    const std::uint32_t key = c.lines[i].valid != 0 ? c.lines[i].stamp : 0;
    if (key < least) {
      least = key;
      s = i;
    }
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

template <std::size_t N>
void FlashFetch::renumber(CycleState::Cache<N>& c) {
  const auto order = by_use(c);
  std::uint32_t n = 0;
  for (std::size_t i : order)
    if (c.lines[i].valid != 0) c.lines[i].stamp = ++n;
  c.clock = n;
}

void FlashFetch::rebuild() {
  iindex_.rebuild(s_.icache);
  dindex_.rebuild(s_.dcache);
}

void FlashFetch::flush(bool instruction, bool data) {
  if (instruction) {
    s_.icache = {};
    iindex_.rebuild(s_.icache);
  }
  if (data) {
    s_.dcache = {};
    dindex_.rebuild(s_.dcache);
  }
  s_.current = kNoWord;
}

template <std::size_t N>
void FlashFetch::Index<N>::rebuild(const CycleState::Cache<N>& c) {
  std::fill(slot.begin(), slot.end(), 0);
  for (std::size_t i = 0; i < N; ++i)
    if (c.lines[i].valid != 0 && c.lines[i].tag < slot.size()) slot[c.lines[i].tag] = static_cast<std::uint8_t>(i + 1);
  const auto order = by_use(c);
  lru = static_cast<std::uint8_t>(order[0]);
  mru = static_cast<std::uint8_t>(order[N - 1]);
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) prev[order[i]] = static_cast<std::uint8_t>(order[i - 1]);
    if (i + 1 < N) next[order[i]] = static_cast<std::uint8_t>(order[i + 1]);
  }
}

template <std::size_t N>
void FlashFetch::Index<N>::used(const CycleState::Cache<N>& before, const CycleState::Cache<N>& after) {
  std::array<std::uint8_t, N> moved;
  std::size_t n = 0;
  std::uint8_t s = lru;
  for (std::size_t k = 0; k < N; ++k, s = next[s])
    if (after.lines[s].stamp != before.lines[s].stamp) moved[n++] = s;
  // By their new stamps (a few lines, mostly in order already).
  for (std::size_t i = 1; i < n; ++i)
    for (std::size_t j = i; j > 0 && after.lines[moved[j]].stamp < after.lines[moved[j - 1]].stamp; --j)
      std::swap(moved[j], moved[j - 1]);
  for (std::size_t i = 0; i < n; ++i)
    if (moved[i] != mru) to_mru(moved[i]);
}

// The word copied into its line, which takes an empty slot or the least recently used one
// when it is not there yet.
template <std::size_t N>
void FlashFetch::fill(CycleState::Cache<N>& c, Index<N>& index, std::uint32_t word) {
  const std::uint32_t line = word >> 2;
  if (line >= kLines) return;
  std::uint8_t s = 0;
  if (index.slot[line] != 0) {
    s = static_cast<std::uint8_t>(index.slot[line] - 1);
  } else {
    s = index.lru;  // an empty slot, or the least recently used line
    CycleState::Line& l = c.lines[s];
    if (l.valid != 0 && l.tag < kLines) index.slot[l.tag] = 0;
    l.tag = line;
    l.valid = 0;
    index.slot[line] = static_cast<std::uint8_t>(s + 1);
  }
  CycleState::Line& l = c.lines[s];
  l.valid = static_cast<std::uint8_t>(l.valid | (1u << (word & 3u)));
  l.stamp = next_stamp(c);
  if (s != index.mru) index.to_mru(s);
}

bool FlashFetch::alike(const State& a, const State& b) {
  return a.current == b.current && same_use(a.icache, b.icache) && same_use(a.dcache, b.dcache);
}

void FlashFetch::adopt(const Probe& p) {
  if (p.misses == 0) {
    // The same lines in the same slots: those the probe used became the most recent.
    iindex_.used(s_.icache, p.s.icache);
    dindex_.used(s_.dcache, p.s.dcache);
    s_ = p.s;
    return;
  }
  s_ = p.s;
  rebuild();
}

// A probe's step on its copy: the owner's index finds the line while no miss has moved one.
template <std::size_t N>
unsigned FlashFetch::Probe::step(CycleState::Cache<N>& c, const Slots* index, std::uint32_t word) {
  const std::uint32_t line = word >> 2;
  const int slot = misses == 0 && index && line < kLines ? static_cast<int>((*index)[line]) - 1 : scan(c, word);
  if (slot >= 0 && ((c.lines[static_cast<std::size_t>(slot)].valid >> (word & 3u)) & 1u)) {
    CycleState::Line& l = c.lines[static_cast<std::size_t>(slot)];
    if (l.stamp != c.clock) l.stamp = next_stamp(c);  // as the owner's touch
    return 0;
  }
  ++misses;
  const std::size_t s = slot >= 0 ? static_cast<std::size_t>(slot) : victim(c);
  CycleState::Line& l = c.lines[s];
  if (slot < 0) {
    l.tag = line;
    l.valid = 0;
  }
  l.valid = static_cast<std::uint8_t>(l.valid | (1u << (word & 3u)));
  l.stamp = next_stamp(c);
  return config.latency;
}

unsigned FlashFetch::Probe::fetch_other(std::uint32_t word) {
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

template struct FlashFetch::Index<CycleState::kILines>;
template struct FlashFetch::Index<CycleState::kDLines>;
// The two caches the inline steps of the header use.
template void FlashFetch::renumber(CycleState::Cache<CycleState::kILines>&);
template void FlashFetch::renumber(CycleState::Cache<CycleState::kDLines>&);
template void FlashFetch::fill(CycleState::Cache<CycleState::kILines>&, Index<CycleState::kILines>&, std::uint32_t);
template void FlashFetch::fill(CycleState::Cache<CycleState::kDLines>&, Index<CycleState::kDLines>&, std::uint32_t);

}  // namespace sim
