#pragma once
// The node's file system: the framework's files below the root chosen at process start, with missing
// parent directories made on write, and a format that empties the tree.

#include <FS.h>

class PortduinoMeshFS : public fs::FS {
 public:
  // A file system of its own, without a root until begin().
  PortduinoMeshFS();

  // Takes the root of the framework's file system; false (logged) when the framework mounted none.
  bool begin();
  // This object's root, else the framework's, else nullptr.
  const char* root() const;

  using fs::FS::open;
  // With `create`, writing modes ("w", "a") first make the missing parent directories of an absolute
  // path, one level at a time; the last component is never made a directory.
  File open(const char* path, const char* mode, bool create);

  // Deletes everything below the root, children before their directory, without following links.
  // Stops at the first entry it cannot remove (logged "MeshFS: cannot remove <path>") and returns
  // false; the root itself always stays.
  bool format();
};
