#include "cortexm/cpu.h"

#include "access_site.h"
#include "core_memory.h"
#include "cortexm/dwt.h"
#include "cortexm/elf_image.h"
#include "cortexm/fpu_control.h"
#include "cortexm/nvic.h"
#include "cortexm/scb.h"
#include "cortexm/systick.h"
#include "cpu_internal.h"
#include "cycle_model.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim {

using namespace cpu_detail;
using thumb::halfword;

// Memory: RAM and flash as host buffers mapped into Unicorn, the register pages, ELF loading.

void Cpu::map_core_blocks() {
  router_.map(SysTick::kBase, SysTick::kSize, *systick_);
  router_.map(Nvic::kBase, Nvic::kSize, *nvic_);
  router_.map(Scb::kBase, Scb::kSize, *scb_);
  router_.map(Nvic::kStirAddress, 4, nvic_->stir());
  router_.map(FpuControl::kBase, FpuControl::kSize, *fpu_);
  router_.map(Dwt::kBase, Dwt::kSize, *dwt_);
  router_.map(Dwt::kDemcrAddress, 4, dwt_->demcr());
}

void Cpu::map_page(std::uint32_t page) {
  page_contexts_.push_back(std::make_unique<PageContext>(PageContext{this, page}));
  PageContext* ctx = page_contexts_.back().get();
  if (uc_mmio_map(uc_, page, MmioRouter::kPageSize, &Cpu::mmio_read, ctx, &Cpu::mmio_write, ctx) != UC_ERR_OK)
    diag_.sim_error("CPU", strprintf("cannot map the register page at 0x%08x (it overlaps memory?)", page));
}

bool Cpu::read_mem(std::uint32_t addr, void* out, std::size_t size) const {
  auto* dst = static_cast<std::uint8_t*>(out);
  while (size > 0) {
    // Whole range in one region, or split at the SRAM1/SRAM2 seam.
    std::size_t chunk = size;
    const std::uint8_t* p = mem_->at(addr, chunk);
    while (!p && chunk > 1) p = mem_->at(addr, chunk /= 2);
    if (!p) return false;
    std::memcpy(dst, p, chunk);
    dst += chunk;
    addr += static_cast<std::uint32_t>(chunk);
    size -= chunk;
  }
  return true;
}

bool Cpu::write_mem(std::uint32_t addr, const void* data, std::size_t size) {
  const auto* src = static_cast<const std::uint8_t*>(data);
  std::uint32_t code_lo = kFlashSize, code_hi = 0;  // flash offsets written
  while (size > 0) {
    std::size_t chunk = size;
    std::uint8_t* p = mem_->at(addr, chunk);
    while (!p && chunk > 1) p = mem_->at(addr, chunk /= 2);
    if (!p) return false;
    if (mem_->in_flash(p)) {
      const auto off = static_cast<std::uint32_t>(p - mem_->flash());
      code_lo = std::min(code_lo, off);
      code_hi = std::max(code_hi, off + static_cast<std::uint32_t>(chunk));
    }
    std::memcpy(p, src, chunk);
    src += chunk;
    addr += static_cast<std::uint32_t>(chunk);
    size -= chunk;
  }
  if (code_lo < code_hi && !slice_.in) {
    // Translated code and our block counts may describe the old bytes. Only the written range
    // is dropped, and only once something has been translated: a whole flush clears (and so
    // makes resident) all of Unicorn's code buffer.
    if (translated_) {
      uc_ctl_remove_cache(uc_, kFlashBase + code_lo, kFlashBase + code_hi);
      uc_ctl_remove_cache(uc_, code_lo, code_hi);
    }
    flash_blocks_.clear();
    cycle_->forget_blocks();
    track_->sites.forget(0, 0xFFFF'FFFFu);
  }
  return true;
}

std::uint32_t Cpu::read_u32(std::uint32_t addr) const {
  std::uint32_t v = 0;
  if (!read_mem(addr, &v, 4)) return 0;
  return v;
}

void Cpu::write_u32(std::uint32_t addr, std::uint32_t value) {
  if (!write_mem(addr, &value, 4))
    diag_.sim_error("CPU", strprintf("host write to unmapped address 0x%08x ignored", addr));
}

void Cpu::load(const ElfImage& image) {
  for (const auto& s : image.segments()) {
    if (!s.data.empty() && !write_mem(s.load_address, s.data.data(), s.data.size())) {
      diag_.sim_error("CPU", strprintf("%s: segment at 0x%08x (%zu bytes) lies outside flash and RAM; not loaded",
                                       image.path().c_str(), s.load_address, s.data.size()));
      continue;
    }
    // Zero fill of a segment that is loaded where it runs (RAM starts zeroed anyway).
    if (s.mem_size > s.data.size() && s.load_address == s.virtual_address) {
      std::vector<std::uint8_t> zeros(s.mem_size - s.data.size(), 0);
      write_mem(s.load_address + static_cast<std::uint32_t>(s.data.size()), zeros.data(), zeros.size());
    }
  }
  keep_loaded_flash();
}
}  // namespace sim
