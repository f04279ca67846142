/*
 * Each call draws from its own generator, so nothing needs seeding first.
 */
#include <helpers/portduino/RadioNewIdentity.h>

#include <helpers/ArduinoHelpers.h>

mesh::LocalIdentity radio_new_identity() {
  GetrandomRNG rng;
  return mesh::LocalIdentity(&rng);
}
