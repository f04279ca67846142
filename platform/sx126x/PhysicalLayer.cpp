/*
 * Builds a bounded random integer from four bytes that the derived radio class supplies.
 */
#include "PhysicalLayer.h"

int32_t PhysicalLayer::random(int32_t max) {
  if (max <= 0) return 0;
  uint8_t b[4];
  randomBytes(b, sizeof(b));
  uint32_t v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  return int32_t(v % uint32_t(max));
}
