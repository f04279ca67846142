/*
 * Ties the lifetime of a host directory to an fs::FS mounted on it. Code under test works through
 * `fs`, while the helpers reach the same files with host calls, so results can be checked
 * independently of the framework.
 */
#pragma once
// A file tree for tests: the framework's file system mounted on a fresh temporary directory, which
// goes when the test ends.

#include <FS.h>
#include <StringPrint.h>
#include <TempDir.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

class TempFs {
 private:
  // Declared first because `dir` is initialized from it; destroyed last, so `fs` is gone before
  // the tree is removed.
  testkit::TempDir _tree{"test"};

 public:
  TempFs() {
    auto impl = std::make_shared<fs::FSImpl>();
    impl->mountpoint(dir.c_str());
    fs = std::make_unique<fs::FS>(impl);
  }

  std::string hostPath(const char* path) const { return _tree.at(path); }
  std::string readText(const char* path) const {
    // A file that can't be opened yields an empty string, just as an empty file does; exists()
    // tells them apart.
    std::ifstream in(hostPath(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<uint8_t> read(const char* path) const {
    std::string s = readText(path);
    return std::vector<uint8_t>(s.begin(), s.end());
  }
  void write(const char* path, const std::string& bytes) const {
    std::ofstream out(hostPath(path), std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
  }
  void write(const char* path, const std::vector<uint8_t>& bytes) const {
    write(path, std::string(bytes.begin(), bytes.end()));
  }
  bool exists(const char* path) const { return std::filesystem::exists(hostPath(path)); }
  unsigned permissions(const char* path) const {
    struct stat st;
    // 0xFFFF lies above the largest masked mode, 0777, so a failed stat can't pass for real
    // permissions.
    return stat(hostPath(path).c_str(), &st) == 0 ? (st.st_mode & 0777) : 0xFFFF;
  }

  const std::string dir = _tree.path;
  std::unique_ptr<fs::FS> fs;
};
