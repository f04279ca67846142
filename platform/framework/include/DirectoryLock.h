#pragma once
// An exclusive lock on a directory itself (flock on the directory's own descriptor), held as long as
// the object lives. Two programs that keep their files in one directory would overwrite each other's
// files; the second one to start finds the lock taken and can say who holds it. No file is added to
// the directory, so erasing its contents leaves the lock in place.

class DirectoryLock {
 public:
  DirectoryLock() = default;
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  enum Result { LOCKED, HELD_ELSEWHERE, FAILED };
  // Takes the lock on `dir` without waiting. HELD_ELSEWHERE: another holder has it, and `holder` is
  // its process id when the system tells it (else 0). FAILED: the directory cannot be opened.
  Result lock(const char* dir, long& holder);
  void unlock();

  // Writes "DIR is in use by process N" (or "... by another process") into out.
  static void describeHolder(const char* dir, long holder, char* out, unsigned long out_len);

 private:
  int _fd = -1;
};
