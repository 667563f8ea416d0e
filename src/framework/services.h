#pragma once
// The native services behind the framework's commands, as each backend
// provides them: file and message dialogs and system-wide shortcuts.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "framework/accelerator.h"

namespace framework {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct OpenDialogOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  bool directory = false;
  bool multiple = false;
  std::vector<FileFilter> filters;
};

struct SaveDialogOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
};

enum class MessageKind { Info, Warning, Error };
enum class MessageButtons { Ok, OkCancel, YesNo };

struct MessageDialogOptions {
  std::string message;
  std::optional<std::string> title;
  MessageKind kind = MessageKind::Info;
  MessageButtons buttons = MessageButtons::Ok;
};

// Every call starts on the event-loop thread, shows the dialog over the window
// labelled `parent` (when it exists) and answers once, later.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The chosen paths; none when the user cancelled.
  virtual void open(const std::string& parent, const OpenDialogOptions& options,
                    std::function<void(Result<std::optional<std::vector<std::string>>>)> done) = 0;
  virtual void save(const std::string& parent, const SaveDialogOptions& options,
                    std::function<void(Result<std::optional<std::string>>)> done) = 0;
  // True when the user confirmed (OK or Yes).
  virtual void message(const std::string& parent, const MessageDialogOptions& options,
                       std::function<void(Result<bool>)> done) = 0;
};

// System-wide shortcuts; on the event-loop thread.
class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  virtual bool is_registered(const Accelerator& accelerator) = 0;
  // `on_press` runs on the event-loop thread at every press.
  virtual Status register_shortcut(const Accelerator& accelerator, std::function<void()> on_press) = 0;
  virtual Status unregister(const Accelerator& accelerator) = 0;
};

}  // namespace framework
