/*
 * Looks a setting up by name through the virtual getters a variant overrides.
 */
#include "helpers/SensorManager.h"

#include <cstring>

const char* SensorManager::getSettingByKey(const char* key) const {
  int n = getNumSettings();
  for (int i = 0; i < n; i++) {
    const char* name = getSettingName(i);
    // Unnamed indexes are skipped; key itself must not be null, as strcmp reads it.
    if (name != nullptr && strcmp(name, key) == 0) return getSettingValue(i);
  }
  return nullptr;
}
