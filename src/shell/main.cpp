// corvi-desktop: the desktop application.
#include "common/subprocess.h"
#include "shell/corvi_desktop_lib.h"

int main() {
  subprocess::ignore_sigpipe();
  return corvi_desktop_lib::run();
}
