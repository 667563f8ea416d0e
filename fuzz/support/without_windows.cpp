// The fuzz build's framework has no toolkit; a program that asks for real
// windows there is a mistake in the program.
#include <cstdlib>

#include "common/log.h"
#include "framework/gtk/gtk_backend.h"

namespace framework {

std::unique_ptr<Backend> make_gtk_backend(AppCore&) {
  logging::line("this build has no GTK backend: build with the headless one");
  std::abort();
}

}  // namespace framework
