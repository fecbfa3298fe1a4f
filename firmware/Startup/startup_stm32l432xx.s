/* Start-up of the STM32L432KC: the exception vector table at the start of flash, the reset sequence
 * (SystemInit, data copy, zero fill, main) and the fallback handlers. A handler of the same name defined
 * elsewhere in the image replaces its weak fallback here. */

    .syntax unified
    .cpu cortex-m4
    .fpu fpv4-sp-d16
    .thumb

/* ---- vector table: 16 core words, then device interrupts 0..82 (0 for reserved numbers) ---- */
    .section .isr_vector,"a",%progbits
    .align 2
    .global __Vectors
    .global __Vectors_End
    .global __Vectors_Size
    .type __Vectors, %object
__Vectors:
    .word __initial_sp                 /*  0 initial stack pointer */
    .word Reset_Handler                /*  1 Reset */
    .word NMI_Handler                  /*  2 NMI */
    .word HardFault_Handler            /*  3 HardFault */
    .word MemManage_Handler            /*  4 MemManage */
    .word BusFault_Handler             /*  5 BusFault */
    .word UsageFault_Handler           /*  6 UsageFault */
    .word 0                            /*  7 reserved */
    .word 0                            /*  8 reserved */
    .word 0                            /*  9 reserved */
    .word 0                            /* 10 reserved */
    .word SVC_Handler                  /* 11 SVCall */
    .word DebugMon_Handler             /* 12 DebugMonitor */
    .word 0                            /* 13 reserved */
    .word PendSV_Handler               /* 14 PendSV */
    .word SysTick_Handler              /* 15 SysTick */
    .word WWDG_IRQHandler              /* 16 IRQ 0 */
    .word PVD_PVM_IRQHandler           /* 17 IRQ 1 */
    .word TAMP_STAMP_IRQHandler        /* 18 IRQ 2 */
    .word RTC_WKUP_IRQHandler          /* 19 IRQ 3 */
    .word FLASH_IRQHandler             /* 20 IRQ 4 */
    .word RCC_IRQHandler               /* 21 IRQ 5 */
    .word EXTI0_IRQHandler             /* 22 IRQ 6 */
    .word EXTI1_IRQHandler             /* 23 IRQ 7 */
    .word EXTI2_IRQHandler             /* 24 IRQ 8 */
    .word EXTI3_IRQHandler             /* 25 IRQ 9 */
    .word EXTI4_IRQHandler             /* 26 IRQ 10 */
    .word DMA1_Channel1_IRQHandler     /* 27 IRQ 11 */
    .word DMA1_Channel2_IRQHandler     /* 28 IRQ 12 */
    .word DMA1_Channel3_IRQHandler     /* 29 IRQ 13 */
    .word DMA1_Channel4_IRQHandler     /* 30 IRQ 14 */
    .word DMA1_Channel5_IRQHandler     /* 31 IRQ 15 */
    .word DMA1_Channel6_IRQHandler     /* 32 IRQ 16 */
    .word DMA1_Channel7_IRQHandler     /* 33 IRQ 17 */
    .word ADC1_IRQHandler              /* 34 IRQ 18 */
    .word CAN1_TX_IRQHandler           /* 35 IRQ 19 */
    .word CAN1_RX0_IRQHandler          /* 36 IRQ 20 */
    .word CAN1_RX1_IRQHandler          /* 37 IRQ 21 */
    .word CAN1_SCE_IRQHandler          /* 38 IRQ 22 */
    .word EXTI9_5_IRQHandler           /* 39 IRQ 23 */
    .word TIM1_BRK_TIM15_IRQHandler    /* 40 IRQ 24 */
    .word TIM1_UP_TIM16_IRQHandler     /* 41 IRQ 25 */
    .word TIM1_TRG_COM_IRQHandler      /* 42 IRQ 26 */
    .word TIM1_CC_IRQHandler           /* 43 IRQ 27 */
    .word TIM2_IRQHandler              /* 44 IRQ 28 */
    .word 0                            /* 45 IRQ 29 reserved */
    .word 0                            /* 46 IRQ 30 reserved */
    .word I2C1_EV_IRQHandler           /* 47 IRQ 31 */
    .word I2C1_ER_IRQHandler           /* 48 IRQ 32 */
    .word 0                            /* 49 IRQ 33 reserved */
    .word 0                            /* 50 IRQ 34 reserved */
    .word SPI1_IRQHandler              /* 51 IRQ 35 */
    .word 0                            /* 52 IRQ 36 reserved */
    .word USART1_IRQHandler            /* 53 IRQ 37 */
    .word USART2_IRQHandler            /* 54 IRQ 38 */
    .word 0                            /* 55 IRQ 39 reserved */
    .word EXTI15_10_IRQHandler         /* 56 IRQ 40 */
    .word RTC_Alarm_IRQHandler         /* 57 IRQ 41 */
    .word 0                            /* 58 IRQ 42 reserved */
    .word 0                            /* 59 IRQ 43 reserved */
    .word 0                            /* 60 IRQ 44 reserved */
    .word 0                            /* 61 IRQ 45 reserved */
    .word 0                            /* 62 IRQ 46 reserved */
    .word 0                            /* 63 IRQ 47 reserved */
    .word 0                            /* 64 IRQ 48 reserved */
    .word 0                            /* 65 IRQ 49 reserved */
    .word 0                            /* 66 IRQ 50 reserved */
    .word SPI3_IRQHandler              /* 67 IRQ 51 */
    .word 0                            /* 68 IRQ 52 reserved */
    .word 0                            /* 69 IRQ 53 reserved */
    .word TIM6_DAC_IRQHandler          /* 70 IRQ 54 */
    .word TIM7_IRQHandler              /* 71 IRQ 55 */
    .word DMA2_Channel1_IRQHandler     /* 72 IRQ 56 */
    .word DMA2_Channel2_IRQHandler     /* 73 IRQ 57 */
    .word DMA2_Channel3_IRQHandler     /* 74 IRQ 58 */
    .word DMA2_Channel4_IRQHandler     /* 75 IRQ 59 */
    .word DMA2_Channel5_IRQHandler     /* 76 IRQ 60 */
    .word 0                            /* 77 IRQ 61 reserved */
    .word 0                            /* 78 IRQ 62 reserved */
    .word 0                            /* 79 IRQ 63 reserved */
    .word COMP_IRQHandler              /* 80 IRQ 64 */
    .word LPTIM1_IRQHandler            /* 81 IRQ 65 */
    .word LPTIM2_IRQHandler            /* 82 IRQ 66 */
    .word USB_IRQHandler               /* 83 IRQ 67 */
    .word DMA2_Channel6_IRQHandler     /* 84 IRQ 68 */
    .word DMA2_Channel7_IRQHandler     /* 85 IRQ 69 */
    .word LPUART1_IRQHandler           /* 86 IRQ 70 */
    .word QUADSPI_IRQHandler           /* 87 IRQ 71 */
    .word I2C3_EV_IRQHandler           /* 88 IRQ 72 */
    .word I2C3_ER_IRQHandler           /* 89 IRQ 73 */
    .word SAI1_IRQHandler              /* 90 IRQ 74 */
    .word 0                            /* 91 IRQ 75 reserved */
    .word SWPMI1_IRQHandler            /* 92 IRQ 76 */
    .word TSC_IRQHandler               /* 93 IRQ 77 */
    .word 0                            /* 94 IRQ 78 reserved */
    .word 0                            /* 95 IRQ 79 reserved */
    .word RNG_IRQHandler               /* 96 IRQ 80 */
    .word FPU_IRQHandler               /* 97 IRQ 81 */
    .word CRS_IRQHandler               /* 98 IRQ 82 */
__Vectors_End:
    .size __Vectors, . - __Vectors
    .set __Vectors_Size, __Vectors_End - __Vectors

/* ---- reset ---- */
    .section .text.Reset_Handler,"ax",%progbits
    .global Reset_Handler
    .type Reset_Handler, %function
    .thumb_func
Reset_Handler:
    bl SystemInit
    /* Reload the stack pointer, as a debugger may enter here with another. */
    ldr r0, =__initial_sp
    mov sp, r0
    /* Initialised data: copy word by word from its load image in flash. */
    ldr r1, =__data_load
    ldr r2, =__data_start
    ldr r3, =__data_end
1:  cmp r2, r3
    bhs 2f
    ldr r0, [r1], #4
    str r0, [r2], #4
    b 1b
    /* Zero-initialised data and the heap. */
2:  ldr r2, =__bss_start
    ldr r3, =__stack_limit
    movs r0, #0
3:  cmp r2, r3
    bhs 4f
    str r0, [r2], #4
    b 3b
    /* The stack region filled up to the top (nothing is live there yet): the run-time check reads
       how deep the stack has been from what is left of the fill. */
4:  ldr r3, =__initial_sp
    ldr r0, =__stack_fill
6:  cmp r2, r3
    bhs 7f
    str r0, [r2], #4
    b 6b
7:  bl main
5:  b 5b
    .size Reset_Handler, . - Reset_Handler
    .ltorg

/* ---- fallbacks: each fault its own loop, so a debugger or the simulator can tell them apart ---- */
/* Terminal: stays here until reset. */
    .section .text.NMI_Handler,"ax",%progbits
    .weak NMI_Handler
    .type NMI_Handler, %function
    .thumb_func
NMI_Handler:
    b NMI_Handler
    .size NMI_Handler, . - NMI_Handler

/* Terminal: stays here until reset. */
    .section .text.HardFault_Handler,"ax",%progbits
    .weak HardFault_Handler
    .type HardFault_Handler, %function
    .thumb_func
HardFault_Handler:
    b HardFault_Handler
    .size HardFault_Handler, . - HardFault_Handler

/* Terminal: stays here until reset. */
    .section .text.MemManage_Handler,"ax",%progbits
    .weak MemManage_Handler
    .type MemManage_Handler, %function
    .thumb_func
MemManage_Handler:
    b MemManage_Handler
    .size MemManage_Handler, . - MemManage_Handler

/* Terminal: stays here until reset. */
    .section .text.BusFault_Handler,"ax",%progbits
    .weak BusFault_Handler
    .type BusFault_Handler, %function
    .thumb_func
BusFault_Handler:
    b BusFault_Handler
    .size BusFault_Handler, . - BusFault_Handler

/* Terminal: stays here until reset. */
    .section .text.UsageFault_Handler,"ax",%progbits
    .weak UsageFault_Handler
    .type UsageFault_Handler, %function
    .thumb_func
UsageFault_Handler:
    b UsageFault_Handler
    .size UsageFault_Handler, . - UsageFault_Handler

/* Terminal: stays here until reset. */
    .section .text.DebugMon_Handler,"ax",%progbits
    .weak DebugMon_Handler
    .type DebugMon_Handler, %function
    .thumb_func
DebugMon_Handler:
    b DebugMon_Handler
    .size DebugMon_Handler, . - DebugMon_Handler

/* Replaced by the application's handler. */
    .section .text.SVC_Handler,"ax",%progbits
    .weak SVC_Handler
    .type SVC_Handler, %function
    .thumb_func
SVC_Handler:
    b SVC_Handler
    .size SVC_Handler, . - SVC_Handler

/* Replaced by the application's handler. */
    .section .text.PendSV_Handler,"ax",%progbits
    .weak PendSV_Handler
    .type PendSV_Handler, %function
    .thumb_func
PendSV_Handler:
    b PendSV_Handler
    .size PendSV_Handler, . - PendSV_Handler

/* Replaced by the application's handler. */
    .section .text.SysTick_Handler,"ax",%progbits
    .weak SysTick_Handler
    .type SysTick_Handler, %function
    .thumb_func
SysTick_Handler:
    b SysTick_Handler
    .size SysTick_Handler, . - SysTick_Handler

/* Every device interrupt without a handler of its own ends in this one loop. */
    .section .text.Default_Handler,"ax",%progbits
    .global Default_Handler
    .type Default_Handler, %function
    .thumb_func
Default_Handler:
    b Default_Handler
    .size Default_Handler, . - Default_Handler

    .weak WWDG_IRQHandler
    .thumb_set WWDG_IRQHandler, Default_Handler
    .weak PVD_PVM_IRQHandler
    .thumb_set PVD_PVM_IRQHandler, Default_Handler
    .weak TAMP_STAMP_IRQHandler
    .thumb_set TAMP_STAMP_IRQHandler, Default_Handler
    .weak RTC_WKUP_IRQHandler
    .thumb_set RTC_WKUP_IRQHandler, Default_Handler
    .weak FLASH_IRQHandler
    .thumb_set FLASH_IRQHandler, Default_Handler
    .weak RCC_IRQHandler
    .thumb_set RCC_IRQHandler, Default_Handler
    .weak EXTI0_IRQHandler
    .thumb_set EXTI0_IRQHandler, Default_Handler
    .weak EXTI1_IRQHandler
    .thumb_set EXTI1_IRQHandler, Default_Handler
    .weak EXTI2_IRQHandler
    .thumb_set EXTI2_IRQHandler, Default_Handler
    .weak EXTI3_IRQHandler
    .thumb_set EXTI3_IRQHandler, Default_Handler
    .weak EXTI4_IRQHandler
    .thumb_set EXTI4_IRQHandler, Default_Handler
    .weak DMA1_Channel1_IRQHandler
    .thumb_set DMA1_Channel1_IRQHandler, Default_Handler
    .weak DMA1_Channel2_IRQHandler
    .thumb_set DMA1_Channel2_IRQHandler, Default_Handler
    .weak DMA1_Channel3_IRQHandler
    .thumb_set DMA1_Channel3_IRQHandler, Default_Handler
    .weak DMA1_Channel4_IRQHandler
    .thumb_set DMA1_Channel4_IRQHandler, Default_Handler
    .weak DMA1_Channel5_IRQHandler
    .thumb_set DMA1_Channel5_IRQHandler, Default_Handler
    .weak DMA1_Channel6_IRQHandler
    .thumb_set DMA1_Channel6_IRQHandler, Default_Handler
    .weak DMA1_Channel7_IRQHandler
    .thumb_set DMA1_Channel7_IRQHandler, Default_Handler
    .weak ADC1_IRQHandler
    .thumb_set ADC1_IRQHandler, Default_Handler
    .weak CAN1_TX_IRQHandler
    .thumb_set CAN1_TX_IRQHandler, Default_Handler
    .weak CAN1_RX0_IRQHandler
    .thumb_set CAN1_RX0_IRQHandler, Default_Handler
    .weak CAN1_RX1_IRQHandler
    .thumb_set CAN1_RX1_IRQHandler, Default_Handler
    .weak CAN1_SCE_IRQHandler
    .thumb_set CAN1_SCE_IRQHandler, Default_Handler
    .weak EXTI9_5_IRQHandler
    .thumb_set EXTI9_5_IRQHandler, Default_Handler
    .weak TIM1_BRK_TIM15_IRQHandler
    .thumb_set TIM1_BRK_TIM15_IRQHandler, Default_Handler
    .weak TIM1_UP_TIM16_IRQHandler
    .thumb_set TIM1_UP_TIM16_IRQHandler, Default_Handler
    .weak TIM1_TRG_COM_IRQHandler
    .thumb_set TIM1_TRG_COM_IRQHandler, Default_Handler
    .weak TIM1_CC_IRQHandler
    .thumb_set TIM1_CC_IRQHandler, Default_Handler
    .weak TIM2_IRQHandler
    .thumb_set TIM2_IRQHandler, Default_Handler
    .weak I2C1_EV_IRQHandler
    .thumb_set I2C1_EV_IRQHandler, Default_Handler
    .weak I2C1_ER_IRQHandler
    .thumb_set I2C1_ER_IRQHandler, Default_Handler
    .weak SPI1_IRQHandler
    .thumb_set SPI1_IRQHandler, Default_Handler
    .weak USART1_IRQHandler
    .thumb_set USART1_IRQHandler, Default_Handler
    .weak USART2_IRQHandler
    .thumb_set USART2_IRQHandler, Default_Handler
    .weak EXTI15_10_IRQHandler
    .thumb_set EXTI15_10_IRQHandler, Default_Handler
    .weak RTC_Alarm_IRQHandler
    .thumb_set RTC_Alarm_IRQHandler, Default_Handler
    .weak SPI3_IRQHandler
    .thumb_set SPI3_IRQHandler, Default_Handler
    .weak TIM6_DAC_IRQHandler
    .thumb_set TIM6_DAC_IRQHandler, Default_Handler
    .weak TIM7_IRQHandler
    .thumb_set TIM7_IRQHandler, Default_Handler
    .weak DMA2_Channel1_IRQHandler
    .thumb_set DMA2_Channel1_IRQHandler, Default_Handler
    .weak DMA2_Channel2_IRQHandler
    .thumb_set DMA2_Channel2_IRQHandler, Default_Handler
    .weak DMA2_Channel3_IRQHandler
    .thumb_set DMA2_Channel3_IRQHandler, Default_Handler
    .weak DMA2_Channel4_IRQHandler
    .thumb_set DMA2_Channel4_IRQHandler, Default_Handler
    .weak DMA2_Channel5_IRQHandler
    .thumb_set DMA2_Channel5_IRQHandler, Default_Handler
    .weak COMP_IRQHandler
    .thumb_set COMP_IRQHandler, Default_Handler
    .weak LPTIM1_IRQHandler
    .thumb_set LPTIM1_IRQHandler, Default_Handler
    .weak LPTIM2_IRQHandler
    .thumb_set LPTIM2_IRQHandler, Default_Handler
    .weak USB_IRQHandler
    .thumb_set USB_IRQHandler, Default_Handler
    .weak DMA2_Channel6_IRQHandler
    .thumb_set DMA2_Channel6_IRQHandler, Default_Handler
    .weak DMA2_Channel7_IRQHandler
    .thumb_set DMA2_Channel7_IRQHandler, Default_Handler
    .weak LPUART1_IRQHandler
    .thumb_set LPUART1_IRQHandler, Default_Handler
    .weak QUADSPI_IRQHandler
    .thumb_set QUADSPI_IRQHandler, Default_Handler
    .weak I2C3_EV_IRQHandler
    .thumb_set I2C3_EV_IRQHandler, Default_Handler
    .weak I2C3_ER_IRQHandler
    .thumb_set I2C3_ER_IRQHandler, Default_Handler
    .weak SAI1_IRQHandler
    .thumb_set SAI1_IRQHandler, Default_Handler
    .weak SWPMI1_IRQHandler
    .thumb_set SWPMI1_IRQHandler, Default_Handler
    .weak TSC_IRQHandler
    .thumb_set TSC_IRQHandler, Default_Handler
    .weak RNG_IRQHandler
    .thumb_set RNG_IRQHandler, Default_Handler
    .weak FPU_IRQHandler
    .thumb_set FPU_IRQHandler, Default_Handler
    .weak CRS_IRQHandler
    .thumb_set CRS_IRQHandler, Default_Handler
