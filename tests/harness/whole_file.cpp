/*
 * Writes and reads whole files for the test harness. WriteWholeFile writes in a loop until every
 * byte is out, retrying on EINTR, and then applies the mode again. ReadWholeFile copies the file's
 * bytes unchanged.
 */
#include "tests/harness/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

void WriteWholeFile(const std::string& path, const std::string& text, mode_t mode) {
  // O_TRUNC replaces any earlier content. open applies `mode` only when it creates the file, so
  // the later chmod also sets the mode of a file that already existed.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      throw std::runtime_error("cannot write " + path);
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  // The umask may have narrowed the mode at creation.
  chmod(path.c_str(), mode);
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // A file that cannot be opened supplies no characters, so the result is empty text and no
  // exception is thrown.
  text << in.rdbuf();
  return text.str();
}
