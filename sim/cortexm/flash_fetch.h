// Wait states of the code memory as the core sees them: the STM32L4's flash with its
// accelerator (reference manual RM0394, 3.3.3 to 3.3.5, as far as it describes it). The flash
// is read 64 bits at a time, LATENCY wait states each; the core works from its current 64-bit
// line. With the prefetch buffer on, the next line in sequence is read while the current one
// runs and costs nothing. The instruction cache keeps 32 lines of 4 x 64 bits (the data cache
// 8), least recently used out first; a 64-bit word is copied into its line when it was read
// from the flash on a miss (a prefetched word is not). What the manual leaves open and is
// chosen here: the caches are fully associative; a miss costs LATENCY cycles whatever the core
// does meanwhile; the data side sees only loads from [PC, #imm], whose address a block shows
// (other loads from flash are taken to hit).
//
// The core asks for the words of each block it runs (fetch) and of its literal loads (data).
// Its state is CycleState::Fetch, in the core's ModelState; the index of the caches is derived.
// Private to sim/cortexm.
#pragma once
#include <array>
#include <cstdint>

#include "cortexm/cycle_state.h"

namespace sim {

class FlashFetch {
 public:
  struct Config {
    unsigned latency = 0;  // wait states of one 64-bit read
    bool prefetch = false, icache = false, dcache = false;
    bool operator==(const Config&) const = default;
  };
  using State = CycleState::Fetch;
  static constexpr std::uint32_t kNoWord = CycleState::kNoWord;
  static constexpr std::uint32_t kLines = 256 * 1024 / 32;  // 32-byte lines of the flash
  // Slot of each flash line in a cache, +1 (0: absent): the cache's index, derived.
  using Slots = std::array<std::uint8_t, kLines>;

  explicit FlashFetch(State& s);
  void set_config(const Config& c) { config_ = c; }
  const Config& config() const { return config_; }
  // Caches emptied (ICRST, DCRST, a reset), and the current line forgotten.
  void flush(bool instruction, bool data);
  // The state was set from outside (a restore): the index is built again.
  void rebuild();

  // The core goes on to the 64-bit word `word` of its code (flash offset / 8): the wait states.
  unsigned fetch(std::uint32_t word) {
    if (word == s_.current) return 0;
    const bool sequential = word == s_.current + 1;
    s_.current = word;
    if (config_.prefetch && sequential) return 0;
    if (config_.icache) {
      if (touch(s_.icache, iindex_, word)) return 0;
      fill(s_.icache, iindex_, word);
    }
    return config_.latency;
  }
  // The words `first` to `last` in order (a block's): past the first they follow in sequence,
  // which the prefetch buffer has read already.
  unsigned fetch_run(std::uint32_t first, std::uint32_t last) {
    if (last < first) return 0;
    unsigned c = fetch(first);
    if (config_.prefetch) {
      s_.current = last;
      return c;
    }
    for (std::uint32_t w = first + 1; w <= last; ++w) c += fetch(w);
    return c;
  }
  // The code runs from somewhere else (RAM): the next word from flash is not in sequence.
  void leave() { s_.current = kNoWord; }
  // A literal load of the 64-bit word `word`.
  unsigned data(std::uint32_t word) {
    if (config_.dcache) {
      if (touch(s_.dcache, dindex_, word)) return 0;
      fill(s_.dcache, dindex_, word);
    }
    return config_.latency;
  }

  // The same steps on a copy of the state, for the skips to count a pass without running it.
  // Until its first miss the copy's lines sit where the owner's do, so the owner's index finds
  // them.
  struct Probe {
    Config config;
    State s;
    const Slots* islot = nullptr;
    const Slots* dslot = nullptr;
    unsigned misses = 0;  // steps that filled a cache line (a pass without any leaves the caches alike)
    unsigned fetch(std::uint32_t word) { return word == s.current ? 0 : fetch_other(word); }
    unsigned data(std::uint32_t word);

   private:
    unsigned fetch_other(std::uint32_t word);
    template <std::size_t N>
    unsigned step(CycleState::Cache<N>& c, const Slots* index, std::uint32_t word);
  };
  Probe probe() const { return Probe{config_, s_, &iindex_.slot, &dindex_.slot, 0}; }
  // Whether two states behave alike from here on: the same current line and lines in each
  // cache, used in the same order (the stamps themselves may differ).
  static bool alike(const State& a, const State& b);
  // Takes the state a probe arrived at (a skip applied its passes).
  void adopt(const Probe& p);

 private:
  // Derived from a cache: where each flash line is, and its slots from least to most recently
  // used (the empty ones first, by slot), so that a step needs no search.
  template <std::size_t N>
  struct Index {
    Slots slot{};
    std::array<std::uint8_t, N> prev{}, next{};
    std::uint8_t lru = 0, mru = 0;
    void rebuild(const CycleState::Cache<N>& c);
    // The order after steps that only hit: the lines whose stamps moved, to the recent end.
    void used(const CycleState::Cache<N>& before, const CycleState::Cache<N>& after);
    void to_mru(std::uint8_t s) {
      if (s == lru)
        lru = next[s];
      else {
        next[prev[s]] = next[s];
        prev[next[s]] = prev[s];
      }
      prev[s] = mru;
      next[mru] = s;
      mru = s;
    }
  };
  // A hit: the word's line is there with the word in it; the line becomes the most recent (the
  // most recent already keeps its stamp: the order stays).
  template <std::size_t N>
  static bool touch(CycleState::Cache<N>& c, Index<N>& index, std::uint32_t word) {
    const std::uint32_t line = word >> 2;
    if (line >= kLines || index.slot[line] == 0) return false;
    const auto s = static_cast<std::uint8_t>(index.slot[line] - 1);
    CycleState::Line& l = c.lines[s];
    if (!((l.valid >> (word & 3u)) & 1u)) return false;
    if (s != index.mru) {
      l.stamp = next_stamp(c);
      index.to_mru(s);
    }
    return true;
  }
  template <std::size_t N>
  static void fill(CycleState::Cache<N>& c, Index<N>& index, std::uint32_t word);
  // The next stamp; near the end of its range the stamps are numbered again in the same order.
  template <std::size_t N>
  static std::uint32_t next_stamp(CycleState::Cache<N>& c) {
    if (c.clock >= 0x8000'0000u) renumber(c);
    return ++c.clock;
  }
  template <std::size_t N>
  static void renumber(CycleState::Cache<N>& c);

  Config config_;
  State& s_;
  Index<CycleState::kILines> iindex_;
  Index<CycleState::kDLines> dindex_;
};

}  // namespace sim
