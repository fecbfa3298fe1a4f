// The one way a model tells others what happened (a byte shifted, a clock changed, a packet
// stored): a Signal that any number of listeners connect to. connect() returns a Connection;
// dropping it, or calling disconnect(), removes the listener, so an observer that goes away
// before the model does not leave a dangling callback behind. Listeners run in the order they
// connected, which keeps runs deterministic.
//
//   Signal<const SpiByte&> byte_shifted;
//   Connection c = spi.byte_shifted.connect([](const SpiByte& b) { ... });
//   spi.byte_shifted(b);  // the model emits
//
// A listener that connects or disconnects while the signal is being emitted takes effect from
// the next emission. Not thread-safe: a signal belongs to one board, which runs on one thread
// at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace sim {

namespace signal_detail {
// What a Connection refers to: the signal's list (it outlives neither) and the listener's id.
class Slots {
 public:
  virtual ~Slots() = default;
  virtual void remove(std::uint64_t id) = 0;
};
}  // namespace signal_detail

// A listener's registration. Move-only; disconnects when destroyed unless released.
class Connection {
 public:
  Connection() = default;
  Connection(std::weak_ptr<signal_detail::Slots> slots, std::uint64_t id) : slots_(std::move(slots)), id_(id) {}
  Connection(Connection&& o) noexcept : slots_(std::move(o.slots_)), id_(std::exchange(o.id_, 0)) {}
  Connection& operator=(Connection&& o) noexcept {
    if (this != &o) {
      disconnect();
      slots_ = std::move(o.slots_);
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { disconnect(); }

  void disconnect() {
    if (auto s = slots_.lock(); s && id_ != 0) s->remove(id_);
    slots_.reset();
    id_ = 0;
  }
  // Keeps the listener for as long as the signal lives (for wiring that is never undone).
  void release() {
    slots_.reset();
    id_ = 0;
  }
  bool connected() const { return id_ != 0 && !slots_.expired(); }

 private:
  std::weak_ptr<signal_detail::Slots> slots_;
  std::uint64_t id_ = 0;
};

template <class... Args>
class Signal {
 public:
  using Listener = std::function<void(Args...)>;

  Signal() : slots_(std::make_shared<List>()) {}
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  [[nodiscard]] Connection connect(Listener fn) {
    List& l = *slots_;
    const std::uint64_t id = ++l.next_id;
    // Inside an emission the list must not move under the running listener.
    if (l.emitting > 0) {
      l.added.push_back({id, std::move(fn)});
      l.dirty = true;
    } else {
      l.entries.push_back({id, std::move(fn)});
    }
    return Connection(slots_, id);
  }
  // For wiring that lasts as long as the model: the listener stays until the signal goes.
  void connect_forever(Listener fn) { connect(std::move(fn)).release(); }

  // Emits to every listener connected before this call.
  void operator()(Args... args) const {
    List& l = *slots_;
    if (l.entries.empty()) return;  // those connected during an emission join after it
    ++l.emitting;
    for (auto& e : l.entries) {
      if (e.id != 0) e.fn(args...);
    }
    if (--l.emitting == 0 && l.dirty) l.settle();
  }

  bool empty() const { return size() == 0; }
  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& e : slots_->entries) n += e.id != 0;
    for (const auto& e : slots_->added) n += e.id != 0;
    return n;
  }

 private:
  struct Entry {
    std::uint64_t id;
    Listener fn;
  };
  struct List final : signal_detail::Slots {
    std::vector<Entry> entries;
    std::vector<Entry> added;  // connected during an emission
    std::uint64_t next_id = 0;
    unsigned emitting = 0;
    bool dirty = false;  // changed during an emission: settle() once it ends
    void remove(std::uint64_t id) override {
      for (auto* v : {&entries, &added}) {
        for (auto& e : *v) {
          if (e.id != id) continue;
          e.id = 0;  // a listener removing itself must not be destroyed while it runs
          if (emitting == 0)
            settle();
          else
            dirty = true;
          return;
        }
      }
    }
    // Out of line: an emission's own code stays small (it runs with every byte or wake).
    [[gnu::noinline]] void settle() {
      dirty = false;
      std::erase_if(entries, [](const Entry& e) { return e.id == 0; });
      for (auto& e : added)
        if (e.id != 0) entries.push_back(std::move(e));
      added.clear();
    }
  };
  std::shared_ptr<List> slots_;
};

}  // namespace sim
