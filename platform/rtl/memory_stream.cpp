/*
 * Implements two byte streams behind TStream. One keeps a vector in memory whose capacity grows
 * separately from its logical size and position. The other reads a file descriptor. Interrupted
 * file calls are retried, and other open or read failures raise Exception with the system's
 * reason.
 */
#include "platform/rtl/memory_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/rtl/exception.h"

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  // Seek may leave the position past FSize. This guard then reads nothing instead of letting FSize
  // - FPosition underflow.
  if (count <= 0 || FPosition >= FSize) return 0;
  size_t n = std::min(static_cast<size_t>(count), FSize - FPosition);
  std::memcpy(buffer, FData.data() + FPosition, n);
  FPosition += n;
  return static_cast<int64_t>(n);
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  size_t n = static_cast<size_t>(count);
  size_t end = FPosition + n;
  // Capacity at least doubles, so repeated small writes stay cheap. With 10 bytes held, writing 3
  // bytes at position 9 resizes to 20, not 12.
  if (end > FData.size()) FData.resize(std::max(end, FData.size() * 2));
  std::memcpy(FData.data() + FPosition, buffer, n);
  FPosition = end;
  if (end > FSize) FSize = end;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = origin == soBeginning ? 0
                 : origin == soCurrent ? static_cast<int64_t>(FPosition)
                                       : static_cast<int64_t>(FSize);
  // Only a negative target is clamped. A target past the end is kept, and the block grows at the
  // next Write.
  int64_t target = base + offset;
  if (target < 0) target = 0;
  FPosition = static_cast<size_t>(target);
  return target;
}

void TMemoryStream::SetSize(int64_t size) {
  size_t n = size > 0 ? static_cast<size_t>(size) : 0;
  // FData never shrinks here: only FSize drops, and the capacity stays for later writes.
  if (n > FData.size()) FData.resize(n);
  FSize = n;
  if (FPosition > FSize) FPosition = FSize;
}

void TMemoryStream::Clear() {
  FData.clear();
  FData.shrink_to_fit();
  FSize = 0;
  FPosition = 0;
}

TFileStream::TFileStream(const std::string& fileName) {
  do {
    FFd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  } while (FFd < 0 && errno == EINTR);
  if (FFd < 0) throw Exception("Cannot open file \"" + fileName + "\". " + std::strerror(errno));
}

TFileStream::~TFileStream() {
  if (FFd >= 0) ::close(FFd);
}

int64_t TFileStream::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  ssize_t n;
  do {
    n = ::read(FFd, buffer, static_cast<size_t>(count));
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw Exception(std::string("Read error. ") + std::strerror(errno));
  return n;
}

int64_t TFileStream::Write(const void*, int64_t) {
  throw Exception("Stream write error");
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  int whence = origin == soBeginning ? SEEK_SET : origin == soCurrent ? SEEK_CUR : SEEK_END;
  off_t r = ::lseek(FFd, offset, whence);
  // A failed lseek reports 0, the same value as the start of the file.
  return r < 0 ? 0 : r;
}

int64_t TFileStream::Size() const {
  struct stat st {};
  return ::fstat(FFd, &st) == 0 ? st.st_size : 0;
}
