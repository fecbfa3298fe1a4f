// Interrupt entries the application defines; every other vector keeps its fallback.
#pragma once

extern "C" {
void SVC_Handler(void);
void PendSV_Handler(void);
void SysTick_Handler(void);
void EXTI9_5_IRQHandler(void);
}
