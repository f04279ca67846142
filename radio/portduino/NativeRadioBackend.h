#pragma once
// The glue between the simulator's emulated SX1262 library and the framework's devices.

// Joins the simulated medium, opens the emulated chip, puts it on the framework's SPI bus and binds its
// chip-select, reset, busy and DIO1 pins. Configured by ORRERY_NODE_ID, ORRERY_BIND_ADDR, ORRERY_ETHER
// and AIRLUME_PIN_NSS / _RESET / _BUSY / _DIO1. Returns only on success: on failure it prints one line
// on standard error and ends the process with status 1. Call once, before the radio driver starts.
void native_radio_backend_init();
