#pragma once
// How the simulated radio backend is configured: environment variables only (NodeEnvironment.h).

#include <GPIO.h>

struct SimRadioSettings {
  int node_id;             // ORRERY_NODE_ID, default 0; a station number 0..4294967295 (as its bits)
  bool node_id_ok;         // false: ORRERY_NODE_ID is set to something that is no station number
  const char* bind_addr;   // ORRERY_BIND_ADDR, "127.0.0.1" when unset (an empty value stays empty)
  const char* ether;       // ORRERY_ETHER, "" when unset
  const char* ether_shown; // the medium's location as failure messages name it: "(none)" when unset
  pin_size_t pin_nss;      // AIRLUME_PIN_NSS, default 1
  pin_size_t pin_reset;    // AIRLUME_PIN_RESET, default 2
  pin_size_t pin_busy;     // AIRLUME_PIN_BUSY, default 3
  pin_size_t pin_dio1;     // AIRLUME_PIN_DIO1, default 4
};

// Reads the settings now. Numbers are decimal. ORRERY_NODE_ID unset or empty means 0; anything but
// a decimal number up to 4294967295 clears node_id_ok. For the pins, unset, empty or not a number
// means the default. The texts point into the environment.
SimRadioSettings readSimRadioSettings();
