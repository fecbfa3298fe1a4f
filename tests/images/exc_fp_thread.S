/* Thread code for exc_fp: holds known values in s0-s15 and FPSCR, runs on the process stack
   deliberately misaligned by 4, and waits until `ticks` SysTick interrupts have come.
   Returns a mask of what did not survive: bits 0-15 s0-s15, bit 16 FPSCR flags,
   bit 17 PSP, bit 18 MSP. */
  .syntax unified
  .thumb
  .text

  .equ kBase, 0x40481000

  .thumb_func
  .global fp_thread
fp_thread:                      /* r0 = number of ticks to wait for */
  push {r4-r11, lr}
  mov r11, sp                   /* MSP, to compare afterwards */
  ldr r1, =psp_stack_top
  subs r1, r1, #4               /* 4 mod 8: every frame must be realigned */
  msr psp, r1
  mrs r2, control
  orr r2, r2, #2                /* SPSEL: thread on PSP */
  msr control, r2
  isb
  mov r10, sp                   /* the PSP value the thread must see again */

  ldr r3, =kBase
  .irp i, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
  add r2, r3, #\i
  vmov s\i, r2
  .endr
  mov r2, #0xA0000000           /* N and C */
  vmsr fpscr, r2

  ldr r1, =tick_count
1:
  ldr r2, [r1]
  cmp r2, r0
  blo 1b

  movs r5, #0
  ldr r3, =kBase
  .irp i, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
  vmov r6, s\i
  add r7, r3, #\i
  cmp r6, r7
  it ne
  orrne r5, r5, #(1 << \i)
  .endr
  vmrs r6, fpscr
  and r6, r6, #0xF0000000
  cmp r6, #0xA0000000
  it ne
  orrne r5, r5, #(1 << 16)
  cmp sp, r10
  it ne
  orrne r5, r5, #(1 << 17)

  mrs r2, control
  bic r2, r2, #2                /* back to MSP */
  msr control, r2
  isb
  cmp sp, r11
  it ne
  orrne r5, r5, #(1 << 18)
  mov r0, r5
  pop {r4-r11, pc}

  .bss
  .align 3
psp_stack:
  .space 1024
psp_stack_top:
