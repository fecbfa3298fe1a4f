// The storage every register model keeps its registers in, and the bus side of a memory-mapped
// block.
//
// RegisterFile<Word> is a table of rows made from the register declarations of registers.h
// (name, reset value, the masks of each field kind) that also holds the value of every
// register: 32-bit words for the chip's peripherals and the core's system control space, bytes
// for a device on a serial bus (the radio). It applies the kinds a model need not handle
// itself: reserved bits written 1 and the first write that sets an unimplemented field are
// reported, clear-on-read bits clear when read (RegisterBlock's bus read does that).
//
// RegisterBlock is a RegisterFile<uint32_t> on the MMIO bus: it splits 8/16/32-bit bus
// accesses into one word-wide Access, refuses accesses that cross a register or hit no
// register, and hands the rest to the model's read_reg/write_reg. Registers follow RM0394
// (STM32L43x/44x/45x/46x reference manual, rev. 4) and, for the core, the ARMv7-M manual.
#pragma once
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kernel/diagnostics.h"
#include "kernel/mmio.h"
#include "kernel/registers.h"
#include "kernel/state_io.h"

namespace sim {

template <class Word>
class RegisterFile {
  static_assert(std::is_same_v<Word, std::uint8_t> || std::is_same_v<Word, std::uint16_t> ||
                std::is_same_v<Word, std::uint32_t>);

 public:
  static constexpr std::uint32_t kWordMask = static_cast<Word>(~Word{0});
  // Offsets are in units of `stride` bytes: 4 for memory-mapped words, 1 for a device's
  // register addresses.
  static constexpr std::uint32_t kStride = std::is_same_v<Word, std::uint32_t> ? 4 : 1;

  RegisterFile(std::string name, Diagnostics& diag, std::span<const RegDef> table);

  const std::string& name() const { return name_; }
  // Inline: models read their own registers on every access and in their events.
  const RegDef* find(std::uint32_t offset) const {
    if (offset % kStride != 0 || offset / kStride >= index_.size()) return nullptr;
    const int i = index_[offset / kStride];
    return i < 0 ? nullptr : &table_[static_cast<std::size_t>(i)];
  }
  const char* reg_name(std::uint32_t offset) const;
  std::span<const RegDef> table() const { return table_; }

  // Storage of a table register, by offset or by its declaration.
  Word& reg(std::uint32_t offset);
  Word reg(std::uint32_t offset) const {
    const RegDef* r = find(offset);
    return r ? values_[static_cast<std::size_t>(r - table_.data())] : 0;
  }
  template <class R>
  Word& reg() {
    static_assert((R::kFields.all & ~kWordMask) == 0, "a field lies outside the register's width");
    return reg(R::kOffset);
  }
  template <class R>
  Word reg() const {
    return reg(R::kOffset);
  }
  // A field read from the register it belongs to.
  template <class R>
  std::uint32_t field(Field<R> f) const {
    return f.get(reg(R::kOffset));
  }
  template <class R>
  bool is_set(Field<R> f) const {
    return f.in(reg(R::kOffset));
  }

  // Every table register to its reset value.
  void reset_table();
  // The values in table order: the block's whole register state, to save, compare or restore.
  std::span<const Word> values() const { return values_; }
  void set_values(std::span<const Word> v);

  // The kinds a write meets before the model sees it: reserved bits written 1 are reported (a
  // guest error, once per register), and so is the first write that sets an unimplemented
  // field (once per field). `written` covers the bits the access wrote (its byte lanes).
  void check_write(const RegDef& r, std::uint32_t value, std::uint32_t written);
  // The plain write: writable bits (rw and unimp) of the written lanes take the new value.
  void store(std::uint32_t offset, std::uint32_t value, std::uint32_t written = kWordMask);
  // Clear-on-read bits after the register was read.
  void cleared_by_read(const RegDef& r);

  void guest_error(std::string message) { diag_.guest_error(name_, std::move(message)); }
  // Reported the first time only (per key) so that a polling loop does not flood the log; a
  // guest error unless said otherwise. Later ones are counted and summed at the end of the run.
  void warn_once(std::string_view key, std::string message, Category category = Category::GuestError);
  // A mode or feature the model does not cover, reported once per `what`.
  void unimplemented(const std::string& what);

  Diagnostics& diag_;

 private:
  std::string name_;
  std::vector<RegDef> table_;
  std::vector<Word> values_;
  std::vector<int> index_;  // offset / stride -> table position, -1 when none
};

extern template class RegisterFile<std::uint8_t>;
extern template class RegisterFile<std::uint16_t>;
extern template class RegisterFile<std::uint32_t>;

class RegisterBlock : public MmioDevice, public RegisterFile<std::uint32_t> {
 public:
  RegisterBlock(std::string name, Diagnostics& diag, std::span<const RegDef> table);

  std::string_view name() const override { return RegisterFile::name(); }
  std::uint32_t read(std::uint32_t offset, unsigned size) final;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) final;
  Picos stable_until(std::uint32_t offset, unsigned size) final;
  std::optional<std::uint32_t> peek(std::uint32_t offset, unsigned size) final;

  // Back to the values after a system reset (external inputs such as pin drives stay).
  virtual void reset() = 0;
  // Saves or restores the block's state (kernel/state_io.h): its register values, and in a
  // model with more, its ModelState and events. A restore notifies no listener: every model
  // of the board is restored with what it was last told.
  virtual void snapshot(StateIo& io) { state_io_registers(io, *this); }

 protected:
  // `offset` is word-aligned and names a register of the table.
  virtual std::uint32_t read_reg(std::uint32_t offset, const Access& a) = 0;
  virtual void write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) = 0;
  // As MmioDevice::stable_until, for a register of the table (`offset` word-aligned). A
  // register with clear-on-read bits is never stable (the block answers 0 for it).
  virtual Picos reg_stable_until(std::uint32_t offset) const {
    (void)offset;
    return 0;
  }
  // An access of an offset with no register in the table (and inside the block). A guest error
  // unless the model says otherwise: a block that maps the registers it does not model (the
  // core's, whose unmodelled registers exist on the chip) reports them as unimplemented.
  virtual std::uint32_t unmapped_read(std::uint32_t offset, unsigned size);
  virtual void unmapped_write(std::uint32_t offset, std::uint32_t value, unsigned size);
  // The debugger's read of a table register. Most models' reads have no effect, so it reads
  // as the core does; a model whose reads clear flags, pop data or report overrides it.
  virtual std::uint32_t peek_reg(std::uint32_t offset, const Access& a) { return read_reg(offset, a); }

  using RegisterFile::store;
  // The plain write through a bus access.
  void store(std::uint32_t offset, std::uint32_t value, const Access& a) { store(offset, value, a.mask); }
  // The plain write of register R: the bits its rw (and unimp) fields declare.
  template <class R>
  std::uint32_t merged(std::uint32_t value, const Access& a) const {
    return a.merge(reg(R::kOffset), value, R::kFields.writable);
  }
};

}  // namespace sim
