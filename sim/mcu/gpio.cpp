/*
 * Works out the level of each of a port's 16 pins from its registers, the board's drive and the
 * peripherals' alternate outputs, and signals what changed. Register writes, drive_pin(),
 * drive_alternate() and reset() all change their part of the state and then call update_pads().
 * That method resolves each pin through pad(), compares the result with the levels remembered in
 * s_ and fires the floating, pad and input signals. Configuration writes first pass a filter that
 * keeps the bits of locked pins.
 */
#include "mcu/gpio.h"

#include <array>

namespace sim {
namespace {

// ---- Register map (RM0394 section 8.5) -------------------------------------------------------
// Pin y's field of a configuration register is MODE[y], OT[y], ... (a pair, a bit or a nibble).
struct Moder : Reg<Moder, 0x00> {
  static constexpr char kName[] = "MODER";
  // Two bits per pin: pin 5 uses bits 11..10.
  static constexpr auto MODE = repeated<Moder, 16>(2);
  static constexpr auto kFields = SIM_FIELDS(MODE);
};
struct Otyper : Reg<Otyper, 0x04> {
  static constexpr char kName[] = "OTYPER";
  static constexpr auto OT = repeated<Otyper, 16>(1);
  static constexpr auto kFields = SIM_FIELDS(OT);
};
struct Ospeedr : Reg<Ospeedr, 0x08> {
  static constexpr char kName[] = "OSPEEDR";
  static constexpr auto OSPEED = repeated<Ospeedr, 16>(2);
  static constexpr auto kFields = SIM_FIELDS(OSPEED);
};
struct Pupdr : Reg<Pupdr, 0x0C> {
  static constexpr char kName[] = "PUPDR";
  static constexpr auto PUPD = repeated<Pupdr, 16>(2);
  static constexpr auto kFields = SIM_FIELDS(PUPD);
};
struct Idr : Reg<Idr, 0x10> {
  static constexpr char kName[] = "IDR";
  static constexpr auto ID = bits(15, 0, Acc::ro);
  static constexpr auto kFields = SIM_FIELDS(ID);
};
struct Odr : Reg<Odr, 0x14> {
  static constexpr char kName[] = "ODR";
  static constexpr auto OD = bits(15, 0);
  static constexpr auto kFields = SIM_FIELDS(OD);
};
struct Bsrr : Reg<Bsrr, 0x18> {
  static constexpr char kName[] = "BSRR";
  static constexpr auto BS = bits(15, 0, Acc::wo), BR = bits(31, 16, Acc::wo);
  static constexpr auto kFields = SIM_FIELDS(BS, BR);
};
struct Lckr : Reg<Lckr, 0x1C> {  // written through the lock key sequence
  static constexpr char kName[] = "LCKR";
  // LCKK is not kept in the stored register: read_reg() adds it from s_.lock_active.
  static constexpr auto LCK = bits(15, 0, Acc::model), LCKK = bit(16, Acc::model);
  static constexpr auto kFields = SIM_FIELDS(LCK, LCKK);
};
struct Afrl : Reg<Afrl, 0x20> {  // pins 0..7
  static constexpr char kName[] = "AFRL";
  static constexpr auto AFSEL = repeated<Afrl, 8>(4);
  static constexpr auto kFields = SIM_FIELDS(AFSEL);
};
struct Afrh : Reg<Afrh, 0x24> {  // pins 8..15
  static constexpr char kName[] = "AFRH";
  // Index 0 is pin 8 here, so users of this array subtract 8 from the pin number.
  static constexpr auto AFSEL = repeated<Afrh, 8>(4);
  static constexpr auto kFields = SIM_FIELDS(AFSEL);
};
struct Brr : Reg<Brr, 0x28> {
  static constexpr char kName[] = "BRR";
  static constexpr auto BR = bits(15, 0, Acc::wo);
  static constexpr auto kFields = SIM_FIELDS(BR);
};

// Reset values differ by port because of the debug pins (PA13 SWDIO, PA14 SWCLK, PA15 JTDI,
// PB3 JTDO/SWO, PB4 NJTRST). Other pins start in analog mode.
constexpr std::array<RegDef, 11> gpio_table(std::uint32_t moder, std::uint32_t ospeedr, std::uint32_t pupdr) {
  // Only the three registers that differ between ports take an argument. For port A, the top byte
  // 0xAB of MODER is 10 10 10 11 in binary: PA15, PA14 and PA13 in alternate mode and PA12 in
  // analog. Its PUPDR of 0x6400'0000 pulls PA15 up, PA14 down and PA13 up.
  return {row<Moder>(moder), row<Otyper>(), row<Ospeedr>(ospeedr), row<Pupdr>(pupdr), row<Idr>(), row<Odr>(),
          row<Bsrr>(),       row<Lckr>(),   row<Afrl>(),           row<Afrh>(),       row<Brr>()};
}
// MODER of port A follows RM0394 (PA0..PA12 analog); an SVD-derived value would start them as inputs.
constexpr auto kPortA = gpio_table(0xABFF'FFFF, 0x0C00'0000, 0x6400'0000);
// In 0xFFFF'FEBF bits 9..8 and 7..6 are both 10, which puts PB4 and PB3 in alternate mode. PUPDR
// bit 8 gives PB4 its pull-up.
constexpr auto kPortB = gpio_table(0xFFFF'FEBF, 0x0000'0000, 0x0000'0100);
constexpr auto kPortOther = gpio_table(0xFFFF'FFFF, 0x0000'0000, 0x0000'0000);

constexpr std::size_t pin_index(int pin) { return static_cast<std::size_t>(pin); }

// Returns a view, which stays valid because the tables are namespace constants. Letters other than
// A and B share the all-analog table.
std::span<const RegDef> table_for(char port) {
  if (port == 'A') return kPortA;
  if (port == 'B') return kPortB;
  return kPortOther;
}

// Bits of a configuration register that belong to the pins in `pins`.
std::uint32_t lock_mask(std::uint32_t offset, std::uint32_t pins) {
  // For MODER and pins 0x0021 (pins 0 and 5) the result is 0x0000'0C03. Registers that the lock
  // does not cover give 0.
  std::uint32_t m = 0;
  for (std::size_t p = 0; p < 16; ++p) {
    if (!((pins >> p) & 1u)) continue;
    switch (offset) {
      case Moder::kOffset: m |= Moder::MODE[p].mask(); break;
      case Otyper::kOffset: m |= Otyper::OT[p].mask(); break;
      case Ospeedr::kOffset: m |= Ospeedr::OSPEED[p].mask(); break;
      case Pupdr::kOffset: m |= Pupdr::PUPD[p].mask(); break;
      // Each AFR register holds half of the pins; the other half adds nothing to its mask.
      case Afrl::kOffset:
        if (p < 8) m |= Afrl::AFSEL[p].mask();
        break;
      case Afrh::kOffset:
        if (p >= 8) m |= Afrh::AFSEL[p - 8].mask();
        break;
      default: break;
    }
  }
  return m;
}

}  // namespace

GpioPort::GpioPort(char port, Diagnostics& diag)
    : RegisterBlock(std::string("GPIO") + port, diag, table_for(port)), port_(port) {
  // Must come before reset(), whose update_pads() already reads the drives.
  s_.drive.fill(PinDrive::Released);
  reset();
  for (int p = 0; p < kPins; ++p) {
    s_.pad[p] = pin_level(p);
    s_.input[p] = input_level(p);
    s_.floating[p] = floating(p);
  }
}

// Returns the registers to their defaults and is the only place that releases a lock. The board's
// drives and the peripherals' outputs are kept, since they come from outside the port, so
// update_pads() resolves the pins anew against them.
void GpioPort::reset() {
  reset_table();
  s_.lock = 0;
  s_.lock_active = false;
  s_.lock_step = 0;
  s_.lock_bits = 0;
  update_pads();
}

std::string GpioPort::pin_name(int pin) const { return strprintf("P%c%d", port_, pin); }

// This and the accessors below do not check the pin, which must be 0..15.
PinMode GpioPort::mode(int pin) const { return static_cast<PinMode>(Moder::MODE[pin_index(pin)].get(reg<Moder>())); }
OutputType GpioPort::output_type(int pin) const {
  return static_cast<OutputType>(Otyper::OT[pin_index(pin)].get(reg<Otyper>()));
}
PinSpeed GpioPort::speed(int pin) const {
  return static_cast<PinSpeed>(Ospeedr::OSPEED[pin_index(pin)].get(reg<Ospeedr>()));
}
PinPull GpioPort::pull(int pin) const { return static_cast<PinPull>(Pupdr::PUPD[pin_index(pin)].get(reg<Pupdr>())); }
unsigned GpioPort::alternate(int pin) const {
  return pin < 8 ? Afrl::AFSEL[pin_index(pin)].get(reg<Afrl>()) : Afrh::AFSEL[pin_index(pin) - 8].get(reg<Afrh>());
}
bool GpioPort::output_latch(int pin) const { return (reg<Odr>() >> pin) & 1u; }
bool GpioPort::locked(int pin) const { return (s_.lock >> pin) & 1u; }

// One copy of the registers that decide pin levels, so a pass over all pins need not look them up
// for each pin.
GpioPort::PinRegs GpioPort::pin_regs() const {
  return {reg<Moder>(), reg<Otyper>(), reg<Odr>(), reg<Pupdr>(), reg<Afrl>(), reg<Afrh>()};
}

// Returns the level that the selected function puts on the pin, or nothing if that function does
// not drive it. af_driven and af_high hold one bit per function number: with AF7 selected, bit 7
// of each decides.
std::optional<bool> GpioPort::alternate_drive(const PinRegs& r, int pin) const {
  const auto i = pin_index(pin);
  if (s_.af_driven[i] == 0) return std::nullopt;
  const unsigned af = pin < 8 ? Afrl::AFSEL[i].get(r.afrl) : Afrh::AFSEL[i - 8].get(r.afrh);
  if (!((s_.af_driven[i] >> af) & 1u)) return std::nullopt;
  return ((s_.af_high[i] >> af) & 1u) != 0;
}

GpioPort::Level GpioPort::pad(const PinRegs& r, int pin) const {
  const PinDrive ext = s_.drive[static_cast<std::size_t>(pin)];
  // The level when the port itself does not drive: the board wins over the pulls, and pulls count
  // only if connected. The reserved pull value 3 is treated like no pull.
  auto outside = [&](bool pulls_connected) {
    if (ext != PinDrive::Released) return ext == PinDrive::High ? Level::High : Level::Low;
    if (!pulls_connected) return Level::Floating;
    switch (static_cast<PinPull>(Pupdr::PUPD[pin_index(pin)].get(r.pupdr))) {
      case PinPull::Up: return Level::High;
      case PinPull::Down: return Level::Low;
      default: return Level::Floating;
    }
  };
  const bool latch = (r.odr >> pin) & 1u;
  switch (static_cast<PinMode>(Moder::MODE[pin_index(pin)].get(r.moder))) {
    case PinMode::Output:
      if (static_cast<OutputType>(Otyper::OT[pin_index(pin)].get(r.otyper)) == OutputType::PushPull)
        return latch ? Level::High : Level::Low;
      // An open-drain output with its latch at 1 lets go of the pin, so the board or the pull
      // decides.
      return latch ? outside(true) : Level::Low;
    case PinMode::Analog: return outside(false);  // pulls are disconnected in analog mode
    case PinMode::Alternate:
      // The peripheral's output, if the selected function drives the pin (the serial ports'
      // outputs are not modelled on the pads).
      if (const auto af = alternate_drive(r, pin)) {
        if (static_cast<OutputType>(Otyper::OT[pin_index(pin)].get(r.otyper)) == OutputType::PushPull)
          return *af ? Level::High : Level::Low;
        return *af ? outside(true) : Level::Low;
      }
      // A selected function without a driver leaves the pin to the outside, as in input mode.
      return outside(true);
    default: return outside(true);  // input
  }
}

bool GpioPort::pin_level(int pin) const { return pad(pin) == Level::High; }
bool GpioPort::floating(int pin) const { return pad(pin) == Level::Floating; }
bool GpioPort::input_level(int pin) const { return mode(pin) != PinMode::Analog && pin_level(pin); }

void GpioPort::drive_pin(int pin, PinDrive d) {
  if (pin < 0 || pin >= kPins) return;
  s_.drive[static_cast<std::size_t>(pin)] = d;
  update_pads();
}

// Records the output of one function, whether or not it is selected, so a later switch of MODER or
// AFR finds its current level. An empty level stops driving. For af 2 the bit is 0x4: true sets it
// in both masks, false sets it in af_driven only.
void GpioPort::drive_alternate(int pin, unsigned af, std::optional<bool> level) {
  if (pin < 0 || pin >= kPins || af > 15) return;
  const auto i = pin_index(pin);
  const auto bit = static_cast<std::uint16_t>(1u << af);
  s_.af_driven[i] = static_cast<std::uint16_t>(level ? s_.af_driven[i] | bit : s_.af_driven[i] & ~bit);
  s_.af_high[i] = static_cast<std::uint16_t>(level && *level ? s_.af_high[i] | bit : s_.af_high[i] & ~bit);
  update_pads();
}

// Brings the remembered pin state up to date and signals the differences. Calling it with nothing
// changed is harmless, which is why write_reg() can do so after each write.
void GpioPort::update_pads() {
  const PinRegs r = pin_regs();
  for (int p = 0; p < kPins; ++p) {
    const auto i = static_cast<std::size_t>(p);
    const auto m = static_cast<PinMode>(Moder::MODE[pin_index(p)].get(r.moder));
    const bool push_pull = static_cast<OutputType>(Otyper::OT[pin_index(p)].get(r.otyper)) == OutputType::PushPull;
    const std::optional<bool> af = m == PinMode::Alternate ? alternate_drive(r, p) : std::nullopt;
    // The level the port tries to output: the peripheral's if it drives the pin, otherwise the ODR
    // bit.
    const bool latch = af ? *af : (r.odr >> p) & 1u;
    // An output driving against the board is a short circuit on the real pins.
    const bool driving = (m == PinMode::Output || af) && (push_pull || !latch);
    // An open-drain pin can conflict only while it pulls low, as it never drives high. With the
    // board at High, an open-drain 0 is a conflict, while a push-pull 1 agrees with it.
    const bool fight =
        driving && s_.drive[i] != PinDrive::Released && (s_.drive[i] == PinDrive::High) != (latch && push_pull);
    if (fight && !s_.contention[i])
      guest_error(strprintf("%s drives %s while the board drives it %s", pin_name(p).c_str(), latch ? "high" : "low",
                            s_.drive[i] == PinDrive::High ? "high" : "low"));
    // Remembered so that a lasting conflict is reported once, and again only after it has gone
    // away.
    s_.contention[i] = fight;

    const Level now = pad(r, p);
    // The two differ in analog mode: a pin the board drives high has a high pad but a low input.
    const bool level = now == Level::High, in = m != PinMode::Analog && level;
    if (const bool floats = now == Level::Floating; floats != s_.floating[i]) {
      // Here and below, the new state is stored before its signal fires, so a listener that causes
      // another update does not get the same change twice. Floating is tracked apart from the
      // level because going from low to floating leaves the level at false.
      s_.floating[i] = floats;
      floating_signals_[i](floats);
    }
    if (level != s_.pad[i]) {
      s_.pad[i] = level;
      pad_signals_[i](level);
    }
    if (in != s_.input[i]) {
      s_.input[i] = in;
      input_signals_[i](in);
    }
  }
}

// IDR: every pin's input level, from one reading of the registers.
std::uint32_t GpioPort::input_levels(const PinRegs& r) const {
  std::uint32_t v = 0;
  for (int p = 0; p < kPins; ++p) {
    const bool analog = static_cast<PinMode>(Moder::MODE[pin_index(p)].get(r.moder)) == PinMode::Analog;
    v |= static_cast<std::uint32_t>(!analog && pad(r, p) == Level::High) << p;
  }
  return v;
}

std::uint32_t GpioPort::peek_reg(std::uint32_t offset, const Access& a) {
  // Other offsets can share read_reg(), as only its IDR branch has a side effect.
  if (offset != Idr::kOffset) return read_reg(offset, a);
  return input_levels(pin_regs());  // the levels without the floating-pin report
}

std::uint32_t GpioPort::read_reg(std::uint32_t offset, const Access&) {
  switch (offset) {
    case Idr::kOffset: {
      const PinRegs r = pin_regs();
      const std::uint32_t v = input_levels(r);
      for (int p = 0; p < kPins; ++p) {
        const auto m = static_cast<PinMode>(Moder::MODE[pin_index(p)].get(r.moder));
        const bool open_drain =
            static_cast<OutputType>(Otyper::OT[pin_index(p)].get(r.otyper)) == OutputType::OpenDrain;
        // Analog pins are left out because they read 0 whatever the pad does, and push-pull
        // outputs because they cannot float.
        const bool reads_pad = m == PinMode::Input || (m == PinMode::Output && open_drain);
        if (reads_pad && pad(r, p) == Level::Floating) {
          // Created at the first floating read of this pin and reused afterwards, so the reference
          // that diag_ returns must stay valid for the life of the port.
          RepeatedReport*& said = floating_reads_[static_cast<std::size_t>(p)];
          if (!said) said = &diag_.repeated(name(), strprintf("floating%d", p), Category::GuestError, 1, false);
          said->report_with([&] {
            return strprintf("IDR read with %s floating (no pull, nothing drives it): reads 0", pin_name(p).c_str());
          });
        }
      }
      return v;
    }
    case Lckr::kOffset: return reg<Lckr>() | Lckr::LCKK.put(s_.lock_active);
    case Bsrr::kOffset:
    case Brr::kOffset: return 0;  // write-only
    default: return reg(offset);
  }
}

void GpioPort::write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) {
  switch (offset) {
    case Moder::kOffset:
    case Otyper::kOffset:
    case Ospeedr::kOffset:
    case Pupdr::kOffset:
    case Afrl::kOffset:
    case Afrh::kOffset: write_config(offset, value, a); break;
    case Odr::kOffset: store(Odr::kOffset, value, a); break;
    case Bsrr::kOffset: {
      // BR.get() moves the reset half down to the pin positions. Writing 0x0020'0001 clears pin 5
      // and sets pin 0, and 0x0001'0001 leaves pin 0 set.
      const std::uint32_t v = value & a.mask;
      // Both halves in one write: the set half wins.
      reg<Odr>() = ((reg<Odr>() & ~Bsrr::BR.get(v)) | Bsrr::BS.get(v)) & Odr::OD.mask();
      break;
    }
    case Brr::kOffset: reg<Odr>() &= ~(value & a.mask & Brr::BR.mask()); break;
    case Lckr::kOffset: write_lock(value, a); break;
    case Idr::kOffset: warn_once("idr", "write to read-only IDR ignored"); break;
    default: break;
  }
  // Mode, pull, latch and function changes can all move a pad, so the levels are resolved after
  // the register is stored.
  update_pads();
}

void GpioPort::write_config(std::uint32_t offset, std::uint32_t value, const Access& a) {
  const std::uint32_t old = reg(offset);
  std::uint32_t v = a.merge(old, value, find(offset)->writable);
  const std::uint32_t frozen = lock_mask(offset, s_.lock);
  // Only bits that would change count, so rewriting a locked pin with its present setting is
  // silent.
  if ((v ^ old) & frozen) {
    guest_error(strprintf("%s write 0x%08x touches locked pins (LCKR 0x%04x): those bits kept", reg_name(offset), value,
                          s_.lock));
    // With pin 0 locked and MODER at 0xFFFF'FFFF, a write of 0xFFFF'FFF0 stores 0xFFFF'FFF3: pin 1
    // changes and pin 0 keeps its mode.
    v = (v & ~frozen) | (old & frozen);
  }
  // Runs after the locked bits are restored, so a refused value raises no second message. A pin
  // already at 3 is not reported again.
  if (offset == Pupdr::kOffset) {
    for (int p = 0; p < kPins; ++p)
      if (Pupdr::PUPD[pin_index(p)].get(v) == 3 && Pupdr::PUPD[pin_index(p)].get(old) != 3)
        guest_error(strprintf("PUPDR: %s set to the reserved value 3", pin_name(p).c_str()));
  }
  reg(offset) = v;
}

// Lock key: LCKK=1, LCKK=0, LCKK=1 with the same LCK bits, word writes; then LCKK reads 1 and
// the selected pins keep their configuration until the next reset.
void GpioPort::write_lock(std::uint32_t value, const Access& a) {
  if (s_.lock_active) {
    guest_error(strprintf("LCKR write 0x%08x after the port was locked: ignored until reset", value));
    return;
  }
  // Drops any progress, so the sequence must start over from its first write.
  if (a.size != 4) {
    guest_error("LCKR must be written with a word access: lock sequence aborted");
    s_.lock_step = 0;
    return;
  }
  // To lock pins 0 and 5 the guest writes 0x0001'0021, 0x0000'0021 and 0x0001'0021, taking
  // lock_step from 0 to 1, to 2 and back to 0 with lock_active set.
  const bool key = Lckr::LCKK.in(value);
  const std::uint32_t bits = Lckr::LCK.get(value);
  reg<Lckr>() = bits;
  // Compared with the bits from the first write, so all three writes must name the same pins.
  const bool same = bits == s_.lock_bits;
  if (s_.lock_step == 0 && key) {
    s_.lock_step = 1;
    s_.lock_bits = bits;
  } else if (s_.lock_step == 1 && !key && same) {
    s_.lock_step = 2;
  } else if (s_.lock_step == 2 && key && same) {
    s_.lock_step = 0;
    s_.lock_active = true;
    // From here on write_config() holds these pins' bits. Plain assignment is enough, because
    // lock_active turns away any further sequence.
    s_.lock = bits;
  } else {
    if (s_.lock_step != 0) guest_error(strprintf("LCKR lock sequence broken by 0x%08x", value));
    // A write that breaks the sequence but has LCKK set counts as the first step of a new one,
    // with its own pin bits.
    s_.lock_step = key ? 1 : 0;
    s_.lock_bits = bits;
  }
}

// Besides the outside drives and the lock progress, the last resolved levels are included, because
// update_pads() finds changes by comparing with them.
void GpioPort::snapshot(StateIo& io) {
  state_io_registers(io, *this);
  SIM_STATE_FIELDS(io, s_, drive, af_driven, af_high, pad, input, floating, contention, lock, lock_active, lock_step,
                   lock_bits);
}

}  // namespace sim
