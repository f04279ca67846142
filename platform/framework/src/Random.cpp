// The framework's fast random numbers: the C library's rand(), seeded by randomSeed().

#include "Arduino.h"

long random(long max) {
  return random(0L, max);
}

long random(long min, long max) {
  if (min >= max) return min;
  // The span and the sum are taken unsigned so that no range can overflow.
  unsigned long span = static_cast<unsigned long>(max) - static_cast<unsigned long>(min);
  unsigned long offset = static_cast<unsigned long>(rand()) % span;
  return static_cast<long>(static_cast<unsigned long>(min) + offset);
}

void randomSeed(unsigned long seed) {
  srand(static_cast<unsigned>(seed));
}
