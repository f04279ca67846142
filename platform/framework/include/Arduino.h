#pragma once
// The Arduino programming interface on Linux: time, randomness, pins, streams, files and the log.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "FS.h"
#include "GPIO.h"
#include "HardwareSerial.h"
#include "PortduinoLog.h"
#include "Print.h"
#include "SPI.h"
#include "Stream.h"

// Milliseconds since the first call.
unsigned long millis();
unsigned long micros();
// Refreshes the pins (once any pin is bound), then sleeps.
void delay(unsigned long ms);
void delayMicroseconds(unsigned int us);
void yield();

// min + rand() % (max - min), or min when min is not below max.
long random(long max);
long random(long min, long max);
void randomSeed(unsigned long seed);

// Provided by the program: called by the framework's process entry, in this order.
void portduinoSetup();
void setup();
void loop();
