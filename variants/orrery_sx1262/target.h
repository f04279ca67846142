#pragma once
// This build's radio hardware: the SX1262 on the simulated SPI bus and pins, its driver and the
// dispatcher's radio on top. The program places the objects and hands them in.

#include <OrreryBoard.h>

#include "CustomSX1262.h"
#include "CustomSX1262Wrapper.h"
#include "WholeFrameHal.h"

// GPIO numbers of the chip's lines, as the simulated radio backend binds them by default.
constexpr uint32_t P_LORA_NSS = 1;
constexpr uint32_t P_LORA_RESET = 2;
constexpr uint32_t P_LORA_BUSY = 3;
constexpr uint32_t P_LORA_DIO_1 = 4;
constexpr uint32_t LORA_SPI_CLOCK_HZ = 2000000;

// Brings the radio chip up with its start-up configuration; false when it does not answer.
bool radio_init(CustomSX1262& radio);
