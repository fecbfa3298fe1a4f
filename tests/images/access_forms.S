/* Loads and stores of every form the core places at their instruction, one case each, run one
   after the other by main. Each case touches its own data (d_<case>) at the instruction
   <case>, and has instructions after it in the same block. The host stops a run right after
   each case's access (a watchpoint) and another at the instruction after it (a breakpoint),
   and compares the two. */
  .syntax unified
  .thumb
  .text

  .macro data name, bytes
  .bss
  .align 3
  .global d_\name
d_\name:
  .space \bytes
  .text
  .endm

  /* r1-r7 and s0-s7 hold values no form leaves alone by chance. */
  .thumb_func
  .global fill_registers
fill_registers:
  ldr r1, =0x11111111
  ldr r2, =0x22222282
  ldr r3, =0x33333333
  ldr r4, =0x44448444
  ldr r5, =0x00000006
  ldr r6, =0x66666666
  ldr r7, =0x77777777
  vmov s0, r1
  vmov s1, r2
  vmov s2, r3
  vmov s3, r4
  vmov s4, r6
  vmov s5, r7
  vmov s6, r1
  vmov s7, r2
  bx lr

  .macro case name, bytes
  data \name, \bytes
  .thumb_func
  .global run_\name
run_\name:
  push {r4-r7, lr}
  bl fill_registers
  ldr r0, =d_\name
  .endm

  .macro case_end name
  adds r1, r1, #1
  adds r6, r6, #1
  pop {r4-r7, pc}
  .endm

  case str_imm, 16
  .global str_imm
str_imm:
  str r1, [r0, #4]
  case_end str_imm

  case strb_post, 16
  .global strb_post
strb_post:
  strb r2, [r0], #3
  case_end strb_post

  case ldr_pre_wb, 16
  ldr r3, =0xA5A5F00D
  str r3, [r0, #8]
  .global ldr_pre_wb
ldr_pre_wb:
  ldr r3, [r0, #8]!
  case_end ldr_pre_wb

  case ldrsh_reg, 16
  ldr r3, =0x8001
  strh r3, [r0, #6]
  .global ldrsh_reg
ldrsh_reg:
  ldrsh r4, [r0, r5]
  case_end ldrsh_reg

  case ldrd_imm, 16
  ldr r3, =0xCAFE0001
  str r3, [r0, #8]
  ldr r3, =0xCAFE0002
  str r3, [r0, #12]
  .global ldrd_imm
ldrd_imm:
  ldrd r2, r3, [r0, #8]
  case_end ldrd_imm

  case strd_wb, 16
  adds r0, r0, #8
  .global strd_wb
strd_wb:
  strd r4, r5, [r0, #-8]!
  case_end strd_wb

  case stm_wb, 32
  .global stm_wb
stm_wb:
  stmia r0!, {r1-r4}
  case_end stm_wb

  case ldm_plain, 32
  str r6, [r0, #0]
  str r7, [r0, #4]
  str r1, [r0, #8]
  str r2, [r0, #12]
  .global ldm_plain
ldm_plain:
  ldmia r0, {r1-r4}
  case_end ldm_plain

  case ldm_base_loaded, 32
  str r6, [r0, #0]
  str r7, [r0, #4]
  .global ldm_base_loaded
ldm_base_loaded:
  ldmia r0, {r0, r2}
  case_end ldm_base_loaded

  case stmdb_wb, 32
  adds r0, r0, #16
  .global stmdb_wb
stmdb_wb:
  stmdb r0!, {r4-r7}
  case_end stmdb_wb

  case vstr_double, 16
  .global vstr_double
vstr_double:
  vstr d1, [r0, #8]
  case_end vstr_double

  case vldr_single, 16
  str r7, [r0, #4]
  .global vldr_single
vldr_single:
  vldr s6, [r0, #4]
  case_end vldr_single

  case vstm_wb, 32
  .global vstm_wb
vstm_wb:
  vstmia r0!, {s0-s3}
  case_end vstm_wb

  case ldrb_it, 16
  str r2, [r0, #0]
  cmp r1, r1
  it eq
  .global ldrb_it
ldrb_it:
  ldrbeq r6, [r0, #0]
  case_end ldrb_it

  /* Before a call in the same block: the stop comes before the call. */
  case str_then_call, 16
  .global str_then_call
str_then_call:
  str r3, [r0, #0]
  bl fill_registers
  case_end str_then_call

  /* An unrolled copy (as a compiler makes of a structure's assignment): each load and store
     writes back the base the next one uses, so the registers alone would put a watched access
     of the second on the first as well. */
  case copy_stm, 48
  ldr r5, =copy_source
  mov r4, r0
  ldmia r5!, {r0-r3}
  stmia r4!, {r0-r3}
  .global copy_ldm
copy_ldm:
  ldmia r5!, {r0-r3}
  .global copy_stm
  .global copy_stm_word0
copy_stm:
copy_stm_word0:
  stmia r4!, {r0-r3}
  ldmia r5!, {r0-r3}
  stmia r4!, {r0-r3}
  case_end copy_stm

  .align 2
  .global copy_source
copy_source:
  .word 0xC0DE0001, 0xC0DE0002, 0xC0DE0003, 0xC0DE0004, 0xC0DE0005, 0xC0DE0006
  .word 0xC0DE0007, 0xC0DE0008, 0xC0DE0009, 0xC0DE000A, 0xC0DE000B, 0xC0DE000C

  /* Register blocks: SysTick's reload value, the NVIC's priorities (two words), the DWT's
     cycle counter, which counts the instructions before the load. */
  case mmio_store, 4
  ldr r0, =0xE000E014
  .global mmio_store
mmio_store:
  str r5, [r0]
  case_end mmio_store

  case mmio_stm, 4
  ldr r0, =0xE000E404
  ldr r1, =0x10203040
  ldr r2, =0x50607080
  .global mmio_stm
mmio_stm:
  stmia r0, {r1, r2}
  case_end mmio_stm

  case mmio_cycles, 4
  ldr r0, =0xE0001004
  .global mmio_cycles
mmio_cycles:
  ldr r3, [r0]
  case_end mmio_cycles

  .thumb_func
  .global main
main:
  /* The DWT's cycle counter on. */
  ldr r0, =0xE000EDFC
  ldr r1, [r0]
  orr r1, r1, #0x01000000
  str r1, [r0]
  ldr r0, =0xE0001000
  ldr r1, [r0]
  orr r1, r1, #1
  str r1, [r0]
  bl run_str_imm
  bl run_strb_post
  bl run_ldr_pre_wb
  bl run_ldrsh_reg
  bl run_ldrd_imm
  bl run_strd_wb
  bl run_stm_wb
  bl run_ldm_plain
  bl run_ldm_base_loaded
  bl run_stmdb_wb
  bl run_vstr_double
  bl run_vldr_single
  bl run_vstm_wb
  bl run_ldrb_it
  .global after_ldrb_it
after_ldrb_it:
  bl run_str_then_call
  bl run_copy_stm
  bl run_mmio_store
  bl run_mmio_stm
  bl run_mmio_cycles
  /* Then the tick: its handler counts in `ticks` and returns. */
  ldr r0, =0xE000E014
  movs r1, #200
  str r1, [r0]
  ldr r0, =0xE000E010
  movs r1, #7
  str r1, [r0]
  ldr r0, =ticks
1:
  ldr r1, [r0]
  cmp r1, #3
  blo 1b
  ldr r0, =0xE000E010
  movs r1, #0
  str r1, [r0]
  ldr r0, =done
  ldr r1, =0x600DD0E5
  str r1, [r0]
2:
  b 2b

  .thumb_func
  .global SysTick_Handler
SysTick_Handler:
  ldr r0, =ticks
  ldr r1, [r0]
  adds r1, r1, #1
  .global tick_store
tick_store:
  str r1, [r0]
  bx lr

  .bss
  .align 2
  .global ticks
ticks:
  .space 4
  .global done
done:
  .space 4
