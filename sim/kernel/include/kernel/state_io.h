// A model's state to bytes and back through one routine: state_io(io, x) appends x while `io`
// saves and overwrites x from the bytes while it restores, so a model writes the list of what
// it keeps once. A structure lists its members with SIM_STATE_FIELDS, a structured binding:
// a member added to the structure and not to its list fails to compile.
//
//   template <> void state_io(StateIo& io, Spi::ModelState& s) {
//     SIM_STATE_FIELDS(io, s, tx, rx, busy, shifting, byte_due, ...);
//   }
//
// Numbers are stored as the host has them (little-endian on every host the simulator runs
// on), lengths as 32-bit counts checked against the bytes left, so a damaged section fails
// with an error instead of allocating without bound. A pending scheduler event is stored as
// its due time and its place among the events due at the same time (event()), so that a
// restored board serves simultaneous events in the order the saved one would have.
//
// A restore may move the state in time (a fleet's node taking on another node's snapshot as
// its own, booted later): every time the state holds is read `shift()` later. What is a time
// and what a duration the types cannot tell, so a model names its times once, beside its
// fields: the pending events, `Due` entries and the frames' starts are moved here; the rest a
// model lists with times() (a time that may be 0 for "never" with stamps()).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kernel/due_events.h"
#include "kernel/scheduler.h"
#include "kernel/wires.h"

namespace sim {

class StateIo {
 public:
  // Saving: what is written collects in bytes().
  StateIo() = default;
  // Restoring from `in` (which must outlive the StateIo).
  explicit StateIo(std::span<const std::uint8_t> in) : loading_(true), in_(in) {}
  // Restoring, every time in the state moved `shift` later.
  StateIo(std::span<const std::uint8_t> in, Picos shift) : loading_(true), in_(in), shift_(shift) {}

  bool saving() const { return !loading_; }
  bool loading() const { return loading_; }
  // The first failure (a restore that ran out of bytes or met a value out of range); once
  // failed, a restore reads zeros and writes nothing more.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  void fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
  }
  std::vector<std::uint8_t>& bytes() { return out_; }
  Picos shift() const { return shift_; }
  // Times of the state (already read or written with the other fields): moved on a shifted
  // restore. times() moves every value, stamps() those other than 0, where 0 says "never".
  template <class... T>
  void times(T&... t) {
    if (loading_ && shift_) (move_time(t, false), ...);
  }
  template <class... T>
  void stamps(T&... t) {
    if (loading_ && shift_) (move_time(t, true), ...);
  }
  std::size_t left() const { return in_.size() - pos_; }
  bool at_end() const { return pos_ == in_.size(); }

  void raw(void* p, std::size_t n) {
    if (!loading_) {
      const auto* b = static_cast<const std::uint8_t*>(p);
      out_.insert(out_.end(), b, b + n);
      return;
    }
    if (!ok() || n > left()) {
      fail("the state ends early");
      std::memset(p, 0, n);
      return;
    }
    std::memcpy(p, in_.data() + pos_, n);
    pos_ += n;
  }
  // A length: saved as it is; restored and refused when the entries (at least `min_bytes`
  // each) could not fit in what is left.
  std::size_t count(std::size_t n, std::size_t min_bytes = 1) {
    std::uint32_t v = static_cast<std::uint32_t>(n);
    raw(&v, sizeof v);
    if (loading_ && min_bytes > 0 && v > left() / min_bytes) {
      fail("a length in the state is larger than the state");
      return 0;
    }
    return v;
  }
  // A number of entries that must be exactly `expected` (a fixed table: registers, pins).
  void expect_count(std::size_t expected, const char* what) {
    if (count(expected, 0) != expected && loading_) fail(std::string("the state has another number of ") + what);
  }

  template <class... T>
  void operator()(T&... v);

  // A scheduler event that runs `run` when due: saved as its due time and order (0: none
  // pending); restored by scheduling it again with both, `id` then naming it.
  void event(Scheduler& clock, Scheduler::EventId& id, const std::function<void()>& run) {
    std::uint64_t order = saving() ? clock.order_of(id) : 0;
    Picos due = saving() && order ? *clock.due_of(id) : 0;
    raw(&order, sizeof order);
    raw(&due, sizeof due);
    if (order) due += loading_ ? shift_ : 0;
    if (loading_) id = order && ok() ? clock.at_order(due, order, run) : 0;
  }
  void event(Scheduler& clock, std::optional<Scheduler::EventId>& id, const std::function<void()>& run) {
    Scheduler::EventId plain = id.value_or(0);
    event(clock, plain, run);
    if (loading_) id = plain ? std::optional<Scheduler::EventId>(plain) : std::nullopt;
  }
  // The events of a list of timed steps (the list itself is saved with the model's state, before).
  template <class What>
  void events(DueEvents<What>& events) {
    std::vector<std::uint64_t> orders = saving() ? events.orders() : std::vector<std::uint64_t>{};
    const std::size_t n = count(orders.size(), sizeof(std::uint64_t));
    orders.resize(n);
    for (auto& o : orders) raw(&o, sizeof o);
    if (loading_ && ok() && !events.rearm(orders)) fail("the timed steps do not match their events");
  }

 private:
  bool loading_ = false;
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  std::vector<std::uint8_t> out_;
  std::string error_;
  Picos shift_ = 0;

  void move_time(Picos& t, bool keep_zero) {
    if (!keep_zero || t != 0) t += shift_;
  }
  void move_time(std::optional<Picos>& t, bool keep_zero) {
    if (t) move_time(*t, keep_zero);
  }
  template <std::size_t N>
  void move_time(std::array<std::optional<Picos>, N>& a, bool keep_zero) {
    for (auto& t : a) move_time(t, keep_zero);
  }
};

// Lists the members of `obj` (every one, in declaration order) and passes them to `io`.
#define SIM_STATE_FIELDS(io, obj, ...) \
  do {                                 \
    auto& [__VA_ARGS__] = obj;         \
    io(__VA_ARGS__);                   \
  } while (0)

template <class T>
requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) void state_io(StateIo& io, T& v) { io.raw(&v, sizeof v); }
inline void state_io(StateIo& io, unsigned __int128& v) { io.raw(&v, sizeof v); }
inline void state_io(StateIo& io, bool& v) {
  std::uint8_t b = v ? 1 : 0;
  io.raw(&b, 1);
  if (io.loading() && b > 1) io.fail("a flag in the state is neither 0 nor 1");
  v = b == 1;
}
template <class T>
requires std::is_enum_v<T>
void state_io(StateIo& io, T& v) {
  auto u = static_cast<std::underlying_type_t<T>>(v);
  state_io(io, u);
  v = static_cast<T>(u);
}
inline void state_io(StateIo& io, std::string& s) {
  const std::size_t n = io.count(s.size());
  if (io.loading()) s.resize(n);
  io.raw(s.data(), n);
}
template <class T>
void state_io(StateIo& io, std::optional<T>& v) {
  bool has = v.has_value();
  state_io(io, has);
  if (io.loading()) {
    if (has)
      v.emplace();
    else
      v.reset();
  }
  if (v) state_io(io, *v);
}
template <class A, class B>
void state_io(StateIo& io, std::pair<A, B>& p) {
  state_io(io, p.first);
  state_io(io, p.second);
}
template <class T, std::size_t N>
void state_io(StateIo& io, std::array<T, N>& a) {
  io.expect_count(N, "entries in a table");
  for (auto& v : a) state_io(io, v);
}
template <class T, std::size_t N>
void state_io(StateIo& io, T (&a)[N]) {
  io.expect_count(N, "entries in a table");
  for (auto& v : a) state_io(io, v);
}
// Sequences: the count, then each entry.
template <class Seq>
requires requires(Seq s) {
  s.clear();
  s.emplace_back();
  s.begin();
} &&(!std::is_same_v<Seq, std::string>)void state_io(StateIo& io, Seq& seq) {
  const std::size_t n = io.count(seq.size());
  if (io.loading()) {
    seq.clear();
    for (std::size_t i = 0; i < n && io.ok(); ++i) state_io(io, seq.emplace_back());
    return;
  }
  for (auto& v : seq) state_io(io, v);
}
template <class K, class V, class C>
void state_io(StateIo& io, std::map<K, V, C>& m) {
  const std::size_t n = io.count(m.size());
  if (io.loading()) {
    m.clear();
    for (std::size_t i = 0; i < n && io.ok(); ++i) {
      std::pair<K, V> e;
      state_io(io, e);
      m.insert(std::move(e));
    }
    return;
  }
  for (auto& [k, v] : m) {
    K key = k;
    state_io(io, key);
    state_io(io, v);
  }
}
template <class What>
void state_io(StateIo& io, Due<What>& d) {
  state_io(io, d.at);
  state_io(io, d.what);
  io.times(d.at);
}
inline void state_io(StateIo& io, SpiByte& b) {
  SIM_STATE_FIELDS(io, b, start, bit_period, sck_hz, cpol, cpha, lsb_first, mosi, miso);
  io.times(b.start);
}
inline void state_io(StateIo& io, UartFrame& f) {
  SIM_STATE_FIELDS(io, f, start, bit_period, data_bits, stop_bits, value);
  io.times(f.start);
}

template <class... T>
void StateIo::operator()(T&... v) {
  (state_io(*this, v), ...);
}

// A register file's values (the table's length checked) through `values()` and `set_values()`.
template <class File>
void state_io_registers(StateIo& io, File& file) {
  using Word = typename std::remove_cvref_t<decltype(file.values())>::value_type;
  std::vector<std::remove_const_t<Word>> v(file.values().begin(), file.values().end());
  io.expect_count(v.size(), "registers");
  for (auto& w : v) state_io(io, w);
  if (io.loading() && io.ok()) file.set_values(v);
}

}  // namespace sim
