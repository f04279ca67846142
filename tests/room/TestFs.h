/*
 * TempFs gives the code under test an fs::FS mounted on a host directory, while read, write and
 * exists reach the same files through the host's own calls. StringPrint gathers printed bytes in a
 * string to compare.
 */
#pragma once
// A file tree in a fresh temporary directory, removed again when the test ends.

#include <FS.h>
#include <Print.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

class TempFs {
 public:
  TempFs() {
    // mkdtemp fills in the X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/room-test-XXXXXX";
    dir = mkdtemp(tmpl);
    auto impl = std::make_shared<fs::FSImpl>();
    impl->mountpoint(dir.c_str());
    fs = std::make_unique<fs::FS>(impl);
  }
  ~TempFs() { std::filesystem::remove_all(dir); }

  // Joined without a separator, so the path must start with a slash: "/posts" lands inside the
  // directory.
  std::string hostPath(const char* path) const { return dir + path; }
  std::vector<uint8_t> read(const char* path) const {
    std::ifstream in(hostPath(path), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  void write(const char* path, const std::vector<uint8_t>& bytes) const {
    std::ofstream out(hostPath(path), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  bool exists(const char* path) const { return std::filesystem::exists(hostPath(path)); }

  std::string dir;
  std::unique_ptr<fs::FS> fs;
};

// Collects everything printed to it.
class StringPrint : public Print {
 public:
  size_t write(uint8_t c) override {
    text.push_back(char(c));
    return 1;
  }
  using Print::write;
  std::string text;
};
