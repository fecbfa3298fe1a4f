// Pre-emption, tail-chaining, sub-priority order and PRIMASK/BASEPRI masking, recorded as a
// string of events in RAM: lower case = handler entry, upper case = exit, digits and other
// characters = thread mode marks.
//   IRQ1 'a' (priority 0x80), IRQ2 'b' (0x40), IRQ3 'c', IRQ4 'd', IRQ5 'e'; IRQ6 counts
//   level-triggered entries for the host.
#include <cstdint>

#include "common/image.h"

extern "C" {
volatile char event_log[96];
volatile std::uint32_t event_count;
volatile std::uint32_t phase;
volatile std::uint32_t done;
volatile std::uint32_t irq6_entries;
volatile std::uint32_t irq6_enabled;

static void note(char c) {
  if (event_count < sizeof(event_log)) event_log[event_count] = c;
  event_count = event_count + 1;
}

void IRQ1_Handler() {
  note('a');
  if (phase == 1) img::irq_trigger(2);  // higher priority: pre-empts at once
  note('A');
}

void IRQ2_Handler() {
  note('b');
  if (phase == 2) img::irq_pend(1);  // lower priority: waits, then tail-chains
  note('B');
}

void IRQ3_Handler() {
  note('c');
  note('C');
}
void IRQ4_Handler() {
  note('d');
  note('D');
}
void IRQ5_Handler() {
  note('e');
  note('E');
}
void IRQ6_Handler() { irq6_entries = irq6_entries + 1; }

int main() {
  img::irq_priority(1, 0x80);
  img::irq_priority(2, 0x40);
  for (unsigned n = 1; n <= 5; ++n) img::irq_enable(n);

  phase = 1;  // IRQ1 pends IRQ2 by STIR: nested
  img::irq_pend(1);
  note('1');

  phase = 2;  // IRQ2 pends IRQ1 by ISPR: tail-chained
  img::irq_pend(2);
  note('2');

  phase = 3;  // PRIMASK defers IRQ1 until cpsie
  img::disable_irq();
  img::irq_pend(1);
  note('x');
  img::enable_irq();
  note('y');
  note('3');

  phase = 4;  // BASEPRI 0x80 holds IRQ1 back but lets IRQ2 through
  img::set_basepri(0x80);
  img::irq_pend(1);
  note('p');
  img::irq_pend(2);
  note('q');
  img::set_basepri(0);
  asm volatile("isb" ::: "memory");
  note('4');

  phase = 5;  // PRIGROUP 5: group bits 7:6, sub-priority 5:4. One group, three sub-priorities,
              // then two equal priorities (lower IRQ number first).
  img::reg32(img::kScbAircr) = 0x05FA'0500;
  img::irq_priority(1, 0x90);
  img::irq_priority(2, 0xA0);
  img::irq_priority(3, 0x80);
  img::irq_priority(4, 0xC0);
  img::irq_priority(5, 0xC0);
  img::disable_irq();
  img::irq_pend(2);
  img::irq_pend(1);
  img::irq_pend(3);
  img::enable_irq();
  note('|');
  img::disable_irq();
  img::irq_pend(5);
  img::irq_pend(4);
  img::enable_irq();
  note('5');

  phase = 6;
  // SysTick keeps counting (no interrupt), so the core's sleep always has an event ahead.
  img::reg32(img::kSysTickLoad) = 0x00FF'FFFF;
  img::reg32(img::kSysTickCtrl) = img::kSysTickEnable;
  img::irq_enable(6);
  irq6_enabled = 1;
  done = img::kDoneMarker;
  for (;;) img::wfi();
}
}
