#pragma once
// A scratch file tree for tests (a fresh temporary directory, removed when the test ends), and a
// Print that collects its text.

#include <FS.h>
#include <Print.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

// A file tree in a fresh temporary directory, removed when the test ends.
class TempFs {
 public:
  TempFs() {
    char tmpl[] = "/tmp/varnholt-test-XXXXXX";
    dir = mkdtemp(tmpl);
    auto impl = std::make_shared<fs::FSImpl>();
    impl->mountpoint(dir.c_str());
    fs = std::make_unique<fs::FS>(impl);
  }
  ~TempFs() { std::filesystem::remove_all(dir); }

  std::string hostPath(const char* path) const { return dir + path; }
  std::string readText(const char* path) const {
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
    return stat(hostPath(path).c_str(), &st) == 0 ? (st.st_mode & 0777) : 0xFFFF;
  }

  std::string dir;
  std::unique_ptr<fs::FS> fs;
};

// Collects everything printed to it.
class StringPrint : public Print {
 public:
  size_t write(uint8_t c) override {
    text.push_back(static_cast<char>(c));
    return 1;
  }
  using Print::write;
  std::string text;
};
