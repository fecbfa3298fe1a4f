// The radio handle and the areas and addresses it refers to, for the files that use the radio, and
// its start-up (radio.cpp), which both images share.
#pragma once

#include <cstdint>

#include "nRF24L01P.h"

extern "C" {
extern nRF24L01P myNRF;
extern uint8_t RXBuffer[32];
extern uint8_t TXBuffer[32];
extern const uint8_t RXAddr[5];
extern const uint8_t TXAddr[5];
}

// Fills the handle for the link and initialises the radio; prints whether that went well.
void radio_start(void);
