#include "target.h"

bool radio_init() {
  return radio.std_init(nullptr);
}
