#include <windows.h>
// This one relies on <windows.h> coming first.
#include <shellapi.h>

#include <cstdlib>
#include <iterator>
#include <vector>

#include "platform.h"

namespace platform {
namespace {

struct Target {
  HANDLE handle;
  bool isConsole;
};

Target standardOutput;
Target standardError;

Target obtain(DWORD standardHandle) {
  const HANDLE handle = GetStdHandle(standardHandle);
  if (GetFileType(handle) != FILE_TYPE_CHAR) return {handle, false};
  // NUL and serial ports are character devices too. GetConsoleMode alone would miss a console
  // that is open only for writing (`> CON`); an empty write finds that one.
  DWORD unused;
  return {handle,
          GetConsoleMode(handle, &unused) || WriteConsoleW(handle, L"", 0, &unused, nullptr)};
}

Error lastError() { return static_cast<Error>(GetLastError()); }

std::string toUtf8(std::wstring_view text) {
  std::string result(text.size() * 3, '\0');  // No UTF-16 unit needs more than three bytes.
  result.resize(WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                    result.data(), static_cast<int>(result.size()), nullptr,
                                    nullptr));
  return result;
}

std::wstring toUtf16(std::string_view text) {
  std::wstring result(text.size(), L'\0');  // No byte gives more than one unit.
  result.resize(MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                    result.data(), static_cast<int>(result.size())));
  return result;
}

// A target that takes nothing and gives no reason would be retried for ever.
Error errorOfWrite(BOOL succeeded, DWORD count) {
  if (!succeeded) return lastError();
  return count == 0 ? ERROR_WRITE_FAULT : noError;
}

// Finishes a short write itself: a console may stop inside a surrogate pair, a position that no
// count of UTF-8 bytes can name.
WriteResult writeConsole(HANDLE console, std::string_view bytes) {
  const std::wstring text = toUtf16(bytes);
  for (std::size_t done = 0; done < text.size();) {
    DWORD count = 0;
    const BOOL succeeded = WriteConsoleW(console, text.data() + done,
                                         static_cast<DWORD>(text.size() - done), &count, nullptr);
    if (const Error error = errorOfWrite(succeeded, count)) {
      return {toUtf8(text.substr(0, done)).size(), error};
    }
    done += count;
  }
  return {bytes.size(), noError};
}

}  // namespace

// main's parameters are of no use: they have been through the ANSI code page, which loses
// characters.
Arguments startUp(int, char**) {
  standardOutput = obtain(STD_OUTPUT_HANDLE);
  standardError = obtain(STD_ERROR_HANDLE);

  int count = 0;
  wchar_t** const wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) {
    printLine(Stream::error, {"quorvel: cannot read the command line:", reason(lastError())});
    std::exit(EXIT_FAILURE);
  }

  static std::vector<std::string> texts;
  static std::vector<const char*> arguments;
  for (const wchar_t* text : std::span(wide, count)) texts.push_back(toUtf8(text));
  for (const std::string& text : texts) arguments.push_back(text.c_str());
  LocalFree(wide);
  return arguments;
}

WriteResult writeSome(Stream stream, std::string_view bytes) {
  const Target& target = stream == Stream::output ? standardOutput : standardError;
  if (target.isConsole) return writeConsole(target.handle, bytes);

  DWORD count = 0;
  const BOOL succeeded =
      WriteFile(target.handle, bytes.data(), static_cast<DWORD>(bytes.size()), &count, nullptr);
  return {count, errorOfWrite(succeeded, count)};
}

bool meansNoReader(Error error) {
  // For a pipe with no reader Windows gives one of the first two, and Wine the third.
  return error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE ||
         error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_INVALID_HANDLE;
}

std::string reason(Error error) {
  // The width mask turns line breaks into blanks, including the one that ends each message.
  constexpr DWORD flags =
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK;
  wchar_t words[1024];
  DWORD length = FormatMessageW(flags, nullptr, error, 0, words, std::size(words), nullptr);
  while (length > 0 && words[length - 1] == L' ') --length;
  return length > 0 ? toUtf8({words, length}) : "error " + std::to_string(error);
}

}  // namespace platform
