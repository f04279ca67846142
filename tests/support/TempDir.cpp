/*
 * Makes a uniquely named directory on construction, resolves paths below it, and deletes the tree
 * on destruction.
 */
#include "TempDir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace testkit {

namespace {

std::string makeTempDir(const std::string& label) {
  std::string pattern = (std::filesystem::temp_directory_path() / ("varnholt-" + label + "-XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  // mkdtemp fills in the X's in this very buffer, so it must be writable and zero-terminated.
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr)
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  return name.data();
}

} // namespace

TempDir::TempDir(const std::string& label) : path(makeTempDir(label)) {}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports a failure instead of throwing, which would end the program
  // from a destructor.
  std::filesystem::remove_all(path, ignored);
}

std::string TempDir::at(const std::string& rel) const {
  return rel.empty() || rel[0] == '/' ? path + rel : path + "/" + rel;
}

} // namespace testkit
