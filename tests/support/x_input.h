#pragma once
// Key presses and pointer moves on the X display in DISPLAY, made through the
// XTest extension: the server handles them as it handles real input, so key
// grabs and the toolkit's own pointer grabs see them.
//
// Include it after the project's headers: Xlib defines macros (Status among
// them) that would rename the project's own names; Status is undefined again
// at the end. The test code around it may use the rest of Xlib.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <string>
#include <vector>

namespace test_support {

class XInput {
 public:
  XInput() : display_(XOpenDisplay(nullptr)) {}
  ~XInput() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  XInput(const XInput&) = delete;
  XInput& operator=(const XInput&) = delete;

  explicit operator bool() const { return display_ != nullptr; }

  // Presses the keys (X key symbol names, e.g. "Control_L", "space") in order
  // and releases them in the reverse order.
  bool chord(const std::vector<std::string>& keys) {
    std::vector<KeyCode> codes;
    for (const std::string& key : keys) {
      const KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(key.c_str()));
      if (code == 0) return false;
      codes.push_back(code);
    }
    for (const KeyCode code : codes)
      XTestFakeKeyEvent(display_, code, True, CurrentTime);
    for (auto code = codes.rbegin(); code != codes.rend(); ++code)
      XTestFakeKeyEvent(display_, *code, False, CurrentTime);
    XSync(display_, False);
    return true;
  }

  void move_pointer(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XSync(display_, False);
  }
  void button(unsigned int number, bool pressed) {
    XTestFakeButtonEvent(display_, number, pressed ? True : False, CurrentTime);
    XSync(display_, False);
  }

 private:
  Display* display_;
};

}  // namespace test_support

#undef Status
