/*
 * Forwards the driver's pin, interrupt, timing and SPI calls to the Arduino core and to the SPI
 * object given at construction. The leading :: selects the core's global function; without it a
 * method would call itself.
 */
#include "ArduinoHal.h"

ArduinoHal::ArduinoHal(SPIClass& spi, SPISettings spiSettings) : spi(&spi), spiSettings(spiSettings) {}

void ArduinoHal::pinMode(uint32_t pin, uint32_t mode) {
  ::pinMode(pin, uint8_t(mode));
}

void ArduinoHal::digitalWrite(uint32_t pin, uint32_t value) {
  ::digitalWrite(pin, uint8_t(value));
}

uint32_t ArduinoHal::digitalRead(uint32_t pin) {
  return uint32_t(::digitalRead(pin));
}

void ArduinoHal::attachInterrupt(uint32_t interruptNum, void (*interruptCb)(void), uint32_t mode) {
  ::attachInterrupt(interruptNum, interruptCb, uint8_t(mode));
}

void ArduinoHal::detachInterrupt(uint32_t interruptNum) {
  ::detachInterrupt(interruptNum);
}

uint32_t ArduinoHal::pinToInterrupt(uint32_t pin) {
  return digitalPinToInterrupt(pin);
}

void ArduinoHal::delay(unsigned long ms) {
  ::delay(ms);
}

void ArduinoHal::delayMicroseconds(unsigned long us) {
  ::delayMicroseconds(static_cast<unsigned int>(us));
}

unsigned long ArduinoHal::millis() {
  return ::millis();
}

unsigned long ArduinoHal::micros() {
  return ::micros();
}

void ArduinoHal::yield() {
  ::yield();
}

void ArduinoHal::spiBeginTransaction() {
  // The settings are applied again for each transaction, so other devices on the bus can use their
  // own.
  spi->beginTransaction(spiSettings);
}

void ArduinoHal::spiTransfer(uint8_t* out, size_t len, uint8_t* in) {
  // out[i] is read before in[i] is written, so both may point to the same buffer.
  for (size_t i = 0; i < len; i++) in[i] = spi->transfer(out[i]);
}

void ArduinoHal::spiEndTransaction() {
  spi->endTransaction();
}
