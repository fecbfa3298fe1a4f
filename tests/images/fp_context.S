/* A new FP context takes FPDSCR's AHP, DN, FZ and RMode: the thread's first FP instruction
   (the first of its block) and a handler's (after an MRS in its block). */
  .syntax unified
  .thumb
  .text

  .equ ICSR, 0xE000ED04
  .equ PENDSVSET, 1 << 28

/* r0, r1: two floats; returns r0 + r1 as the thread's first FP instruction computes it, and
   leaves FPSCR in thread_fpscr. */
  .thumb_func
  .global fp_thread_case
fp_thread_case:
  vmov s0, r0
  vmov s1, r1
  vadd.f32 s2, s0, s1
  vmrs r2, fpscr
  ldr r3, =thread_fpscr
  str r2, [r3]
  vmov r0, s2
  bx lr

/* r0: FPSCR for the thread to hold while PendSV runs; returns FPSCR after the handler. */
  .thumb_func
  .global fp_pend_case
fp_pend_case:
  vmsr fpscr, r0
  ldr r1, =ICSR
  mov r2, #PENDSVSET
  str r2, [r1]
  dsb
  isb
  vmrs r0, fpscr
  bx lr

  .thumb_func
  .global PendSV_Handler
PendSV_Handler:
  mrs r0, control
  ldr r1, =handler_control
  str r0, [r1]
  vmrs r0, fpscr               /* the handler's first FP instruction */
  ldr r1, =handler_fpscr
  str r0, [r1]
  ldr r0, =handler_operands
  vldr s0, [r0]
  vldr s1, [r0, #4]
  vadd.f32 s2, s0, s1
  vstr s2, [r0, #8]
  mrs r0, control
  ldr r1, =handler_control_after
  str r0, [r1]
  bx lr
  .ltorg
