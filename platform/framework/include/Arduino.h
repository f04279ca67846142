#pragma once
// The Arduino programming interface on Linux: time, randomness, pins, streams, files and the log.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "FS.h"
#include "GPIO.h"
#include "HardwareSerial.h"
#include "HostClock.h"
#include "PortduinoLog.h"
#include "Print.h"
#include "SPI.h"
#include "Stream.h"

// Milliseconds (microseconds) since the first call of either.
unsigned long millis();
unsigned long micros();
// Refreshes the pins (once any pin is bound), then sleeps.
void delay(unsigned long ms);
void delayMicroseconds(unsigned int us);
// Lets other threads run.
void yield();

// min + rand() % (max - min), or min when min is not below max. random(max) is random(0, max).
long random(long max);
long random(long min, long max);
// Seeds rand().
void randomSeed(unsigned long seed);

// Provided by the program: called by the framework's process entry, in this order.
void portduinoSetup();
void setup();
void loop();
