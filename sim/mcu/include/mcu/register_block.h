// Common ground of the STM32L432 peripheral models: a register table (offset, name, reset value,
// writable bits) that also serves as the storage of every plain register, bit fields named by
// position and width, and the split of 8/16/32-bit bus accesses into one word-wide access with a
// byte-lane mask. Registers follow RM0394 (STM32L43x/44x/45x/46x reference manual, rev. 4).
#pragma once
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/diagnostics.h"
#include "core/mmio.h"
#include "core/reg_field.h"

namespace sim {

struct RegDef {
  std::uint32_t offset;
  const char* name;
  std::uint32_t reset;
  std::uint32_t writable;  // bits a plain write changes; the model handles the others itself
};

// One bus access seen at its aligned word: `mask` covers the bytes actually accessed, and the
// written value is already shifted to its byte lanes.
struct Access {
  unsigned size = 4;
  unsigned lane = 0;  // byte offset inside the word
  std::uint32_t mask = 0xFFFF'FFFFu;
  constexpr std::uint32_t merge(std::uint32_t old, std::uint32_t value, std::uint32_t writable) const {
    const std::uint32_t m = mask & writable;
    return (old & ~m) | (value & m);
  }
  constexpr bool covers(Field f) const { return (mask & f.mask()) == f.mask(); }
};

class RegisterBlock : public MmioDevice {
 public:
  RegisterBlock(std::string name, Diagnostics& diag, std::span<const RegDef> table);

  std::string_view name() const override { return name_; }
  std::uint32_t read(std::uint32_t offset, unsigned size) final;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) final;
  std::optional<std::uint32_t> peek(std::uint32_t offset, unsigned size) final;

  // Back to the values after a system reset (external inputs such as pin drives stay).
  virtual void reset() = 0;

 protected:
  // `offset` is word-aligned and names a register of the table.
  virtual std::uint32_t read_reg(std::uint32_t offset, const Access& a) = 0;
  virtual void write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) = 0;
  // The debugger's read of a table register. Most models' reads have no effect, so it reads
  // as the core does; a model whose reads clear flags, pop data or report overrides it.
  virtual std::uint32_t peek_reg(std::uint32_t offset, const Access& a) { return read_reg(offset, a); }

  // Storage of a table register.
  std::uint32_t& reg(std::uint32_t offset);
  std::uint32_t reg(std::uint32_t offset) const;
  const RegDef* find(std::uint32_t offset) const;
  const char* reg_name(std::uint32_t offset) const;
  // Every table register to its reset value.
  void reset_table();
  // The plain write: writable bits of the accessed lanes take the new value.
  void store(std::uint32_t offset, std::uint32_t value, const Access& a);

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
