/*
 * Models a watchdog that counts down on the LSI without a scheduler event per tick. The state
 * holds a count, the time it was taken and a rate; counter() works out the present value from
 * these, and schedule() books one event for the moment it reaches 0. A change of divider or clock
 * first goes through anchor(), or the ticks already passed would be counted at the new speed. Keys
 * written to KR start and refresh the count and open PR, RLR and WINR; a count that runs out or is
 * refreshed too early ends in expired().
 */
#include "mcu/iwdg.h"

#include <algorithm>

namespace sim {
namespace {

// ---- Register map (RM0394 section 32.4) ------------------------------------------------------
struct Kr : Reg<Kr, 0x00> {
  static constexpr char kName[] = "KR";
  static constexpr auto KEY = bits(15, 0, Acc::wo), RES = bits(31, 16, Acc::rsvd);
  static constexpr auto kFields = SIM_FIELDS(KEY, RES);
};
struct Pr : Reg<Pr, 0x04> {  // divider 4 << PR (PR 7: 256)
  static constexpr char kName[] = "PR";
  static constexpr auto PR = bits(2, 0, Acc::model), RES = bits(31, 3, Acc::rsvd);
  static constexpr auto kFields = SIM_FIELDS(PR, RES);
};
struct Rlr : Reg<Rlr, 0x08, 0x0000'0FFF> {
  static constexpr char kName[] = "RLR";
  static constexpr auto RL = bits(11, 0, Acc::model), RES = bits(31, 12, Acc::rsvd);
  static constexpr auto kFields = SIM_FIELDS(RL, RES);
};
struct Sr : Reg<Sr, 0x0C> {
  static constexpr char kName[] = "SR";
  static constexpr auto PVU = bit(0, Acc::ro), RVU = bit(1, Acc::ro), WVU = bit(2, Acc::ro);
  static constexpr auto kFields = SIM_FIELDS(PVU, RVU, WVU);
};
struct Winr : Reg<Winr, 0x10, 0x0000'0FFF> {  // 0xFFF: no window
  static constexpr char kName[] = "WINR";
  static constexpr auto WIN = bits(11, 0, Acc::model), RES = bits(31, 12, Acc::rsvd);
  static constexpr auto kFields = SIM_FIELDS(WIN, RES);
};

constexpr auto kRegs = table<Kr, Pr, Rlr, Sr, Winr>();
// 1e18, so that ticks = picoseconds * microhertz / this: 1 ms at 8 kHz gives 1e9 * 8e9 / 1e18 = 8.
// The product can pass 64 bits.
constexpr unsigned __int128 kMicrohertzPicos = static_cast<unsigned __int128>(1'000'000) * kPicosPerSecond;
constexpr std::uint32_t kStart = 0xCCCC, kRefresh = 0xAAAA, kAccess = 0x5555;

}  // namespace

Iwdg::Iwdg(Scheduler& sched, Diagnostics& diag, Rcc& rcc)
    : RegisterBlock("IWDG", diag, kRegs), sched_(sched), rcc_(rcc) {
  reset();
}

void Iwdg::reset() {
  sched_.cancel(expiry_event_);
  // Read before the state is cleared, as it decides whether the LSI request is withdrawn.
  const bool was = s_.running;
  reset_table();
  s_ = ModelState{};
  if (was) rcc_.force_lsi(false);
}

// Rounded up, so an update flag does not clear before its full cycles have passed. With the LSI
// off the nominal rate stands in, which avoids a division by zero.
Picos Iwdg::lsi_cycles(unsigned n) const {
  const std::uint64_t lsi = rcc_.lsi_microhertz();
  const std::uint64_t hz = lsi ? lsi : Rcc::kLsiNominalHz * 1'000'000;
  return static_cast<Picos>((static_cast<unsigned __int128>(n) * kMicrohertzPicos + hz - 1) / hz);
}

std::uint32_t Iwdg::counter() const {
  if (!s_.running || s_.uhz == 0) return s_.anchor_count;
  const Picos now = sched_.now();
  const std::uint64_t ticks = now <= s_.anchor_time
                                  ? 0
                                  : static_cast<std::uint64_t>(static_cast<unsigned __int128>(now - s_.anchor_time) *
                                                               s_.uhz / kMicrohertzPicos);
  // Held at 0, since the unsigned difference would wrap once the ticks pass the count.
  return ticks >= s_.anchor_count ? 0 : s_.anchor_count - static_cast<std::uint32_t>(ticks);
}

std::optional<Picos> Iwdg::expiry() const { return s_.expiry_due; }

void Iwdg::anchor() {
  // counter() still needs the old time and rate, so it comes first.
  s_.anchor_count = counter();
  s_.anchor_time = sched_.now();
  s_.uhz = rcc_.lsi_microhertz() / (4u << s_.pr);
}

void Iwdg::reload() {
  s_.anchor_count = s_.rl;
  s_.anchor_time = sched_.now();
  s_.uhz = rcc_.lsi_microhertz() / (4u << s_.pr);
  schedule();
}

void Iwdg::schedule() {
  sched_.cancel(expiry_event_);
  s_.expiry_due.reset();
  if (!s_.running || s_.uhz == 0) return;
  const unsigned __int128 num = static_cast<unsigned __int128>(s_.anchor_count) * kMicrohertzPicos;
  // Rounded up to match the rounding down in counter(): at this time the count reads 0, not 1.
  const Picos at = s_.anchor_time + static_cast<Picos>((num + s_.uhz - 1) / s_.uhz);
  s_.expiry_due = at;
  expiry_event_ = sched_.at(at, [this] { expire(); });
}

void Iwdg::clocks_changed() {
  if (!s_.running) return;
  const std::uint64_t uhz = rcc_.lsi_microhertz() / (4u << s_.pr);
  if (uhz == s_.uhz) return;
  anchor();
  schedule();
}

std::uint32_t Iwdg::read_reg(std::uint32_t offset, const Access&) {
  const Picos now = sched_.now();
  switch (offset) {
    case Kr::kOffset: return 0;
    case Sr::kOffset:
      // The flags come from comparing times, so no event is needed to clear them.
      return Sr::PVU.put(s_.pvu_until && now < *s_.pvu_until) | Sr::RVU.put(s_.rvu_until && now < *s_.rvu_until) |
             Sr::WVU.put(s_.wvu_until && now < *s_.wvu_until);
    default: return reg(offset);
  }
}

void Iwdg::write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) {
  if (offset == Kr::kOffset) {
    const std::uint32_t key = Kr::KEY.get(value & a.mask);
    // Each key write sets the access anew: 0x5555 opens PR, RLR and WINR for as many writes as
    // follow, and another key, a refresh included, closes them.
    s_.access = key == kAccess;
    if (key == kStart && !s_.running) {
      s_.running = true;
      rcc_.force_lsi(true);  // the LSI runs whatever RCC_CSR.LSION says
      reload();
    } else if (key == kRefresh && s_.running) {
      // With WINR at 0x500, a refresh at 0x600 expires and one at 0x500 reloads.
      if (s_.win != 0xFFFu && counter() > s_.win) {
        s_.running = false;
        sched_.cancel(expiry_event_);
        s_.expiry_due.reset();
        expired("a refresh above the window (IWDG_WINR)");
        return;
      }
      reload();
    }
    return;
  }
  if (offset == Sr::kOffset) return;
  if (!s_.access) {
    guest_error(strprintf("write of 0x%08x to %s without the key 0x5555 first: ignored", value, reg_name(offset)));
    return;
  }
  // The new value crosses into the LSI's domain in a few cycles (its flag set meanwhile); it
  // counts from then on.
  const Picos done = sched_.now() + lsi_cycles(kUpdateCycles);
  reg(offset) = value & find(offset)->fields.model;
  switch (offset) {
    case Pr::kOffset:
      s_.pvu_until = done;
      // Takes the count so far at the old divider, before s_.pr changes.
      if (s_.running) anchor();
      s_.pr = field(Pr::PR);
      if (s_.running) {
        s_.uhz = rcc_.lsi_microhertz() / (4u << s_.pr);
        schedule();
      }
      break;
    case Rlr::kOffset:
      s_.rvu_until = done;
      // The running count stays as it is; the next reload() takes the new value.
      s_.rl = field(Rlr::RL);
      break;
    case Winr::kOffset:
      s_.wvu_until = done;
      s_.win = field(Winr::WIN);
      if (s_.running) reload();  // writing the window refreshes the counter
      break;
    default: break;
  }
}

void Iwdg::expire() {
  // Cleared before expired() is told, so its handler finds the watchdog stopped.
  s_.expiry_due.reset();
  s_.running = false;
  expired("the counter reached 0");
}

void Iwdg::snapshot(StateIo& io) {
  state_io_registers(io, *this);
  SIM_STATE_FIELDS(io, s_, running, access, anchor_count, anchor_time, uhz, pr, rl, win, pvu_until, rvu_until,
                   wvu_until, expiry_due);
  io.stamps(s_.anchor_time);
  io.times(s_.pvu_until, s_.rvu_until, s_.wvu_until, s_.expiry_due);
  io.event(sched_, expiry_event_, [this] { expire(); });
}

}  // namespace sim
