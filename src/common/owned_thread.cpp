#include "common/owned_thread.h"

#include <pthread.h>

namespace owned_thread_detail {

void name_this_thread(const std::string& name) {
  // The system refuses names of more than 15 bytes instead of cutting them.
  const std::string shown = name.substr(0, 15);
  ::pthread_setname_np(::pthread_self(), shown.c_str());
}

}  // namespace owned_thread_detail
