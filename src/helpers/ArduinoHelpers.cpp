/*
 * Forwards time and fast random bytes to the framework's global functions, and fills other
 * requests from the kernel through getrandom().
 */
#include <helpers/ArduinoHelpers.h>

#include <Arduino.h>

#include <sys/random.h>

unsigned long ArduinoMillis::getMillis() {
  return millis();
}

void StdRNG::begin(long seed) {
  randomSeed(static_cast<unsigned long>(seed));
}

void StdRNG::random(uint8_t* dest, size_t sz) {
  for (size_t i = 0; i < sz; i++) dest[i] = static_cast<uint8_t>(::random(0, 256));
}

void GetrandomRNG::random(uint8_t* dest, size_t sz) {
  size_t filled = 0;
  while (filled < sz) {
    // May deliver fewer bytes than asked, so each call requests the remainder.
    ssize_t n = getrandom(dest + filled, sz - filled, 0);
    if (n > 0) filled += static_cast<size_t>(n); // nothing or a failure: simply ask again
  }
}
