#pragma once
// The node's sensors and named sensor settings. This base has no sensors and no settings; a board
// variant derives from it to add some.

#include <cstdint>

class CayenneLPP;
class LocationProvider;

class SensorManager {
 public:
  double node_lat = 0;      // degrees
  double node_lon = 0;      // degrees
  double node_altitude = 0; // metres

  virtual ~SensorManager() = default;
  virtual bool begin() { return false; }
  // Appends readings the requester may see (by its permission mask) as telemetry records.
  virtual bool querySensors(uint8_t /*requester_permissions*/, CayenneLPP& /*telemetry*/) { return false; }
  virtual void loop() {}
  virtual int getNumSettings() const { return 0; }
  virtual const char* getSettingName(int /*i*/) const { return nullptr; }
  virtual const char* getSettingValue(int /*i*/) const { return nullptr; }
  // True when a setting of that name exists and took the value.
  virtual bool setSettingValue(const char* /*name*/, const char* /*value*/) { return false; }
  virtual LocationProvider* getLocationProvider() { return nullptr; }

  // Value of the first setting whose name equals key, or null.
  const char* getSettingByKey(const char* key) const;
};
