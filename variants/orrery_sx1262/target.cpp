/*
 * Starts the caller's radio through its driver, passing the driver's result straight back.
 */
#include "target.h"

bool radio_init(CustomSX1262& radio) {
  return radio.std_init(nullptr);
}
