/*
 * Keeps a peripheral's registers as a table of definitions with one 32-bit value per row, and
 * turns guest accesses of 1, 2 or 4 bytes into whole-register operations. read(), peek() and
 * write() check size and offset, round the offset down to a word and hand read_reg(), peek_reg()
 * or write_reg() an Access with the byte lane and mask. A bad read or write ends in guest_error(),
 * while a bad peek() just returns no value.
 */
#include "mcu/register_block.h"

namespace sim {

RegisterBlock::RegisterBlock(std::string name, Diagnostics& diag, std::span<const RegDef> table)
    : diag_(diag), name_(std::move(name)), table_(table.begin(), table.end()) {
  std::uint32_t top = 0;
  for (const auto& r : table_) top = r.offset > top ? r.offset : top;
  // index_ maps offset / 4 to a row of table_, with -1 for the gaps. Its length follows the
  // highest offset: 0x4C gives 20 entries.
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
    // The caller gets a usable reference even for an offset without a register; zeroing it here
    // keeps an earlier stray write from showing up.
    return scratch = 0;
  }
  // find() points into table_, so the difference is the row number, which is also the index into
  // values_.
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
  // The prefix keeps these keys apart from those of warn_once(), which share said_.
  if (said_.insert("unimpl:" + what).second) diag_.unimplemented(name_, "not modelled: " + what);
}

namespace {
bool valid_access(std::uint32_t offset, unsigned size) {
  return (size == 1 || size == 2 || size == 4) && (offset % 4) + size <= 4;
}
Access access_for(std::uint32_t offset, unsigned size) {
  Access a;
  a.size = size;
  a.lane = offset % 4;
  // Four bytes are a case of their own because shifting a 32-bit value by 32 is undefined. One
  // byte at offset 0x0D gives lane 1 and mask 0x0000FF00.
  const std::uint32_t bytes = size >= 4 ? 0xFFFF'FFFFu : ((1u << (8 * size)) - 1u);
  a.mask = bytes << (8 * a.lane);
  return a;
}
}  // namespace

std::uint32_t RegisterBlock::read(std::uint32_t offset, unsigned size) {
  if (!valid_access(offset, size)) {
    guest_error(strprintf("read of %u bytes at offset 0x%03x crosses a register", size, offset));
    return 0;
  }
  const std::uint32_t aligned = offset & ~3u;
  if (!find(aligned)) {
    guest_error(strprintf("read of offset 0x%03x: no register there", offset));
    return 0;
  }
  const Access a = access_for(offset, size);
  return (read_reg(aligned, a) & a.mask) >> (8 * a.lane);
}

std::optional<std::uint32_t> RegisterBlock::peek(std::uint32_t offset, unsigned size) {
  const std::uint32_t aligned = offset & ~3u;
  if (!valid_access(offset, size) || !find(aligned)) return std::nullopt;
  const Access a = access_for(offset, size);
  return (peek_reg(aligned, a) & a.mask) >> (8 * a.lane);
}

void RegisterBlock::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  if (!valid_access(offset, size)) {
    guest_error(strprintf("write of %u bytes at offset 0x%03x crosses a register", size, offset));
    return;
  }
  const std::uint32_t aligned = offset & ~3u;
  if (!find(aligned)) {
    guest_error(strprintf("write of 0x%08x to offset 0x%03x: no register there", value, offset));
    return;
  }
  const Access a = access_for(offset, size);
  // The value moves up to its lane: 0xAB written as a byte to offset 0x0D arrives as 0x0000AB00.
  write_reg(aligned, (value << (8 * a.lane)) & a.mask, a);
}

}  // namespace sim
