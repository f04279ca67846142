#pragma once
// The UTC calendar date and time of a moment given in seconds since 1970 (the whole uint32 range,
// 1970 to 2106).

#include <cstdint>

class DateTime {
 public:
  explicit DateTime(uint32_t unixtime = 0);

  uint32_t unixtime() const { return _unixtime; }
  uint16_t year() const { return _year; }
  uint8_t month() const { return _month; } // 1 to 12
  uint8_t day() const { return _day; }     // 1 to 31
  uint8_t hour() const { return _hour; }
  uint8_t minute() const { return _minute; }
  uint8_t second() const { return _second; }
  uint8_t dayOfTheWeek() const { return _weekday; } // 0 is Sunday

 private:
  uint32_t _unixtime;
  uint16_t _year;
  uint8_t _month, _day, _hour, _minute, _second, _weekday;
};
