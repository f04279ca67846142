#pragma once
// A file system over the same tree as another that writes down, in order, every change it is asked
// for (opening for writing, removing, making directories, renaming) and every push to the disk, so
// that a test can see what a save does and when: a power cut keeps only what was pushed.

#include <FS.h>

#include <cstdio>
#include <string>
#include <vector>

class RecordingFs : public fs::FS {
 public:
  explicit RecordingFs(fs::FSImplPtr impl) : fs::FS(std::move(impl)) {}

  // "open PATH MODE PERMS" (writing modes only), "remove PATH", "mkdir PATH", "rename FROM TO",
  // "sync N" (a file holding N bytes pushed), "syncDir PATH".
  std::vector<std::string> calls;

  using fs::FS::open;
  File open(const char* path, const char* mode, unsigned perms) override {
    if (mode[0] != 'r') {
      char octal[8];
      snprintf(octal, sizeof(octal), "%o", perms);
      calls.push_back(std::string("open ") + path + " " + mode + " " + octal);
    }
    return fs::FS::open(path, mode, perms);
  }
  bool remove(const char* path) override {
    calls.push_back(std::string("remove ") + path);
    return fs::FS::remove(path);
  }
  bool mkdir(const char* path) override {
    calls.push_back(std::string("mkdir ") + path);
    return fs::FS::mkdir(path);
  }
  bool rename(const char* from, const char* to) override {
    calls.push_back(std::string("rename ") + from + " " + to);
    return fs::FS::rename(from, to);
  }
  bool sync(File& file) override {
    calls.push_back("sync " + std::to_string(file.size()));
    return fs::FS::sync(file);
  }
  bool syncDir(const char* path) override {
    calls.push_back(std::string("syncDir ") + path);
    return fs::FS::syncDir(path);
  }
};
