// Holds a file open as another Windows program would, for the tests run
// under Wine:
//
//   hold_open.exe none|shared FILE SECONDS
//
// "none" opens it with no sharing (FoxPro's USE ... EXCLUSIVE does so),
// "shared" lets others read and write beside it (a shared USE). Prints
// "holding" once the file is open, then waits SECONDS and ends; exits 1
// where the file cannot be opened.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: hold_open none|shared FILE SECONDS\n");
    return 2;
  }
  const bool shared = std::strcmp(argv[1], "shared") == 0;
  HANDLE handle =
      ::CreateFileA(argv[2], GENERIC_READ | GENERIC_WRITE,
                    shared ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "hold_open: cannot open %s: error %lu\n", argv[2],
                 static_cast<unsigned long>(::GetLastError()));
    return 1;
  }
  std::printf("holding\n");
  std::fflush(stdout);
  ::Sleep(static_cast<DWORD>(std::atoi(argv[3])) * 1000);
  ::CloseHandle(handle);
  return 0;
}
