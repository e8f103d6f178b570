// What the program needs from the operating system. Texts are UTF-8, except that a POSIX
// argument may hold any bytes.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// Element 0, if there is one, names the program. Valid as long as the process lives.
using Arguments = std::span<const char* const>;

// The system's own number for a failure.
using Error = int;
constexpr Error noError = 0;

enum class Stream { output, error };

struct WriteResult {
  std::size_t bytesWritten;
  Error error;
};

// Writes the texts with one blank between neighbours and a line feed after the last. That is a
// single write unless the system takes less than all of it, in which case the rest follows.
WriteResult printLine(Stream stream, std::initializer_list<std::string_view> texts);

// Each system's source file supplies the functions below.

// Call once, first, with main's parameters. From then on a failed write cannot end the process.
Arguments startUp(int argc, char** argv);

// Writes a leading portion of `bytes`, which must not be empty: at least one byte, or it fails.
WriteResult writeSome(Stream stream, std::string_view bytes);

// Whether a write to standard output failed because its reader has gone, or because it is
// closed or missing.
bool meansNoReader(Error error);

// The system's words for a failure, without a line end.
std::string reason(Error error);

}  // namespace platform
