// Firmware benchmark (a report, not a test): sizes, heap and stack peaks, and the times of the
// radio's frames, its start-up and a loop pass, all from the image running on the simulated board.
// Times come from pin edges: chip select (frame start and end as the radio model sees them), the
// USART2 TX line, chip enable and the radio's IRQ line; each is shown beside its wire time.
//
//   firmware_bench [IMAGE.elf]        (default: the image of this build)
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "cortexm/elf_image.h"

namespace {

using sim::kPicosPerMs;
using sim::kPicosPerSecond;
using sim::kPicosPerUs;
using sim::Picos;

double us(Picos p) { return static_cast<double>(p) / static_cast<double>(kPicosPerUs); }

struct Recording {
  std::vector<sim::SpiFrameRecord> frames;
  std::vector<sim::UartFrame> uart;
  std::vector<Picos> ce_rises;
  std::vector<Picos> irq_falls;
  std::vector<Picos> ticks;  // SysTick exception entries
  std::uint64_t sck_hz = 0;
};

std::unique_ptr<sim::Board> boot(const std::string& image, sim::BoardConfig config) {
  auto board = std::make_unique<sim::Board>(std::move(config));
  std::string error;
  if (!board->load(image, &error)) {
    std::fprintf(stderr, "firmware_bench: cannot load %s: %s\n", image.c_str(), error.c_str());
    return nullptr;
  }
  return board;
}

void record(sim::Board& b, Recording& r) {
  b.radio()->frame_ended.connect_forever([&r](const sim::SpiFrameRecord& f) { r.frames.push_back(f); });
  b.mcu().usart2().frame_sent.connect_forever([&r](const sim::UartFrame& f) { r.uart.push_back(f); });
  b.mcu().spi1().byte_shifted.connect_forever([&r](const sim::SpiByte& s) { r.sck_hz = s.sck_hz; });
  b.mcu().gpio('B').pin_changed(6).connect_forever([&r, &b](bool level) {
    if (level) r.ce_rises.push_back(b.clock().now());
  });
  b.mcu().gpio('A').pin_changed(9).connect_forever([&r, &b](bool level) {
    if (!level) r.irq_falls.push_back(b.clock().now());
  });
  b.exception_entered.connect_forever([&r, &b](unsigned exc) {
    if (exc == 15) r.ticks.push_back(b.clock().now());
  });
}

Picos uart_end(const sim::UartFrame& f) { return f.start + f.bit_period * (1 + f.data_bits + f.stop_bits); }

// Lowest word of the stack region that no longer holds the reset fill.
std::uint32_t stack_used(sim::Board& b) {
  const std::uint32_t limit = b.symbol("__stack_limit").value_or(0);
  const std::uint32_t top = b.symbol("__initial_sp").value_or(0);
  const std::uint32_t fill = b.symbol("__stack_fill").value_or(0);
  for (std::uint32_t a = limit; a < top; a += 4)
    if (b.cpu().read_u32(a) != fill) return top - a;
  return 0;
}

// The loop's deepest point (lowest SP in thread mode while the second pass formats and prints),
// with a packet from the base station arriving there: the radio interrupt on top of it. The
// arrival is swept over +-8 us around that point; the deepest result counts.
bool sweep_stack_peak(const std::string& image, std::uint32_t* peak) {
  Picos line_end = 0;
  {
    auto probe = boot(image, {});
    if (!probe) return false;
    probe->run_until(1100 * kPicosPerMs);
    int n = 0;
    for (const auto& l : probe->console_lines())
      if (l.text.rfind("Temperature:", 0) == 0 && ++n == 2) line_end = l.time;
    if (!line_end) return false;
  }
  Picos deepest_at = 0;
  {
    auto probe = boot(image, {});
    probe->run_until(line_end - 4 * kPicosPerMs);
    std::uint32_t lowest = 0xFFFFFFFF;
    while (probe->clock().now() < line_end - 2 * kPicosPerMs) {
      probe->run_for(kPicosPerUs);
      const std::uint32_t sp = probe->cpu().reg(UC_ARM_REG_SP);
      if (probe->cpu().ipsr() == 0 && sp < lowest) {
        lowest = sp;
        deepest_at = probe->clock().now();
      }
    }
  }
  // From the base station's send to the node's radio interrupt, measured once.
  Picos delay = 0;
  {
    const Picos send_at = 1500 * kPicosPerMs;
    sim::BoardConfig config;
    config.base.sends.push_back({send_at, {'p', 'r', 'o', 'b', 'e', '.', '.', '.'}});
    auto probe = boot(image, config);
    probe->exception_entered.connect_forever([&](unsigned exc) {
      if (exc == 16 + 23 && !delay && probe->clock().now() > send_at) delay = probe->clock().now() - send_at;
    });
    probe->run_until(1600 * kPicosPerMs);
  }
  if (!deepest_at || !delay) return false;
  *peak = 0;
  for (int offset_us = -8; offset_us <= 8; offset_us += 2) {
    sim::BoardConfig config;
    const Picos arrival = deepest_at + offset_us * static_cast<std::int64_t>(kPicosPerUs);
    config.base.sends.push_back({arrival - delay, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}});
    auto board = boot(image, config);
    board->run_until(deepest_at + 10 * kPicosPerMs);
    *peak = std::max(*peak, stack_used(*board));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    std::fprintf(stderr, "usage: firmware_bench [IMAGE.elf]\n");
    return 2;
  }
  const std::string image = argc == 2 ? argv[1] : FIRMWARE_ELF;

  // ---- one plain run: sizes, frames, Init, a loop pass ----
  auto board = boot(image, {});
  if (!board) return 1;
  Recording rec;
  record(*board, rec);
  board->run_until(3 * kPicosPerSecond + 500 * kPicosPerMs);
  if (!board->cpu().faults().empty()) {
    std::fprintf(stderr, "firmware_bench: the core faulted\n");
    return 1;
  }

  auto sym = [&](const char* name) -> std::uint32_t {
    const auto v = board->symbol(name);
    if (!v) {
      std::fprintf(stderr, "firmware_bench: %s has no symbol %s\n", image.c_str(), name);
      std::exit(1);
    }
    return *v;
  };
  // Flash: the bytes programmed, every loadable segment that loads into flash.
  std::uint32_t flash = 0;
  const sim::ElfImage elf(image);
  for (const auto& seg : elf.segments())
    if (seg.load_address >= 0x08000000u && seg.load_address < 0x08040000u)
      flash += static_cast<std::uint32_t>(seg.data.size());
  const std::uint32_t data_bss = sym("__bss_end") - sym("__data_start");
  const std::uint32_t heap_region = sym("__heap_limit") - sym("__heap_base");
  const std::uint32_t stack_region = sym("__initial_sp") - sym("__stack_limit");

  if (rec.sck_hz == 0 || rec.frames.empty() || rec.uart.empty()) {
    std::fprintf(stderr, "firmware_bench: no radio frames or no console output seen\n");
    return 1;
  }
  const double byte_us = 8e6 / static_cast<double>(rec.sck_hz);

  // 2-byte frames (register accesses), chip select low to chip select high.
  std::vector<Picos> two;
  for (const auto& f : rec.frames)
    if (f.mosi.size() == 2) two.push_back(f.end - f.start);
  std::sort(two.begin(), two.end());

  // Init: every frame before the console's first character.
  const Picos first_char = rec.uart.front().start;
  std::size_t init_frames = 0, init_bytes = 0;
  Picos init_start = 0, init_end = 0;
  for (const auto& f : rec.frames) {
    if (f.end > first_char) break;
    if (init_frames++ == 0) init_start = f.start;
    init_end = f.end;
    init_bytes += f.mosi.size();
  }

  // The second pass: from the tick that ends the previous delay (the last tick before the
  // temperature line's first start bit; no pin moves for the conversion and the formatting) to
  // the last stop bit of its "Data sent!\r\n".
  std::string chars;
  for (const auto& u : rec.uart) chars.push_back(static_cast<char>(u.value));
  std::size_t line = chars.find("Temperature:");
  if (line != std::string::npos) line = chars.find("Temperature:", line + 1);
  const std::size_t sent = line == std::string::npos ? line : chars.find("Data sent!\r\n", line);
  if (sent == std::string::npos) {
    std::fprintf(stderr, "firmware_bench: no second pass on the console\n");
    return 1;
  }
  const std::size_t last = sent + 11;
  const Picos line_start = rec.uart[line].start;
  Picos pass_start = 0;
  for (Picos t : rec.ticks)
    if (t <= line_start) pass_start = t;
  if (!pass_start || line_start - pass_start > kPicosPerMs) {
    std::fprintf(stderr, "firmware_bench: no tick within 1 ms before the temperature line\n");
    return 1;
  }
  const Picos pass_end = uart_end(rec.uart[last]);
  Picos console_wire = 0;
  for (std::size_t i = line; i <= last; ++i) console_wire += uart_end(rec.uart[i]) - rec.uart[i].start;
  std::size_t pass_bytes = 0, pass_frames = 0;
  for (const auto& f : rec.frames)
    if (f.start >= pass_start && f.end <= pass_end) {
      pass_bytes += f.mosi.size();
      ++pass_frames;
    }
  // On air: chip enable up after the payload write, to the radio's IRQ for the packet sent.
  Picos air = 0;
  for (Picos irq : rec.irq_falls) {
    if (irq < pass_start || irq > pass_end) continue;
    Picos ce = 0;
    for (Picos r : rec.ce_rises)
      if (r <= irq && r >= pass_start) ce = r;
    if (ce) air = irq - ce;
    break;
  }

  // ---- heap and stack: a 9 s run with packets from the base station at different points ----
  sim::BoardConfig watch;
  for (int i = 0; i < 8; ++i)
    watch.base.sends.push_back(
        {Picos(300 + 1117 * i) * kPicosPerMs, {'w', 'a', 't', 'c', 'h', '.', '.', static_cast<std::uint8_t>('0' + i)}});
  auto run = boot(image, watch);
  if (!run) return 1;
  run->run_until(9 * kPicosPerSecond);
  const std::uint32_t run_stack = stack_used(*run);
  const std::uint32_t own_stack = run->read_symbol_u32("stack_peak_bytes").value_or(0);
  const std::uint32_t heap_peak = run->read_symbol_u32("heap_high_water").value_or(0);
  std::uint32_t sweep_stack = 0;
  if (!sweep_stack_peak(image, &sweep_stack)) {
    std::fprintf(stderr, "firmware_bench: the stack sweep found no deepest point or no radio interrupt\n");
    return 1;
  }
  const std::uint32_t stack_peak = std::max(run_stack, sweep_stack);

  std::printf("firmware benchmark: %s\n", image.c_str());
  std::printf("  (simulated board, SCK %.3f MHz; times from pin edges, wire time beside each)\n",
              static_cast<double>(rec.sck_hz) / 1e6);
  std::printf("  flash           %6u B programmed\n", flash);
  std::printf("  data+bss        %6u B\n", data_bss);
  std::printf("  heap            %6u B peak of a %u B region\n", heap_peak, heap_region);
  std::printf(
      "  stack           %6u B peak of a %u B region (margin %d B): interrupt on the deepest point %u B,\n"
      "                           9 s run with 8 packets %u B, the firmware's own check %u B\n",
      stack_peak, stack_region, static_cast<int>(stack_region) - static_cast<int>(stack_peak), sweep_stack, run_stack,
      own_stack);
  std::printf("  RAM all in      %6u B (data+bss+heap+stack regions)\n", data_bss + heap_region + stack_region);
  if (!two.empty())
    std::printf("  2-byte frame    %9.3f us median (min %.3f, max %.3f, %zu frames)   wire %.3f us\n",
                us(two[two.size() / 2]), us(two.front()), us(two.back()), two.size(), 2 * byte_us);
  std::printf("  radio Init      %9.3f us, %zu frames, %zu bytes                    wire %.3f us\n",
              us(init_end - init_start), init_frames, init_bytes, static_cast<double>(init_bytes) * byte_us);
  std::printf(
      "  loop pass       %9.3f us without the delay                 wire %.3f us: console %.3f (45 chars),\n"
      "                           SPI %.3f (%zu frames, %zu bytes), packet on air to its IRQ %.3f;\n"
      "                           from the delay's last tick to the line's first edge %.3f us\n",
      us(pass_end - pass_start), us(console_wire) + pass_bytes * byte_us + us(air), us(console_wire),
      pass_bytes * byte_us, pass_frames, pass_bytes, us(air), us(line_start - pass_start));
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "firmware_bench: cannot write the report\n");
    return 1;
  }
  return 0;
}
