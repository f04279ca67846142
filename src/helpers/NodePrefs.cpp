/*
 * Drives defaults, file keys and repairs from the one settings table, so a row there decides how
 * its field is handled here. The values live in NodePrefs itself; a Group only declares the rows
 * of its FileGroup against the parent's fields, for saving and loading alike.
 */
#include "helpers/NodePrefs.h"

#include <helpers/SettingsTable.h>
#include <helpers/TxtDataHelpers.h>

#include <cstring>
#include <type_traits>

// The groups keep a pointer to this object, which stays valid because the base class forbids
// copying.
NodePrefs::NodePrefs()
    : radio(this, FileGroup::RADIO), bridge(this, FileGroup::BRIDGE), gps(this, FileGroup::GPS),
      power(this, FileGroup::POWER), repeat(this, FileGroup::REPEAT), room(this, FileGroup::ROOM),
      room_file(this, FileGroup::ROOM_FILE) {}

void NodePrefs::setRoomServerDefaults() {
  for (const Setting* s = settingsBegin(); s != settingsEnd(); s++) {
    if (s->field.type == FieldType::TEXT) {
      if (s->initial_text != nullptr)
        StrHelper::strncpy(static_cast<char*>(s->field.at(*this)), s->initial_text, s->field.size);
      continue;
    }
    withNumber(*s, *this,
               [&](auto& v) { v = static_cast<std::remove_reference_t<decltype(v)>>(s->initial); });
  }
}

namespace {

// Hands every row of the group to def, as the serializer's def(key, field) expects it.
template <typename Def> void declareRows(NodePrefs& p, FileGroup group, Def def) {
  for (const Setting* s = settingsBegin(); s != settingsEnd(); s++) {
    if (s->group != group || s->file_key == nullptr) continue;
    if (s->field.type == FieldType::TEXT) {
      def(s->file_key, static_cast<char*>(s->field.at(p)), s->field.size);
    } else {
      // The lambda gets the field in its own type, which picks the matching def() overload.
      withNumber(*s, p, [&](auto& field) { def(s->file_key, field); });
    }
  }
}

// What a value read from a file would break the node with, mended; everything else stays as read.
void mend(const Setting& s, NodePrefs& p) {
  if (s.field.type == FieldType::TEXT) {
    static_cast<char*>(s.field.at(p))[s.field.size - 1] = 0; // always terminated within the array
    return;
  }
  // Must precede the clamp, which would turn a NaN into its low limit.
  defaultIfNotFinite(s, p);
  if (s.bound == Bound::FLAG) {
    uint8_t& v = fieldIn<uint8_t>(s, p);
    v = v != 0 ? 1 : 0;
  } else if (s.into_range_at_load) {
    // Limits are divided by scale to reach stored units: hi 240 with scale 2 caps the field at
    // 120. OFF_OR_RANGE starts at 0 so that off survives.
    double lo = s.bound == Bound::OFF_OR_RANGE ? 0 : s.lo / s.scale;
    withNumber(s, p, [&](auto& v) { clampTo(v, lo, s.hi / s.scale); });
  }
}

} // namespace

void NodePrefs::sanitize() {
  for (const Setting* s = settingsBegin(); s != settingsEnd(); s++) {
    if (s->field.present()) mend(*s, *this);
  }
}

void NodePrefs::structure() {
  // room_file is not declared here, which keeps its rows out of this document.
  declareRows(*this, FileGroup::ROOT, [this](const char* key, auto&&... field) { def(key, field...); });
  def("radio", radio);
  def("bridge", bridge);
  def("gps", gps);
  def("repeat", repeat);
  def("room", room);
  def("power", power);
}

void NodePrefs::Group::structure() {
  declareRows(*_parent, _group, [this](const char* key, auto&&... field) { def(key, field...); });
}
