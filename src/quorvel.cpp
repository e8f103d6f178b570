#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include "platform.h"

// Line printing adds a blank of its own on each side; the resulting two are intended.
constexpr std::string_view studiesPhrase = " изучает язык ";

int main(int argc, char** argv) {
  using namespace platform;

  const Arguments arguments = startUp(argc, argv);
  Error firstFailure = noError;

  // The bound is signed so that an empty list gives -1 and not a huge count.
  for (std::ptrdiff_t i = 1; i < std::ssize(arguments) - 1; i += 2) {
    const std::string_view who = arguments[i];
    const std::string_view lang = arguments[i + 1];
    const Error error = printLine(Stream::output, {who, studiesPhrase, lang}).error;

    // A caller who stops reading (`quorvel ... | head -1`) or closes the output has chosen to
    // go without the line. Any other failure loses a line that was wanted, so it must not pass
    // for success. Neither ends the walk: a later line may still get through.
    if (error != noError && firstFailure == noError && !meansNoReader(error)) {
      firstFailure = error;
    }
  }

  if (firstFailure != noError) {
    printLine(Stream::error, {"quorvel: write error:", reason(firstFailure)});
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
