/* The faulting instructions of the fault image, each at a global label the host looks up. */
  .syntax unified
  .thumb
  .text

  .thumb_func
  .global do_read_unmapped
do_read_unmapped:
  ldr r1, =0x60000000
  .global insn_read_unmapped
insn_read_unmapped:
  ldr r0, [r1]
  bx lr

  .thumb_func
  .global do_write_unmapped
do_write_unmapped:
  ldr r1, =0x60000010
  movs r0, #1
  .global insn_write_unmapped
insn_write_unmapped:
  str r0, [r1]
  bx lr

  .thumb_func
  .global do_undefined
do_undefined:
  nop
  .global insn_undefined
insn_undefined:
  udf #0x42
  bx lr

  .thumb_func
  .global do_fp_disabled
do_fp_disabled:
  movs r0, #1                  /* these run before the FP instruction faults */
  adds r0, r0, #2
  .global insn_fp_disabled
insn_fp_disabled:
  vadd.f32 s0, s0, s0
  movs r0, #9
  bx lr

  .thumb_func
  .global do_fetch_unmapped
do_fetch_unmapped:
  ldr r1, =0x70000001
  .global insn_fetch_unmapped
insn_fetch_unmapped:
  blx r1
  bx lr

  .thumb_func
  .global do_flash_write
do_flash_write:
  ldr r1, =0x08003000
  movs r0, #5
  .global insn_flash_write
insn_flash_write:
  str r0, [r1]
  bx lr

  .thumb_func
  .global do_bad_exc_return
do_bad_exc_return:
  .global insn_svc
insn_svc:
  svc #1
  bx lr

  .thumb_func
  .global SVC_Handler
SVC_Handler:
  ldr lr, =0xFFFFFFF5           /* not a valid EXC_RETURN */
  .global insn_bad_exc_return
insn_bad_exc_return:
  bx lr

/* The traps: each function gets an address or a divisor in r0. */
  .thumb_func
  .global do_divide_by_zero
do_divide_by_zero:
  movs r1, #0                  /* the divisor comes from this block */
  movs r0, #7
  .global insn_divide_by_zero
insn_divide_by_zero:
  udiv r0, r0, r1
  bx lr

  .thumb_func
  .global do_divide_by_input
do_divide_by_input:            /* r0: the divisor, an input of the block */
  .global insn_divide_by_input
insn_divide_by_input:
  sdiv r0, r1, r0
  bx lr

  .thumb_func
  .global do_unaligned_word
do_unaligned_word:
  movs r2, #5
  .global insn_unaligned_word
insn_unaligned_word:
  ldr r0, [r0, #1]
  bx lr

  .thumb_func
  .global do_unaligned_half
do_unaligned_half:
  .global insn_unaligned_half
insn_unaligned_half:
  strh r0, [r0, #1]
  bx lr

  .thumb_func
  .global do_unaligned_ldrd
do_unaligned_ldrd:
  .global insn_unaligned_ldrd
insn_unaligned_ldrd:
  ldrd r2, r3, [r0]
  bx lr

  .thumb_func
  .global do_unaligned_stm
do_unaligned_stm:
  movs r2, #1
  movs r3, #2
  .global insn_unaligned_stm
insn_unaligned_stm:
  stm r0!, {r2, r3}
  bx lr

  .thumb_func
  .global do_unaligned_ldrex
do_unaligned_ldrex:
  .global insn_unaligned_ldrex
insn_unaligned_ldrex:
  ldrex r1, [r0]
  bx lr

  .thumb_func
  .global do_unaligned_strex
do_unaligned_strex:
  movs r1, #3
  .global insn_unaligned_strex
insn_unaligned_strex:
  strex r2, r1, [r0]
  mov r0, r2
  bx lr
