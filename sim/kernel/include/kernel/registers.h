// The one way every register model (the core's system control space and the MCU's peripherals)
// declares its registers: a register is a type with its offset, name and reset value, its fields
// are members of that type, and the masks a model needs (what a plain write stores, what is
// read-only, ...) are derived from the fields' access kinds instead of being written as numbers.
//
//   struct Cr : Reg<Cr, 0x00, 0x0000'0063> {
//     static constexpr char kName[] = "CR";
//     static constexpr auto MSION = bit(0), MSIRDY = bit(1, Acc::ro), MSIRANGE = bits(7, 4);
//     static constexpr auto kFields = fields(MSION, MSIRDY, MSIRANGE);
//   };
//
// A field carries its register in its type, so `Bdcr::LSEON` cannot be listed among the fields
// of `Csr` (fields() takes one register's fields only) and RegisterBlock::field() reads the
// register the field belongs to. Bus accesses of 8, 16 and 32 bits meet the word-wide registers
// through Access, the one byte-lane helper of the simulator.
//
// Besides how software sees a bit, a kind can say what the model does not do: `unimp` declares a
// field that exists on the chip but is not modelled (it stores like rw; the first write that sets
// it is reported once as unimplemented, with the field's name), `rsvd` declares reserved bits
// (not stored; a write of 1 is reported as a guest error), and `cor` bits clear when the register
// is read. The register block applies all three, so models do not check them by hand:
//
//   static constexpr auto FRF = bit(4, Acc::unimp, "FRF"), RES = bits(31, 16, Acc::rsvd);
#pragma once
#include <array>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace sim {

// How software sees a field.
enum class Acc : std::uint8_t {
  rw,     // read/write: a plain write stores it
  ro,     // read-only: the model sets it, writes leave it
  w1c,    // write 1 to clear, 0 leaves it
  w1s,    // write 1 to set (or to start), 0 leaves it; the model clears it
  w0c,    // write 0 to clear, 1 leaves it
  model,  // the model handles reads and writes itself (a data port, a key sequence); no plain store
  wo,     // write-only: an action, reads 0
  unimp,  // on the chip but not modelled: stored as rw; the first write that sets it is reported
  rsvd,   // reserved: reads 0, not stored; writing 1 is reported
  cor,    // read-only, cleared by a read of the register
};

constexpr std::uint32_t mask_of(unsigned pos, unsigned width) {
  return width >= 32 ? 0xFFFF'FFFFu : (((1u << width) - 1u) << pos);
}

template <class Reg>
struct Field {
  unsigned pos;
  unsigned width;
  Acc access = Acc::rw;
  const char* name = nullptr;  // for reports (unimp and rsvd fields say what they are)

  constexpr std::uint32_t mask() const { return mask_of(pos, width); }
  constexpr std::uint32_t get(std::uint32_t reg) const { return (reg & mask()) >> pos; }
  constexpr std::uint32_t put(std::uint32_t value) const { return (value << pos) & mask(); }
  constexpr std::uint32_t with(std::uint32_t reg, std::uint32_t value) const { return (reg & ~mask()) | put(value); }
  constexpr bool in(std::uint32_t reg) const { return (reg & mask()) != 0; }
};

// One bit, and the bits [hi:lo], as reference manuals write them.
template <class Reg>
constexpr Field<Reg> bit(unsigned pos, Acc access = Acc::rw, const char* name = nullptr) {
  return Field<Reg>{pos, 1, access, name};
}
template <class Reg>
constexpr Field<Reg> bits(unsigned hi, unsigned lo, Acc access = Acc::rw, const char* name = nullptr) {
  return Field<Reg>{lo, hi - lo + 1, access, name};
}

// An unimplemented field of a register, kept by name for its report.
struct UnimpField {
  std::uint32_t mask = 0;
  const char* name = nullptr;
};

// The masks of a register, by access kind, derived from its fields.
struct FieldSet {
  static constexpr std::size_t kMaxUnimp = 8;

  std::uint32_t all = 0;
  std::uint32_t writable = 0;  // rw and unimp: what a plain write stores
  std::uint32_t readonly = 0;  // ro and cor
  std::uint32_t clear_on_1 = 0;
  std::uint32_t set_on_1 = 0;
  std::uint32_t clear_on_0 = 0;
  std::uint32_t model = 0;
  std::uint32_t write_only = 0;
  std::uint32_t unimplemented = 0;
  std::uint32_t reserved = 0;
  std::uint32_t clear_on_read = 0;
  std::array<UnimpField, kMaxUnimp> unimp_fields{};

  constexpr void add(std::uint32_t m, Acc a, const char* name = nullptr) {
    if (all & m) throw "two fields of one register overlap";  // not a constant: a compile error
    all |= m;
    switch (a) {
      case Acc::rw: writable |= m; break;
      case Acc::ro: readonly |= m; break;
      case Acc::w1c: clear_on_1 |= m; break;
      case Acc::w1s: set_on_1 |= m; break;
      case Acc::w0c: clear_on_0 |= m; break;
      case Acc::model: model |= m; break;
      case Acc::wo: write_only |= m; break;
      case Acc::unimp: add_unimp(m, name); break;
      case Acc::rsvd: reserved |= m; break;
      case Acc::cor:
        readonly |= m;
        clear_on_read |= m;
        break;
    }
  }
  template <class Reg>
  constexpr FieldSet& add(Field<Reg> f) {
    add(f.mask(), f.access, f.name);
    return *this;
  }

 private:
  constexpr void add_unimp(std::uint32_t m, const char* name) {
    writable |= m;
    unimplemented |= m;
    for (auto& u : unimp_fields) {
      if (u.mask == 0) {
        u = UnimpField{m, name};
        return;
      }
    }
    throw "more unimplemented fields in one register than FieldSet keeps";
  }
};

// The fields of one register gathered from two lists (a table of equal fields and a few others).
constexpr FieldSet operator+(FieldSet a, const FieldSet& b) {
  a.add(b.writable & ~b.unimplemented, Acc::rw);
  for (const auto& u : b.unimp_fields)
    if (u.mask) a.add(u.mask, Acc::unimp, u.name);
  a.add(b.readonly & ~b.clear_on_read, Acc::ro);
  a.add(b.clear_on_read, Acc::cor);
  a.add(b.reserved, Acc::rsvd);
  a.add(b.clear_on_1, Acc::w1c);
  a.add(b.set_on_1, Acc::w1s);
  a.add(b.clear_on_0, Acc::w0c);
  a.add(b.write_only, Acc::wo);
  a.add(b.model, Acc::model);
  return a;
}

template <class Reg, class... More>
requires(std::is_same_v<Reg, More>&&...)  // no field of another register
    consteval FieldSet fields(Field<Reg> first, Field<More>... more) {
  FieldSet s;
  s.add(first);
  (s.add(more), ...);
  return s;
}

// The fields of a register one by one as declared, with their names: what a description of the
// registers for tools (SVD) lists.
struct FieldDesc {
  std::uint8_t pos = 0, width = 0;
  Acc access = Acc::rw;
  std::string_view name;
  std::int8_t index = -1;  // a field of a table of equal ones: `name` followed by this number
};
struct FieldList {
  std::array<FieldDesc, 32> field{};
  std::size_t count = 0;
};
// A register's fields with the list of them (kFields of a declaration that names its fields).
struct NamedFields : FieldSet {
  FieldList list;
};

// fields() that also keeps each field by the name it is declared under: `names` is the list of
// their names as written ("CPHA, CPOL, MSTR"), which SIM_FIELDS gives. A report's text for an
// unimplemented field ("DIR (counting down)") stays the report's: tools get the name.
template <class Reg, class... More>
requires(std::is_same_v<Reg, More>&&...) consteval NamedFields
    named_fields(std::string_view names, Field<Reg> first, Field<More>... more) {
  NamedFields s;
  static_cast<FieldSet&>(s) = fields(first, more...);
  const Field<Reg> all[] = {first, more...};
  std::size_t at = 0;
  for (const auto& f : all) {
    while (at < names.size() && (names[at] == ' ' || names[at] == ',' || names[at] == '\n')) ++at;
    std::size_t end = at;
    while (end < names.size() && names[end] != ',' && names[end] != ' ') ++end;
    s.list.field[s.list.count++] = FieldDesc{static_cast<std::uint8_t>(f.pos), static_cast<std::uint8_t>(f.width),
                                             f.access, names.substr(at, end - at)};
    at = end;
  }
  return s;
}
// The same for a table of equal fields declared under one name: MODE0, MODE1, ...
template <class Reg, std::size_t N>
consteval NamedFields named_fields(std::string_view name, const std::array<Field<Reg>, N>& list) {
  NamedFields s;
  static_cast<FieldSet&>(s) = fields(list);
  for (std::size_t i = 0; i < N; ++i)
    s.list.field[s.list.count++] =
        FieldDesc{static_cast<std::uint8_t>(list[i].pos), static_cast<std::uint8_t>(list[i].width), list[i].access,
                  name, static_cast<std::int8_t>(i)};
  return s;
}
// The fields of a register by the names they are declared under, e.g.
//   static constexpr auto kFields = SIM_FIELDS(CPHA, CPOL, MSTR);
#define SIM_FIELDS(...) ::sim::named_fields(#__VA_ARGS__, __VA_ARGS__)
// For registers whose fields come from a table (one enable bit per block, one pair per pin).
template <class Reg, std::size_t N>
constexpr FieldSet fields(const std::array<Field<Reg>, N>& list) {
  FieldSet s;
  for (auto f : list) s.add(f);
  return s;
}
// N equal fields side by side from bit 0: field i is bits [(i+1)*width-1 : i*width].
template <class Reg, std::size_t N>
constexpr std::array<Field<Reg>, N> repeated(unsigned width, Acc access = Acc::rw) {
  std::array<Field<Reg>, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = Field<Reg>{static_cast<unsigned>(i) * width, width, access};
  return out;
}

// Base of a register declaration: where it is, what it holds after reset, and the makers of its
// fields (so that inside the declaration `bit(3)` is a field of this register).
template <class Self, std::uint32_t Offset, std::uint32_t Reset = 0>
struct Reg {
  static constexpr std::uint32_t kOffset = Offset;
  static constexpr std::uint32_t kReset = Reset;
  static constexpr Field<Self> bit(unsigned pos, Acc access = Acc::rw, const char* name = nullptr) {
    return sim::bit<Self>(pos, access, name);
  }
  static constexpr Field<Self> bits(unsigned hi, unsigned lo, Acc access = Acc::rw, const char* name = nullptr) {
    return sim::bits<Self>(hi, lo, access, name);
  }
};

// One row of a register table: name, reset value and masks in one place, and the fields one by
// one where the declaration names them.
struct RegDef {
  std::uint32_t offset;
  const char* name;
  std::uint32_t reset;
  std::uint32_t writable;  // = fields.writable: the bits a plain write stores
  FieldSet fields;
  const FieldList* list = nullptr;
};

template <class R>
constexpr RegDef row() {
  RegDef d{R::kOffset, R::kName, R::kReset, R::kFields.writable, R::kFields, nullptr};
  if constexpr (requires { R::kFields.list; }) d.list = &R::kFields.list;
  return d;
}
// The row of a register whose reset value depends on the instance (a GPIO port's debug pins).
template <class R>
constexpr RegDef row(std::uint32_t reset) {
  RegDef r = row<R>();
  r.reset = reset;
  return r;
}
template <class... R>
constexpr auto table() {
  return std::array<RegDef, sizeof...(R)>{row<R>()...};
}

// The names of N registers of one declaration: its name with the index appended ("ISER0").
template <class R, std::size_t N>
struct NumberedNames {
  static_assert(N <= 1000, "three digits at most");
  std::array<std::array<char, sizeof(R::kName) + 3>, N> names{};
  constexpr NumberedNames() {
    for (std::size_t i = 0; i < N; ++i) {
      std::size_t p = 0;
      for (; R::kName[p] != '\0'; ++p) names[i][p] = R::kName[p];
      char digits[3] = {};
      std::size_t n = 0;
      for (std::size_t v = i; n == 0 || v != 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
      while (n > 0) names[i][p++] = digits[--n];
    }
  }
};
template <class R, std::size_t N>
inline constexpr NumberedNames<R, N> kNumberedNames{};

// N equal registers of one declaration side by side from R::kOffset, `Stride` bytes apart (a
// block of enable words, a priority byte per interrupt): the rows R0 .. R<N-1>.
template <class R, std::size_t N, std::uint32_t Stride = 4>
constexpr std::array<RegDef, N> row_array() {
  std::array<RegDef, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    out[i] = row<R>();
    out[i].offset = R::kOffset + static_cast<std::uint32_t>(i) * Stride;
    out[i].name = kNumberedNames<R, N>.names[i].data();
  }
  return out;
}

// Row lists (table(), row_array()) as one table, in the order given.
template <std::size_t... N>
constexpr auto join_rows(const std::array<RegDef, N>&... parts) {
  std::array<RegDef, (N + ...)> out{};
  std::size_t k = 0;
  (
      (void)[&] {
        for (const auto& r : parts) out[k++] = r;
      }(),
      ...);
  return out;
}

// One bus access of 1, 2 or 4 bytes seen at its aligned word: `mask` covers the bytes accessed.
struct Access {
  std::uint32_t word = 0;  // offset of the aligned word
  unsigned size = 4;
  unsigned lane = 0;  // byte offset inside the word
  std::uint32_t mask = 0xFFFF'FFFFu;

  static constexpr Access of(std::uint32_t offset, unsigned size) {
    Access a;
    a.word = offset & ~3u;
    a.size = size;
    a.lane = offset & 3u;
    const std::uint32_t bytes = size >= 4 ? 0xFFFF'FFFFu : ((1u << (8 * size)) - 1u);
    a.mask = bytes << (8 * a.lane);
    return a;
  }
  constexpr bool whole_word() const { return size == 4 && lane == 0; }
  // 1, 2 or 4 bytes that stay inside one word.
  constexpr bool inside_word() const { return (size == 1 || size == 2 || size == 4) && lane + size <= 4; }
  // A written value moved to its byte lanes, and a register word cut down to what was read.
  constexpr std::uint32_t place(std::uint32_t value) const { return (value << (8 * lane)) & mask; }
  constexpr std::uint32_t extract(std::uint32_t reg) const { return (reg & mask) >> (8 * lane); }
  // The plain write of a placed value: bits in `writable` of the accessed lanes change.
  constexpr std::uint32_t merge(std::uint32_t old, std::uint32_t value, std::uint32_t writable) const {
    const std::uint32_t m = mask & writable;
    return (old & ~m) | (value & m);
  }
  template <class Reg>
  constexpr bool covers(Field<Reg> f) const {
    return (mask & f.mask()) == f.mask();
  }
};

}  // namespace sim
