#include "os/process.h"

#include <windows.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>

namespace zelvorn {

namespace {

volatile std::sig_atomic_t* stop_flag = nullptr;

std::string utf8_of(const wchar_t* wide) {
  const int length = static_cast<int>(::wcslen(wide));
  if (length == 0) return std::string();
  const int count = ::WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0,
                                          nullptr, nullptr);
  if (count <= 0) return std::string();
  std::string text(static_cast<std::size_t>(count), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide, length, &text[0], count, nullptr,
                        nullptr);
  return text;
}

// Ctrl-C and Ctrl-Break only raise the flag. Closing the console window,
// logging off and shutting down end the process as soon as the handler
// returns (and in any case a few seconds later), so for those the
// handler raises the flag and waits: the run puts everything back at its
// next safe point and the process ends as the program returns.
BOOL WINAPI on_console_event(DWORD event) {
  if (stop_flag != nullptr) *stop_flag = 1;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      ::Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

// The command line as Windows keeps it, in wide characters: argv holds
// it in the console's code page, which cannot spell every name. A
// backslash becomes a slash, which every file call takes alike, so that
// the program's names split at one kind of separator (C:/DATA/CUST.DBF,
// //server/share/DATA/CUST.DBF); no file name can hold either.
std::vector<std::string> program_arguments(int argc, char** argv) {
  (void)argc;
  (void)argv;
  // What the program writes is UTF-8: the console shows it so.
  ::SetConsoleOutputCP(CP_UTF8);
  std::vector<std::string> arguments;
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return arguments;
  for (int i = 1; i < count; ++i) {
    std::string argument = utf8_of(wide[i]);
    // "/?" is how a Windows program is asked for its help; no file name
    // holds a "?" there, so it cannot name a table.
    if (argument == "/?") argument = "-?";
    std::replace(argument.begin(), argument.end(), '\\', '/');
    arguments.push_back(argument);
  }
  ::LocalFree(wide);
  return arguments;
}

// A write to a pipe whose reader has gone fails with EPIPE on Windows,
// and there is neither a file size limit nor a lease to be broken: only
// the console's events need catching.
void catch_stop_requests(volatile std::sig_atomic_t* flag) {
  stop_flag = flag;
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

// A console window, not merely a character device (NUL is one too).
bool is_terminal(std::FILE* stream) {
  const intptr_t handle = ::_get_osfhandle(::_fileno(stream));
  if (handle == -1) return false;
  DWORD mode = 0;
  return ::GetConsoleMode(reinterpret_cast<HANDLE>(handle), &mode) != 0;
}

}  // namespace zelvorn
