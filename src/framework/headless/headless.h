#pragma once
// What an application on the headless backend offers tests and tools: every
// emitted window event, and the user's and the desktop's side of things (menu
// clicks, Reopen, second launches, dialog answers, shortcut presses, the
// opener's requests).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_policy.h"
#include "common/result.h"
#include "framework/emitted_event.h"

namespace framework {

class AppHandle;

namespace headless {

class Controls {
 public:
  virtual ~Controls() = default;

  // The controls of an application built on the headless backend; null for
  // any other backend.
  static Controls* of(const AppHandle& app);

  // Sees every window event emitted from now on, on the emitting thread, in
  // the order each thread emits them.
  virtual void on_event(std::function<void(const EmittedEvent&)> observer) = 0;

  // As the user clicking the menu item `id`: predefined items act (quit ends
  // the application), others reach the menu-event handler. Unknown ids fail.
  virtual Status click_menu_item(std::string_view id) = 0;
  // As the desktop asking to bring the application back: the Reopen run event.
  virtual void reopen() = 0;
  // As a second launch that the single instance hands over.
  virtual void second_launch(std::vector<std::string> argv, std::string cwd) = 0;

  // Answers for the next dialogs, in order: null cancels; a text or a list of
  // texts are the chosen paths; a boolean answers a message dialog. A dialog
  // with no answer queued is cancelled (a message dialog answers false).
  virtual void answer_next_dialog(Json answer) = 0;
  // A press of a registered global shortcut (as its text was registered).
  virtual Status press_shortcut(std::string_view shortcut) = 0;
  virtual std::vector<std::string> registered_shortcuts() const = 0;
  // What the opener was asked to open and to reveal; nothing is launched.
  virtual std::vector<std::string> opened_urls() const = 0;
  virtual std::vector<std::string> revealed_items() const = 0;

  // Waits until everything queued for the event loop so far has run.
  virtual void flush() = 0;
};

}  // namespace headless
}  // namespace framework
