// Calendar fields from a count of days since 1970, in the proleptic Gregorian calendar.

#include "DateTime.h"

DateTime::DateTime(uint32_t unixtime) : _unixtime(unixtime) {
  uint32_t days = unixtime / 86400u;
  uint32_t secs = unixtime % 86400u;
  _hour = static_cast<uint8_t>(secs / 3600u);
  _minute = static_cast<uint8_t>(secs / 60u % 60u);
  _second = static_cast<uint8_t>(secs % 60u);
  _weekday = static_cast<uint8_t>((days + 4u) % 7u); // 1 January 1970 was a Thursday

  // Count in 400-year eras of 146097 days that start on 1 March, so the leap day ends each year.
  uint32_t z = days + 719468u; // days from 1 March of year 0
  uint32_t era = z / 146097u;
  uint32_t doe = z - era * 146097u;                                         // day of the era
  uint32_t yoe = (doe - doe / 1460u + doe / 36524u - doe / 146096u) / 365u; // year of the era
  uint32_t doy = doe - (365u * yoe + yoe / 4u - yoe / 100u);                // day of the year from 1 March
  uint32_t mp = (5u * doy + 2u) / 153u;                                     // month from March, 0 to 11
  _day = static_cast<uint8_t>(doy - (153u * mp + 2u) / 5u + 1u);
  _month = static_cast<uint8_t>(mp < 10u ? mp + 3u : mp - 9u);
  _year = static_cast<uint16_t>(yoe + era * 400u + (_month <= 2 ? 1u : 0u));
}
