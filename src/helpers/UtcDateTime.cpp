#include "helpers/UtcDateTime.h"

UtcDateTime toUtcDateTime(uint32_t secs_since_1970) {
  UtcDateTime t;
  uint32_t days = secs_since_1970 / 86400;
  uint32_t rem = secs_since_1970 % 86400;
  t.hour = static_cast<int>(rem / 3600);
  t.minute = static_cast<int>(rem % 3600 / 60);
  t.second = static_cast<int>(rem % 60);

  // Days since 1970-01-01 to a civil date, counting in 400-year eras that start on 1 March so that
  // the leap day falls at the end of each year.
  int64_t z = static_cast<int64_t>(days) + 719468; // days since 0000-03-01
  int64_t era = z / 146097;
  int64_t doe = z - era * 146097;                                      // day of era, 0..146096
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365; // year of era, 0..399
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);               // day of year from 1 March
  int64_t mp = (5 * doy + 2) / 153;                                    // month from March, 0..11
  t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  t.year = static_cast<int>(yoe + era * 400 + (t.month <= 2 ? 1 : 0));
  return t;
}
