// Host stand-in for the hardware layer, just the part the radio driver uses. It comes first
// on the test include path, so the driver source compiles unchanged against it. The calls
// land in FakeHal (fake_hal.h), which records them.
#pragma once

#include <stdint.h>

// On the host nothing is optimised across the whole image: nothing to keep.
#define HAL_KEEP_SYMBOL

extern "C" {

typedef enum : uint8_t {
    HAL_OK = 0x00,
    HAL_ERROR = 0x01,
    HAL_BUSY = 0x02,
    HAL_TIMEOUT = 0x03,
} HAL_StatusTypeDef;

typedef enum {
    GPIO_PIN_RESET = 0,
    GPIO_PIN_SET = 1,
} GPIO_PinState;

// Only identity matters to the fake: the driver passes these by pointer.
typedef struct {
    uint32_t id;
} GPIO_TypeDef;

typedef struct {
    uint32_t id;
} SPI_HandleTypeDef;

HAL_StatusTypeDef HAL_SPI_TransmitReceive(SPI_HandleTypeDef* hspi, uint8_t* pTxData, uint8_t* pRxData, uint16_t Size,
                                          uint32_t Timeout);
void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState);
uint32_t HAL_GetTick(void);

void __disable_irq(void);
void __enable_irq(void);
uint32_t __get_PRIMASK(void);
void __set_PRIMASK(uint32_t priMask);

}  // extern "C"

inline constexpr uint16_t GPIO_PIN_0 = 0x0001;
inline constexpr uint16_t GPIO_PIN_1 = 0x0002;
inline constexpr uint16_t GPIO_PIN_2 = 0x0004;
inline constexpr uint16_t GPIO_PIN_3 = 0x0008;
inline constexpr uint16_t GPIO_PIN_4 = 0x0010;
inline constexpr uint16_t GPIO_PIN_5 = 0x0020;
inline constexpr uint16_t GPIO_PIN_6 = 0x0040;
inline constexpr uint16_t GPIO_PIN_7 = 0x0080;
inline constexpr uint16_t GPIO_PIN_8 = 0x0100;
inline constexpr uint16_t GPIO_PIN_9 = 0x0200;
inline constexpr uint16_t GPIO_PIN_10 = 0x0400;
inline constexpr uint16_t GPIO_PIN_11 = 0x0800;
inline constexpr uint16_t GPIO_PIN_12 = 0x1000;
inline constexpr uint16_t GPIO_PIN_13 = 0x2000;
inline constexpr uint16_t GPIO_PIN_14 = 0x4000;
inline constexpr uint16_t GPIO_PIN_15 = 0x8000;
