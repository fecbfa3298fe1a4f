/* QEMU's mps2-an386: SSRAM1 at 0 for code, SSRAM2 at 0x20000000 (the same 48K used as on the L432). */
MEMORY
{
  CODE (rx) : ORIGIN = 0x00000000, LENGTH = 256K
  RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 48K
}
INCLUDE sections.ld
