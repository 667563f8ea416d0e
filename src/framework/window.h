#pragma once
// A window of the application and the settings it is created with.

#include <optional>
#include <string>
#include <string_view>

#include "common/json_policy.h"
#include "common/result.h"

namespace framework {

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct WindowConfig {
  std::string label;
  std::string url = "index.html";  // a page of the embedded assets, query allowed
  std::string title;
  Size inner_size{800, 600};
  std::optional<Size> min_inner_size;
  bool decorations = true;
  bool transparent = false;
  bool resizable = true;
  bool visible = true;
  bool focus = true;
  bool always_on_top = false;
  bool center = false;
};

// Every operation may be called from any thread; the backend runs it on the
// event-loop thread and waits for it (at once when already there). A window
// the user closed answers every operation with "window `<label>` is closed".
class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;

  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status close() = 0;    // as the user's close: the window is destroyed
  virtual Status destroy() = 0;  // at once, without asking the page
  virtual Status minimize() = 0;
  virtual Status unminimize() = 0;
  virtual Status maximize() = 0;
  virtual Status unmaximize() = 0;
  virtual Status set_focus() = 0;
  virtual Status start_dragging() = 0;

  virtual Result<bool> is_visible() const = 0;
  virtual Result<bool> is_minimized() const = 0;
  virtual Result<bool> is_maximized() const = 0;
  virtual Result<bool> is_focused() const = 0;
  virtual Result<Size> inner_size() const = 0;

  // Delivers a window event to this window's listeners only.
  virtual Status emit(std::string_view event, const Json& payload) = 0;
};

}  // namespace framework
