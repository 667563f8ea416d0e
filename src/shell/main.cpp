// corvi-desktop: the desktop application.
#include "common/subprocess.h"
#include "shell/corvi_desktop_lib.h"

// Prepares the process before run() starts the application, whose exit code becomes the process's
// own.
int main() {
  corvi_desktop_lib::start_process();
  subprocess::ignore_sigpipe();
  return corvi_desktop_lib::run();
}
