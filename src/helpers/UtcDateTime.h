#pragma once
// Calendar date and time in UTC from a wall-clock reading in seconds since 1970.

#include <cstdint>

struct UtcDateTime {
  int year;   // four digits, e.g. 2025
  int month;  // 1..12
  int day;    // 1..31
  int hour;   // 0..23
  int minute; // 0..59
  int second; // 0..59
};

// Proleptic Gregorian calendar; covers every uint32 value (1970 to 2106).
UtcDateTime toUtcDateTime(uint32_t secs_since_1970);
