/* Vector table and reset for the engine benchmark's images: copy .data, clear .bss, turn the FPU
   on, run main. Every exception stops in a loop of its own. */
  .syntax unified
  .thumb

  .section .isr_vector, "a", %progbits
  .word _estack
  .word reset
  .rept 14
  .word stop
  .endr

  .text
  .global reset
  .thumb_func
reset:
  ldr r0, =_sidata
  ldr r1, =_sdata
  ldr r2, =_edata
1:
  cmp r1, r2
  bhs 2f
  ldr r3, [r0], #4
  str r3, [r1], #4
  b 1b
2:
  ldr r1, =_sbss
  ldr r2, =_ebss
  movs r3, #0
3:
  cmp r1, r2
  bhs 4f
  str r3, [r1], #4
  b 3b
4:
  ldr r0, =0xE000ED88
  ldr r1, [r0]
  orr r1, r1, #0x00F00000
  str r1, [r0]
  dsb
  isb
  bl main
  .thumb_func
stop:
  b stop
