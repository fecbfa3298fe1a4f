/*
 * Holds a table-described set of registers and serves guest reads and writes to it. The templated
 * half stores one value per table entry and finds it through an index built from the offsets; the
 * block half splits an access into a register word and the bytes touched, reports accesses that
 * cross a register or hit none, and passes the rest to the per-register hooks. A write is checked
 * before its hook runs, and a read clears its clear-on-read bits only after the result is taken.
 */
#include "kernel/register_block.h"

namespace sim {

template <class Word>
RegisterFile<Word>::RegisterFile(std::string name, Diagnostics& diag, std::span<const RegDef> table)
    : diag_(diag), name_(std::move(name)), table_(table.begin(), table.end()) {
  std::uint32_t top = 0;
  for (const auto& r : table_) top = r.offset > top ? r.offset : top;
  // One slot per stride up to the highest offset, with -1 marking a gap. With a stride of 4 and a
  // top offset of 0x1c that is 0x1c / 4 + 1 = 8 slots. An empty table still gets one slot, and of
  // two entries sharing a slot the later wins.
  index_.assign(top / kStride + 1, -1);
  for (std::size_t i = 0; i < table_.size(); ++i) index_[table_[i].offset / kStride] = static_cast<int>(i);
  values_.resize(table_.size());
  reset_table();
}

template <class Word>
Word& RegisterFile<Word>::reg(std::uint32_t offset) {
  static Word scratch;
  const RegDef* r = find(offset);
  if (!r) {
    diag_.sim_error(name_, strprintf("model bug: no register at offset 0x%03x", offset));
    // Zeroed on each miss, so a value written through an earlier bad reference is not read back
    // here.
    return scratch = 0;
  }
  return values_[static_cast<std::size_t>(r - table_.data())];
}

template <class Word>
const char* RegisterFile<Word>::reg_name(std::uint32_t offset) const {
  const RegDef* r = find(offset);
  return r ? r->name : "?";
}

template <class Word>
void RegisterFile<Word>::reset_table() {
  for (std::size_t i = 0; i < table_.size(); ++i) values_[i] = static_cast<Word>(table_[i].reset);
}

// All or nothing: a length mismatch leaves the current values alone. Values go in as given,
// without the writable mask that store() applies.
template <class Word>
void RegisterFile<Word>::set_values(std::span<const Word> v) {
  if (v.size() != values_.size()) {
    diag_.sim_error(name_,
                    strprintf("register state of %zu registers given to a file of %zu", v.size(), values_.size()));
    return;
  }
  std::copy(v.begin(), v.end(), values_.begin());
}

template <class Word>
void RegisterFile<Word>::check_write(const RegDef& r, std::uint32_t value, std::uint32_t written) {
  const FieldSet& f = r.fields;
  if (const std::uint32_t bad = value & written & f.reserved) {
    // The key holds only the offset, so other reserved bits of the same register share this
    // warning.
    warn_once(strprintf("rsvd:%x", r.offset),
              strprintf("%s written with reserved bits set (0x%0*x): they read 0 and are not stored", r.name,
                        static_cast<int>(2 * sizeof(Word)), bad));
  }
  if (!(value & written & f.unimplemented)) return;
  for (const auto& u : f.unimp_fields) {
    if (u.mask == 0 || !(value & written & u.mask)) continue;
    unimplemented(strprintf("%s.%s", r.name, u.name ? u.name : "?"));
  }
}

template <class Word>
void RegisterFile<Word>::store(std::uint32_t offset, std::uint32_t value, std::uint32_t written) {
  const RegDef* r = find(offset);
  if (!r) return;
  auto& v = values_[static_cast<std::size_t>(r - table_.data())];
  // Only bits both written and writable change. With v 0xf0, value 0x0a, written 0x0f and writable
  // 0x03, m is 0x03 and the result is 0xf0 | 0x02 = 0xf2.
  const std::uint32_t m = written & r->writable;
  v = static_cast<Word>((v & ~m) | (value & m));
}

// `r` must be the element inside table_, not a copy, since its address gives the index into
// values_.
template <class Word>
void RegisterFile<Word>::cleared_by_read(const RegDef& r) {
  if (r.fields.clear_on_read == 0) return;
  auto& v = values_[static_cast<std::size_t>(&r - table_.data())];
  v = static_cast<Word>(v & ~r.fields.clear_on_read);
}

template <class Word>
void RegisterFile<Word>::warn_once(std::string_view key, std::string message, Category category) {
  diag_.repeated(name_, key, category, 1, false).report(std::move(message));
}

template <class Word>
void RegisterFile<Word>::unimplemented(const std::string& what) {
  diag_.repeated(name_, "unimpl:" + what, Category::Unimplemented, 1, false).report("not modelled: " + what);
}

// The member definitions live in this source file, so a register width needs a line here to link
// elsewhere.
template class RegisterFile<std::uint8_t>;
template class RegisterFile<std::uint16_t>;
template class RegisterFile<std::uint32_t>;

RegisterBlock::RegisterBlock(std::string name, Diagnostics& diag, std::span<const RegDef> table)
    : RegisterFile(std::move(name), diag, table) {}

std::uint32_t RegisterBlock::read(std::uint32_t offset, unsigned size) {
  const Access a = Access::of(offset, size);
  if (!a.inside_word()) {
    guest_error(strprintf("read of %u bytes at offset 0x%03x crosses a register", size, offset));
    return 0;
  }
  const RegDef* r = find(a.word);
  if (!r) return unmapped_read(offset, size);
  const std::uint32_t v = a.extract(read_reg(a.word, a));
  // Clears the whole register's clear-on-read bits, even when the read covered only some of its
  // bytes.
  cleared_by_read(*r);
  return v;
}

Picos RegisterBlock::stable_until(std::uint32_t offset, unsigned size) {
  const Access a = Access::of(offset, size);
  const RegDef* r = a.inside_word() ? find(a.word) : nullptr;
  if (!r || r->fields.clear_on_read) return 0;  // reported on every read, or a read that changes it
  return reg_stable_until(a.word);
}

// Unlike read(), reports nothing to the guest and skips the clear-on-read step; nullopt stands for
// the accesses read() would refuse.
std::optional<std::uint32_t> RegisterBlock::peek(std::uint32_t offset, unsigned size) {
  const Access a = Access::of(offset, size);
  if (!a.inside_word() || !find(a.word)) return std::nullopt;
  return a.extract(peek_reg(a.word, a));
}

std::uint32_t RegisterBlock::unmapped_read(std::uint32_t offset, unsigned) {
  guest_error(strprintf("read of offset 0x%03x: no register there", offset));
  return 0;
}

void RegisterBlock::unmapped_write(std::uint32_t offset, std::uint32_t value, unsigned) {
  guest_error(strprintf("write of 0x%08x to offset 0x%03x: no register there", value, offset));
}

void RegisterBlock::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const Access a = Access::of(offset, size);
  if (!a.inside_word()) {
    guest_error(strprintf("write of %u bytes at offset 0x%03x crosses a register", size, offset));
    return;
  }
  const RegDef* r = find(a.word);
  if (!r) {
    unmapped_write(offset, value, size);
    return;
  }
  const std::uint32_t placed = a.place(value);
  // a.mask limits the check to the bytes this access covers.
  check_write(*r, placed, a.mask);
  write_reg(a.word, placed, a);
}

}  // namespace sim
