#pragma once
// Key pairs kept one per file, "<dir>/<name>.id": the 32-byte public key, the 64-byte private key and,
// in the named form, a 32-byte display name. Files are readable and writable by their owner only,
// and a save replaces the old file only once the new one is complete.

#include <FS.h>
#include <Identity.h>

#include <cstddef>

class IdentityStore {
 public:
  static constexpr size_t MAX_ID_PATH_SIZE = 40; // "<dir>/<name>.id" with its terminator
  static constexpr size_t NAME_FIELD_SIZE = 32;

  enum LoadResult {
    ID_LOADED,     // the identity was read
    ID_MISSING,    // there is no file: a new identity may be made and saved
    ID_SET_ASIDE,  // the file did not load and was renamed "<name>.id.bad": a new one may be saved
    ID_UNREADABLE, // the file did not load and could not be moved: do not save over it
  };

  IdentityStore(fs::FS& fs, const char* dir) : _fs(&fs), _dir(dir) {}

  // False for a missing, unreadable or short file (a short file leaves the bytes read in id), and for
  // one whose public key is not the one its private key gives.
  bool load(const char* name, mesh::LocalIdentity& id);
  // As above, then reads up to min(max_name_sz, 32) bytes of display name and terminates there.
  bool load(const char* name, mesh::LocalIdentity& id, char* display_name, int max_name_sz);
  // True only when the whole file was written and moved into place.
  bool save(const char* name, const mesh::LocalIdentity& id);
  bool save(const char* name, const mesh::LocalIdentity& id, const char* display_name);

  // The start-up load: a file that exists but does not load is moved aside (one log line) so that
  // a newly made key never overwrites it.
  LoadResult loadOrSetAside(const char* name, mesh::LocalIdentity& id);

 private:
  bool makePath(char* dest, const char* name, const char* ext = "") const;
  File openForRead(const char* name);
  bool saveFile(const char* name, const mesh::LocalIdentity& id, const char* display_name);

  fs::FS* _fs;
  const char* _dir;
};
