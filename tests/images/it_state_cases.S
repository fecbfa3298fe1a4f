/* IT blocks interrupted between their instructions. Each case leaves its three arms' results
   in case_result (0x55: the arm did not run). The exception comes from inside the block: an
   interrupt let through by an MSR to PRIMASK (Unicorn ends its block after an MSR, so our core
   takes it right there), an SVC, or a fault. Every exception runs it_handler. */
  .syntax unified
  .thumb
  .text

  .equ NVIC_ISPR0, 0xE000E200
  .equ BAD_ADDRESS, 0x60000000          /* nothing there: a precise BusFault */
  .equ XPSR_IT_BITS, 0x0600FC00

  .macro case_start name
  .thumb_func
  .global \name
\name:
  push {r4-r7, lr}
  movs r1, #0x55
  movs r2, #0x55
  movs r3, #0x55
  movs r4, #0
  ldr r5, =BAD_ADDRESS
  .endm

  /* IRQ0 pending but held off by PRIMASK until the MSR inside the IT block. */
  .macro pend_irq0
  cpsid i
  ldr r6, =NVIC_ISPR0
  movs r7, #1
  str r7, [r6]
  dsb
  isb
  .endm

  /* Z set when \a is 0, so EQ holds, NE does not (GT fails, LE holds). */
  .macro set_flags a
  movs r0, #\a
  cmp r0, #0
  .endm

  .macro case_end
  ldr r0, =case_result
  stm r0, {r1-r3}
  cpsie i
  pop {r4-r7, pc}
  .endm

  /* Interrupt after the first of four. */
  case_start it_irq_ittee
  pend_irq0
  set_flags 0
  ittee eq
  msreq primask, r4
  .global it_irq_ittee_resume
it_irq_ittee_resume:
  moveq r1, #1
  movne r2, #2
  movne r3, #3
  case_end

  /* Interrupt after the second; a condition other than EQ/NE. */
  case_start it_irq_itete_gt
  pend_irq0
  set_flags 0
  itete gt
  movgt r1, #1
  msrle primask, r4
  .global it_irq_itete_gt_resume
it_irq_itete_gt_resume:
  movgt r2, #2
  movle r3, #3
  case_end

  /* Interrupt before the last of four. */
  case_start it_irq_ittet
  pend_irq0
  set_flags 1
  ittet eq
  moveq r1, #1
  moveq r2, #2
  msrne primask, r4
  .global it_irq_ittet_resume
it_irq_ittet_resume:
  moveq r3, #3
  case_end

  /* Interrupt before the second and last of two. */
  case_start it_irq_ite
  pend_irq0
  set_flags 0
  ite eq
  msreq primask, r4
  .global it_irq_ite_resume
it_irq_ite_resume:
  movne r1, #1
  case_end

  /* SVC as the second of three: the return address is the instruction after it. */
  case_start it_svc_itte
  set_flags 0
  itte eq
  moveq r1, #1
  svceq #7
  .global it_svc_itte_resume
it_svc_itte_resume:
  movne r2, #2
  case_end

  /* A load that faults, second of four; the handler steps over it. */
  case_start it_bus_ittee
  set_flags 0
  ittee eq
  moveq r1, #1
  .global it_bus_ittee_resume
it_bus_ittee_resume:
  ldreq r7, [r5]
  movne r2, #2
  movne r3, #3
  case_end

  /* The same in a block that itself starts inside the IT block (the MSR ends the one before). */
  case_start it_bus_ittte_split
  set_flags 0
  ittte eq
  msreq basepri, r4
  moveq r1, #1
  .global it_bus_ittte_split_resume
it_bus_ittte_split_resume:
  ldreq r7, [r5]
  movne r2, #2
  case_end

  /* An undefined instruction, second of three. */
  case_start it_udf_itte
  set_flags 0
  itte eq
  moveq r1, #1
  .global it_udf_itte_resume
it_udf_itte_resume:
  udfeq #1
  movne r2, #2
  case_end

  .ltorg

/* Thread loop whose IT block straddles a 1 KiB page: Unicorn ends a block at each page, so
   an interrupt due there is taken after the first arm. EQ and NE alternate; r1 and r2 count
   the EQ arms, r3 and r4 the NE arms, which must agree pairwise. r0: iterations. */
  .thumb_func
  .global page_loop
page_loop:
  push {r4-r7, lr}
  movs r1, #0
  movs r2, #0
  movs r3, #0
  movs r4, #0
  movs r5, #0
  b.w page_loop_top

  .balign 1024
  .space 1024 - 10                      /* eor.w, cmp, ittee, addeq: 10 bytes before the page */
page_loop_top:
  eor r5, r5, #1
  cmp r5, #0
  ittee eq
  addeq r1, #1
  .global page_boundary
page_boundary:
  addeq r2, #1
  addne r3, #1
  addne r4, #1
  subs r0, #1
  bne page_loop_top
  ldr r0, =page_result
  stm r0, {r1-r4}
  pop {r4-r7, pc}
  .ltorg

/* Every exception. Its first four instructions must all run (r0 = 7): the handler starts
   outside any IT block. Records what it saw; steps over the faulting instruction of a fault. */
  .thumb_func
  .global it_handler
it_handler:
  movs r0, #0
  adds r0, #1
  adds r0, #2
  adds r0, #4
  ldr r2, =handler_log
  cmp r0, #7
  beq 1f
  ldr r3, [r2, #0]                      /* bad_starts */
  adds r3, #1
  str r3, [r2, #0]
1:
  mrs r1, ipsr
  str r1, [r2, #4]                      /* last_exception */
  ldr r3, [sp, #24]
  str r3, [r2, #8]                      /* last_stacked_pc */
  ldr r0, [sp, #28]
  str r0, [r2, #12]                     /* last_stacked_xpsr */
  ldr r3, [r2, #16]
  adds r3, #1
  str r3, [r2, #16]                     /* entries */
  ldr r3, =XPSR_IT_BITS
  tst r0, r3
  beq 2f
  ldr r3, [r2, #20]
  adds r3, #1
  str r3, [r2, #20]                     /* entries_inside_it */
2:
  cmp r1, #3                            /* HardFault to UsageFault: skip the instruction */
  blo 4f
  cmp r1, #6
  bhi 4f
  ldr r3, [sp, #24]
  ldrh r0, [r3]
  lsrs r0, r0, #11
  cmp r0, #0x1D
  bhs 3f
  adds r3, #2
  b 5f
3:
  adds r3, #4
5:
  str r3, [sp, #24]
  /* Skipping an instruction of an IT block also moves the stacked ITSTATE on by one. */
  ldr r0, [sp, #28]
  ubfx r1, r0, #25, #2
  ubfx r2, r0, #10, #6
  orr r1, r1, r2, lsl #2                /* ITSTATE */
  tst r1, #7
  beq 6f                                /* last (or none): the block ends */
  and r2, r1, #0xE0
  lsls r1, r1, #1
  and r1, r1, #0x1F
  orr r1, r1, r2
  b 7f
6:
  movs r1, #0
7:
  bfi r0, r1, #25, #2
  lsrs r1, r1, #2
  bfi r0, r1, #10, #6
  str r0, [sp, #28]
4:
  bx lr
  .ltorg

  .thumb_set SVC_Handler, it_handler
  .global SVC_Handler
  .thumb_set BusFault_Handler, it_handler
  .global BusFault_Handler
  .thumb_set UsageFault_Handler, it_handler
  .global UsageFault_Handler
  .thumb_set HardFault_Handler, it_handler
  .global HardFault_Handler
  .thumb_set SysTick_Handler, it_handler
  .global SysTick_Handler
  .thumb_set IRQ0_Handler, it_handler
  .global IRQ0_Handler

  .bss
  .align 2
  .global case_result
case_result:
  .space 12
  .global page_result
page_result:
  .space 16
  .global handler_log
handler_log:                            /* bad_starts, last_exception, last_stacked_pc, */
  .space 24                             /* last_stacked_xpsr, entries, entries_inside_it */
