#pragma once
// Fuzz targets that give the node a file tree keep it in memory: the temporary directory becomes
// /dev/shm (a tmpfs) where the machine has one, so a run spends its time in the code under test rather
// than on creating, syncing, renaming and deleting files on a disk. Called once, before the first
// input (from LLVMFuzzerInitialize).

#include <sys/vfs.h>

#include <cstdio>
#include <cstdlib>

inline void keepFilesInMemory(const char* target) {
  constexpr long TMPFS_MAGIC = 0x01021994;
  struct statfs st;
  if (statfs("/dev/shm", &st) == 0 && long(st.f_type) == TMPFS_MAGIC) {
    setenv("TMPDIR", "/dev/shm", 1);
    return;
  }
  fprintf(stderr, "%s: /dev/shm is no memory file system; the files stay in the temporary directory\n",
          target);
}
