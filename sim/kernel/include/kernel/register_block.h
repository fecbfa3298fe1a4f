// Common ground of the STM32L432 peripheral models: the register table (rows made from the
// register declarations of core/registers.h) that also serves as the storage of every plain
// register, and the split of 8/16/32-bit bus accesses into one word-wide Access.
// Registers follow RM0394 (STM32L43x/44x/45x/46x reference manual, rev. 4).
#pragma once
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/diagnostics.h"
#include "kernel/mmio.h"
#include "kernel/registers.h"

namespace sim {

class RegisterBlock : public MmioDevice {
 public:
  RegisterBlock(std::string name, Diagnostics& diag, std::span<const RegDef> table);

  std::string_view name() const override { return name_; }
  std::uint32_t read(std::uint32_t offset, unsigned size) final;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) final;
  Picos stable_until(std::uint32_t offset, unsigned size) final;
  std::optional<std::uint32_t> peek(std::uint32_t offset, unsigned size) final;

  // Back to the values after a system reset (external inputs such as pin drives stay).
  virtual void reset() = 0;

 protected:
  // `offset` is word-aligned and names a register of the table.
  virtual std::uint32_t read_reg(std::uint32_t offset, const Access& a) = 0;
  virtual void write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) = 0;
  // As MmioDevice::stable_until, for a register of the table (`offset` word-aligned).
  virtual Picos reg_stable_until(std::uint32_t offset) const {
    (void)offset;
    return 0;
  }
  // The debugger's read of a table register. Most models' reads have no effect, so it reads
  // as the core does; a model whose reads clear flags, pop data or report overrides it.
  virtual std::uint32_t peek_reg(std::uint32_t offset, const Access& a) { return read_reg(offset, a); }

  // Storage of a table register, by offset or by its declaration.
  std::uint32_t& reg(std::uint32_t offset);
  std::uint32_t reg(std::uint32_t offset) const;
  template <class R>
  std::uint32_t& reg() {
    return reg(R::kOffset);
  }
  template <class R>
  std::uint32_t reg() const {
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
  const RegDef* find(std::uint32_t offset) const;
  const char* reg_name(std::uint32_t offset) const;
  // Every table register to its reset value.
  void reset_table();
  // The plain write: writable bits of the accessed lanes take the new value.
  void store(std::uint32_t offset, std::uint32_t value, const Access& a);
  // The plain write of register R: the bits its rw fields declare.
  template <class R>
  std::uint32_t merged(std::uint32_t value, const Access& a) const {
    return a.merge(reg(R::kOffset), value, R::kFields.writable);
  }

  void guest_error(std::string message) { diag_.guest_error(name_, std::move(message)); }
  // Reported the first time only (per key) so that a polling loop does not flood the log; a guest
  // error unless said otherwise.
  void warn_once(const std::string& key, std::string message, Category category = Category::GuestError);
  void unimplemented(const std::string& what);

  Diagnostics& diag_;

 private:
  std::string name_;
  std::vector<RegDef> table_;
  std::vector<std::uint32_t> values_;
  std::vector<int> index_;  // offset / 4 -> table position, -1 when none
  std::set<std::string> said_;
};

}  // namespace sim
