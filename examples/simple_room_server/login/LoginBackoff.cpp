/*
 * Keeps a small table of sender keys with wrong passwords and works out how long each must wait.
 * Callers ask waitLeft() before comparing a password, then report the outcome with failed() or
 * succeeded(). Times are compared by signed difference, so they hold across a clock wrap.
 */
#include "LoginBackoff.h"

#include <cstring>

int LoginBackoff::find(const uint8_t* pub_key) const {
  for (int i = 0; i < _count; i++) {
    if (memcmp(_entries[i].key, pub_key, PUB_KEY_SIZE) == 0) return i;
  }
  return -1;
}

uint32_t LoginBackoff::waitLeft(const uint8_t* pub_key, unsigned long now) const {
  int i = find(pub_key);
  if (i < 0) return 0;
  long left = long(_entries[i].until - now); // the clock may wrap
  return left > 0 ? uint32_t(left) : 0;
}

uint32_t LoginBackoff::failed(const uint8_t* pub_key, unsigned long now) {
  int i = find(pub_key);
  if (i < 0) {
    if (_count < CAPACITY) {
      i = _count++;
    } else {
      i = 0; // the oldest failure makes room
      for (int j = 1; j < _count; j++) {
        if (long(_entries[j].last_failure - _entries[i].last_failure) < 0) i = j;
      }
    }
    memcpy(_entries[i].key, pub_key, PUB_KEY_SIZE);
    _entries[i].failures = 0;
  } else if (now - _entries[i].last_failure >= FORGET_MS) {
    _entries[i].failures = 0;
  }
  Entry& e = _entries[i];
  // Stops at 255: a wrap to 0 would make the shift below negative.
  if (e.failures < 255) e.failures++;
  uint32_t wait = MAX_WAIT_MS;
  if (e.failures <= 20) {
    // Failures 1, 2 and 9 give 1000, 2000 and 256000 ms; the tenth would give 512000 and is held
    // at 300000.
    uint64_t doubled = uint64_t(FIRST_WAIT_MS) << (e.failures - 1);
    if (doubled < wait) wait = uint32_t(doubled);
  }
  e.last_failure = now;
  e.until = now + wait;
  return wait;
}

void LoginBackoff::succeeded(const uint8_t* pub_key) {
  int i = find(pub_key);
  if (i < 0) return;
  // The last entry fills the gap, so the table's order means nothing and indexes do not outlast
  // this call.
  _entries[i] = _entries[--_count];
}
