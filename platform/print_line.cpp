#include "platform.h"

namespace platform {

WriteResult printLine(Stream stream, std::initializer_list<std::string_view> texts) {
  // Kept between calls so that a line seldom costs an allocation.
  static std::string line;
  line.clear();
  std::string_view separator;
  for (const std::string_view text : texts) {
    line.append(separator).append(text);
    separator = " ";
  }
  line += '\n';

  std::size_t done = 0;
  while (done < line.size()) {
    const auto [bytesWritten, error] = writeSome(stream, std::string_view(line).substr(done));
    done += bytesWritten;
    if (error != noError) return {done, error};
  }
  return {done, noError};
}

}  // namespace platform
