/* This simulator's board: the STM32L432's flash and SRAM1. */
MEMORY
{
  CODE (rx) : ORIGIN = 0x08000000, LENGTH = 256K
  RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 48K
}
INCLUDE sections.ld
