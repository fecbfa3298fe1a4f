#include "kernel/register_block.h"

namespace sim {

RegisterBlock::RegisterBlock(std::string name, Diagnostics& diag, std::span<const RegDef> table)
    : diag_(diag), name_(std::move(name)), table_(table.begin(), table.end()) {
  std::uint32_t top = 0;
  for (const auto& r : table_) top = r.offset > top ? r.offset : top;
  index_.assign(top / 4 + 1, -1);
  for (std::size_t i = 0; i < table_.size(); ++i) index_[table_[i].offset / 4] = static_cast<int>(i);
  values_.resize(table_.size());
  reset_table();
}

const RegDef* RegisterBlock::find(std::uint32_t offset) const {
  if (offset % 4 != 0 || offset / 4 >= index_.size()) return nullptr;
  const int i = index_[offset / 4];
  return i < 0 ? nullptr : &table_[static_cast<std::size_t>(i)];
}

std::uint32_t& RegisterBlock::reg(std::uint32_t offset) {
  static std::uint32_t scratch;
  const RegDef* r = find(offset);
  if (!r) {
    diag_.sim_error(name_, strprintf("model bug: no register at offset 0x%03x", offset));
    return scratch = 0;
  }
  return values_[static_cast<std::size_t>(r - table_.data())];
}

std::uint32_t RegisterBlock::reg(std::uint32_t offset) const {
  const RegDef* r = find(offset);
  return r ? values_[static_cast<std::size_t>(r - table_.data())] : 0;
}

const char* RegisterBlock::reg_name(std::uint32_t offset) const {
  const RegDef* r = find(offset);
  return r ? r->name : "?";
}

void RegisterBlock::reset_table() {
  for (std::size_t i = 0; i < table_.size(); ++i) values_[i] = table_[i].reset;
}

void RegisterBlock::store(std::uint32_t offset, std::uint32_t value, const Access& a) {
  const RegDef* r = find(offset);
  if (!r) return;
  auto& v = values_[static_cast<std::size_t>(r - table_.data())];
  v = a.merge(v, value, r->writable);
}

void RegisterBlock::warn_once(const std::string& key, std::string message, Category category) {
  if (said_.insert(key).second) diag_.report(category, name_, std::move(message));
}

void RegisterBlock::unimplemented(const std::string& what) {
  if (said_.insert("unimpl:" + what).second) diag_.unimplemented(name_, "not modelled: " + what);
}


std::uint32_t RegisterBlock::read(std::uint32_t offset, unsigned size) {
  const Access a = Access::of(offset, size);
  if (!a.inside_word()) {
    guest_error(strprintf("read of %u bytes at offset 0x%03x crosses a register", size, offset));
    return 0;
  }
  if (!find(a.word)) {
    guest_error(strprintf("read of offset 0x%03x: no register there", offset));
    return 0;
  }
  return a.extract(read_reg(a.word, a));
}

Picos RegisterBlock::stable_until(std::uint32_t offset, unsigned size) {
  const Access a = Access::of(offset, size);
  if (!a.inside_word() || !find(a.word)) return 0;  // reported on every read
  return reg_stable_until(a.word);
}

std::optional<std::uint32_t> RegisterBlock::peek(std::uint32_t offset, unsigned size) {
  const Access a = Access::of(offset, size);
  if (!a.inside_word() || !find(a.word)) return std::nullopt;
  return a.extract(peek_reg(a.word, a));
}

void RegisterBlock::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const Access a = Access::of(offset, size);
  if (!a.inside_word()) {
    guest_error(strprintf("write of %u bytes at offset 0x%03x crosses a register", size, offset));
    return;
  }
  if (!find(a.word)) {
    guest_error(strprintf("write of 0x%08x to offset 0x%03x: no register there", value, offset));
    return;
  }
  write_reg(a.word, a.place(value), a);
}

}  // namespace sim
