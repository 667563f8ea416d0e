#pragma once
// The system clipboard's file URLs: the pasteboard's URL objects on macOS,
// the GTK clipboard's "text/uri-list" on Linux.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The text of every URL on the clipboard, in clipboard order; empty when it
  // holds none. Fails with "Cannot decode clipboard file URL." for an entry
  // without a text form, and with the decoding error for one that is not UTF-8.
  virtual Result<std::vector<std::string>> url_strings() = 0;
};

// The clipboard of the running desktop session. Reading it waits for the
// event loop, which must be running; on no answer within `timeout` it fails.
std::shared_ptr<Clipboard> system_clipboard(std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace platform
