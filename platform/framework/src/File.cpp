// An open file over a raw descriptor, with a small read-ahead so byte-wise parsing stays cheap.

#include "FS.h"

#include <cerrno>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

File::File(File&& other) noexcept {
  *this = std::move(other);
}

// Closes the descriptor held so far before taking over the other's. The source is left with -1, so
// its destructor closes nothing.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    _fd = other._fd;
    _buf_pos = other._buf_pos;
    _buf_len = other._buf_len;
    // Only the unread bytes move, at their old indices, so the copied _buf_pos and _buf_len fit
    // this buffer too.
    for (size_t i = _buf_pos; i < _buf_len; i++) _buf[i] = other._buf[i];
    other._fd = -1;
    other._buf_pos = other._buf_len = 0;
  }
  return *this;
}

File::~File() {
  close();
}

void File::close() {
  if (_fd >= 0) ::close(_fd);
  _fd = -1;
  _buf_pos = _buf_len = 0;
}

// Reads only once every buffered byte is consumed, so unread bytes are never overwritten. End of
// file and a read error both give false.
bool File::fill() {
  if (_buf_pos < _buf_len) return true;
  _buf_pos = _buf_len = 0;
  if (_fd < 0) return false;
  ssize_t n;
  do {
    n = ::read(_fd, _buf, sizeof(_buf));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  _buf_len = static_cast<uint8_t>(n);
  return true;
}

void File::dropReadAhead() {
  // The descriptor's offset runs ahead of the caller by the unread bytes: with 20 read in and 5
  // consumed, it moves back by 15.
  if (_buf_pos < _buf_len && _fd >= 0) lseek(_fd, -static_cast<off_t>(_buf_len - _buf_pos), SEEK_CUR);
  _buf_pos = _buf_len = 0;
}

int File::read() {
  return fill() ? _buf[_buf_pos++] : -1;
}

int File::peek() {
  return fill() ? _buf[_buf_pos] : -1;
}

size_t File::read(uint8_t* buf, size_t n) {
  if (_fd < 0 || buf == nullptr) return 0;
  size_t got = 0;
  while (got < n && _buf_pos < _buf_len) buf[got++] = _buf[_buf_pos++];
  // What the buffer could not supply goes straight into the caller's memory. A short count means
  // end of file or an error.
  while (got < n) {
    ssize_t r = ::read(_fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

int File::available() {
  if (_fd < 0) return 0;
  struct stat st;
  if (fstat(_fd, &st) != 0) return 0;
  size_t pos = position();
  if (static_cast<off_t>(pos) >= st.st_size) return 0;
  off_t left = st.st_size - static_cast<off_t>(pos);
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

size_t File::write(uint8_t c) {
  return write(&c, 1);
}

size_t File::write(const uint8_t* buf, size_t len) {
  if (_fd < 0 || buf == nullptr) return 0;
  // Without this, a write outside append mode would land after the bytes read ahead, not at the
  // caller's position.
  dropReadAhead();
  size_t done = 0;
  while (done < len) {
    ssize_t w = ::write(_fd, buf + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  return done;
}

bool File::sync() {
  return _fd >= 0 && fsync(_fd) == 0;
}

size_t File::size() const {
  struct stat st;
  if (_fd < 0 || fstat(_fd, &st) != 0) return 0;
  return static_cast<size_t>(st.st_size);
}

size_t File::position() const {
  if (_fd < 0) return 0;
  off_t pos = lseek(_fd, 0, SEEK_CUR);
  if (pos < 0) return 0;
  // With 20 bytes read in from the start and 5 consumed, this gives 20 - 15 = 5.
  return static_cast<size_t>(pos) - (_buf_len - _buf_pos);
}

bool File::seek(size_t pos) {
  if (_fd < 0) return false;
  // The target is absolute, so the buffer can go without first moving the offset back.
  _buf_pos = _buf_len = 0;
  return lseek(_fd, static_cast<off_t>(pos), SEEK_SET) >= 0;
}
