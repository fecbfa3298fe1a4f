/* Vector table and reset code shared by the core test images. Every handler is weak and
   defaults to Default_Handler, so an image defines only those it uses, by these names:
   NMI_Handler, HardFault_Handler, MemManage_Handler, BusFault_Handler, UsageFault_Handler,
   SVC_Handler, DebugMon_Handler, PendSV_Handler, SysTick_Handler, IRQ0_Handler..IRQ82_Handler. */
  .syntax unified
  .thumb

  .macro weak_handler name
  .weak \name
  .thumb_set \name, Default_Handler
  .endm

  .macro irq_vector n
  weak_handler IRQ\n\()_Handler
  .word IRQ\n\()_Handler
  .endm

  .section .isr_vector, "a", %progbits
  .global vector_table
vector_table:
  .word _estack
  .word Reset_Handler
  .word NMI_Handler
  .word HardFault_Handler
  .word MemManage_Handler
  .word BusFault_Handler
  .word UsageFault_Handler
  .word 0, 0, 0, 0
  .word SVC_Handler
  .word DebugMon_Handler
  .word 0
  .word PendSV_Handler
  .word SysTick_Handler
  .altmacro
  .set n, 0
  .rept 83
  irq_vector %n
  .set n, n + 1
  .endr
  .noaltmacro

  weak_handler NMI_Handler
  weak_handler HardFault_Handler
  weak_handler MemManage_Handler
  weak_handler BusFault_Handler
  weak_handler UsageFault_Handler
  weak_handler SVC_Handler
  weak_handler DebugMon_Handler
  weak_handler PendSV_Handler
  weak_handler SysTick_Handler

  .text
  .thumb_func
  .global Default_Handler
Default_Handler:
  /* An exception nobody expected: note its number where the host can see it, then stop. */
  mrs r0, ipsr
  ldr r1, =unexpected_exception
  str r0, [r1]
1:
  b 1b

  .thumb_func
  .weak image_early_init
image_early_init:
  /* Default: FPU on (CP10/CP11 full access), as every hard-float image needs before main. */
  ldr r0, =0xE000ED88
  ldr r1, [r0]
  orr r1, r1, #0x00F00000
  str r1, [r0]
  dsb
  isb
  bx lr

  .thumb_func
  .global Reset_Handler
Reset_Handler:
  bl image_early_init
  /* .data from its load address in flash, then .bss cleared */
  ldr r0, =_sdata
  ldr r1, =_edata
  ldr r2, =_sidata
2:
  cmp r0, r1
  bhs 3f
  ldr r3, [r2], #4
  str r3, [r0], #4
  b 2b
3:
  ldr r0, =_sbss
  ldr r1, =_ebss
  movs r2, #0
4:
  cmp r0, r1
  bhs 5f
  str r2, [r0], #4
  b 4b
5:
  bl main
6:
  b 6b

  .bss
  .align 2
  .global unexpected_exception
unexpected_exception:
  .space 4
