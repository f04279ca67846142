#pragma once
// Wrong passwords slow down, per sender key: after a key's n-th wrong password in a row its logins
// with a password are not even looked at for 2^(n-1) seconds, at most MAX_WAIT_MS. A right password
// ends it; a key that has not failed for FORGET_MS starts again from its first failure. The table
// is fixed: when it is full, the key whose last failure is oldest makes room.

#include <Identity.h>

#include <cstddef>
#include <cstdint>

class LoginBackoff {
 public:
  static constexpr int CAPACITY = 32;
  static constexpr uint32_t FIRST_WAIT_MS = 1000;
  static constexpr uint32_t MAX_WAIT_MS = 300000;
  static constexpr uint32_t FORGET_MS = 600000;

  // Milliseconds left of the key's wait at now (the node's millisecond clock); 0 when its login may
  // be looked at.
  uint32_t waitLeft(const uint8_t* pub_key, unsigned long now) const;
  // A wrong password from the key at now; returns the wait it now has.
  uint32_t failed(const uint8_t* pub_key, unsigned long now);
  // A right password: the key starts afresh.
  void succeeded(const uint8_t* pub_key);

 private:
  struct Entry {
    uint8_t key[PUB_KEY_SIZE];
    uint8_t failures; // in a row
    unsigned long last_failure;
    unsigned long until;
  };
  int find(const uint8_t* pub_key) const;

  Entry _entries[CAPACITY];
  int _count = 0;
};
