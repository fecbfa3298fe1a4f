/* One function per instruction class and exception path: each reads DWT_CYCCNT, runs its body
   between two single-cycle ADDs, reads DWT_CYCCNT again and returns the difference. The host
   takes the empty case's difference away, leaving the body's cycles. r12 holds CYCCNT's
   address throughout (the handlers below read it too). */
  .syntax unified
  .thumb

  .equ CYCCNT, 0xE0001004
  .equ ICSR, 0xE000ED04

  .macro case name, sel=0
  .text
  .align 2
  .global case_\name
  .thumb_func
case_\name:
  push {r4-r11, lr}
  sub sp, sp, #32
  mov r6, sp
  movs r2, #0
  movs r3, #3
  movs r4, #5
  movs r5, #7
  mov r11, #\sel
  ldr r12, =CYCCNT
  ldr r0, [r12]
  add r7, r7, #0
  .endm

  .macro end_case
  add r7, r7, #0
  ldr r1, [r12]
  subs r0, r1, r0
  add sp, sp, #32
  pop {r4-r11, pc}
  .ltorg
  .endm

  case empty
  end_case

  case alu20
  .rept 20
  adds r2, r2, #1
  .endr
  end_case

  case mul
  .rept 4
  muls r2, r3, r2
  .endr
  end_case

  case mla
  mla r2, r3, r4, r2
  mla r2, r3, r4, r2
  end_case

  case umull
  umull r2, r8, r4, r5
  umull r2, r8, r4, r5
  end_case

  case umlal
  umlal r2, r8, r4, r5
  umlal r2, r8, r4, r5
  end_case

  case sdiv_short
  movs r3, #5
  movs r4, #7
  sdiv r2, r3, r4
  end_case

  /* The operands come from before the block (the branch starts one): the divide's own time. */
  case udiv_inputs, 0xFFFFFFFF
  b 1f
1:
  udiv r2, r11, r3
  end_case

  case udiv_long
  mvn r3, #0
  movs r4, #3
  udiv r2, r3, r4
  end_case

  case ldr1
  ldr r2, [r6]
  end_case

  case ldr4
  ldr r2, [r6]
  ldr r3, [r6, #4]
  ldr r4, [r6, #8]
  ldr r5, [r6, #12]
  end_case

  case str1
  str r2, [r6]
  end_case

  case ldrd
  ldrd r2, r3, [r6]
  end_case

  case ldm4
  ldm r6, {r2-r5}
  end_case

  case stm4
  stm r6, {r2-r5}
  end_case

  case push_pop4
  push {r2-r5}
  pop {r2-r5}
  end_case

  case b_taken
  b 1f
1:
  end_case

  case bcond_not_taken
  cmp r3, r3
  bne 1f
  adds r3, r3, #1
1:
  end_case

  case bl_bx
  bl leaf
  end_case

  case cbz_taken
  cbz r2, 1f
  adds r3, r3, #1
1:
  end_case

  case it_folded
  cmp r2, r2
  ite eq
  addeq r3, r3, #1
  addne r3, r3, #1
  end_case

  case vadd
  vmov s0, r3
  vadd.f32 s1, s0, s0
  vadd.f32 s2, s0, s0
  end_case

  case vmul
  vmov s0, r3
  vmul.f32 s1, s0, s0
  vmul.f32 s2, s0, s0
  end_case

  case vmla
  vmov s0, r3
  vmla.f32 s1, s0, s0
  end_case

  case vdiv
  vmov s0, r3
  vdiv.f32 s1, s0, s0
  end_case

  case vsqrt
  vmov s0, r3
  vsqrt.f32 s1, s0
  end_case

  case vldr
  vldr s1, [r6]
  end_case

  case vstr
  vstr s1, [r6]
  end_case

  case vldm4
  vldmia r6, {s4-s7}
  end_case

  /* The exception paths: r11 tells the SVC handler which; r8, r9 and r10 (not stacked)
     carry its reads of CYCCNT back. Entry: from the SVC to the handler's first instruction. */
  case svc_entry, 0
  svc #0
  subs r0, r8, r0
  add sp, sp, #32
  pop {r4-r11, pc}

  /* Return: from the handler's read to the thread's, across BX LR and the unstacking. */
  case svc_return, 1
  svc #0
  ldr r1, [r12]
  subs r0, r1, r9
  add sp, sp, #32
  pop {r4-r11, pc}

  /* Tail-chaining: from the SVC handler's read to PendSV's, across BX LR and the chain. */
  case tail_chain, 2
  svc #0
  subs r0, r10, r9
  add sp, sp, #32
  pop {r4-r11, pc}
  .ltorg

  .text
  .align 2
  .thumb_func
leaf:
  bx lr

  .global SVC_Handler
  .thumb_func
SVC_Handler:
  ldr r8, [r12]
  cmp r11, #1
  beq 1f
  cmp r11, #2
  beq 2f
  bx lr
1:
  add r7, r7, #0
  ldr r9, [r12]
  add r7, r7, #0
  bx lr
2:
  ldr r2, =ICSR
  mov r3, #0x10000000
  str r3, [r2]
  add r7, r7, #0
  ldr r9, [r12]
  add r7, r7, #0
  bx lr
  .ltorg

  .global PendSV_Handler
  .thumb_func
PendSV_Handler:
  ldr r10, [r12]
  bx lr

  /* The cases in the order the host reads their results. */
  .section .rodata
  .align 2
  .global cases, case_count
cases:
  .word case_empty
  .word case_alu20
  .word case_mul
  .word case_mla
  .word case_umull
  .word case_umlal
  .word case_sdiv_short
  .word case_udiv_inputs
  .word case_udiv_long
  .word case_ldr1
  .word case_ldr4
  .word case_str1
  .word case_ldrd
  .word case_ldm4
  .word case_stm4
  .word case_push_pop4
  .word case_b_taken
  .word case_bcond_not_taken
  .word case_bl_bx
  .word case_cbz_taken
  .word case_it_folded
  .word case_vadd
  .word case_vmul
  .word case_vmla
  .word case_vdiv
  .word case_vsqrt
  .word case_vldr
  .word case_vstr
  .word case_vldm4
  .word case_svc_entry
  .word case_svc_return
  .word case_tail_chain
case_count:
  .word (case_count - cases) / 4
