#pragma once
// A fresh directory below the system's temporary directory, removed with everything in it when the
// object goes. Failing to make one throws, which a test reports as an error.

#include <string>

namespace testkit {

class TempDir {
 public:
  // The directory is named "varnholt-<label>-XXXXXX", so that one left behind tells whose it was.
  explicit TempDir(const std::string& label = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // A path inside it: `rel` is taken below the directory whether or not it starts with a slash.
  std::string at(const std::string& rel) const;

  const std::string path;
};

} // namespace testkit
