#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform.h"

namespace platform {

Arguments startUp(int argc, char** argv) {
  // Ignored, these become the errors EPIPE and EFBIG.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  return {argv, static_cast<std::size_t>(argc)};
}

WriteResult writeSome(Stream stream, std::string_view bytes) {
  const int descriptor = stream == Stream::output ? STDOUT_FILENO : STDERR_FILENO;
  ssize_t count;
  do {
    count = write(descriptor, bytes.data(), bytes.size());
  } while (count < 0 && errno == EINTR);

  if (count < 0) return {0, errno};
  // A device that takes nothing and gives no reason would be retried for ever.
  if (count == 0) return {0, ENOSPC};
  return {static_cast<std::size_t>(count), noError};
}

bool meansNoReader(Error error) {
  // An output that is open, but only for reading, gives EBADF too.
  if (error == EBADF) return fcntl(STDOUT_FILENO, F_GETFD) < 0;
  // Some callers make their pipes of sockets, which give either error, depending on timing.
  return error == EPIPE || error == ECONNRESET;
}

std::string reason(Error error) { return std::strerror(error); }

}  // namespace platform
