#pragma once
// The driver's hardware layer over the host framework: pins, interrupts, timing and the SPI bus. Every
// operation is virtual so that a board can change how it reaches the chip (for instance, sending each
// command frame in one SPI transfer) or how time passes.

#include <Arduino.h>

#include <cstddef>
#include <cstdint>

class ArduinoHal {
 public:
  // The bus is handed over ready to use: the layer never starts or ends it.
  ArduinoHal(SPIClass& spi, SPISettings spiSettings);
  virtual ~ArduinoHal() = default;

  virtual void pinMode(uint32_t pin, uint32_t mode);
  virtual void digitalWrite(uint32_t pin, uint32_t value);
  virtual uint32_t digitalRead(uint32_t pin);
  virtual void attachInterrupt(uint32_t interruptNum, void (*interruptCb)(void), uint32_t mode);
  virtual void detachInterrupt(uint32_t interruptNum);
  virtual uint32_t pinToInterrupt(uint32_t pin);

  virtual void delay(unsigned long ms);
  virtual void delayMicroseconds(unsigned long us);
  virtual unsigned long millis();
  virtual unsigned long micros();
  virtual void yield();

  virtual void spiBeginTransaction();
  // Exchanges len bytes: out is sent, in receives what the chip sent back. By default one byte at a
  // time, as a plain SPI peripheral does.
  virtual void spiTransfer(uint8_t* out, size_t len, uint8_t* in);
  virtual void spiEndTransaction();

 protected:
  SPIClass* spi;
  SPISettings spiSettings;
};
