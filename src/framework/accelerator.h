#pragma once
// Keyboard accelerators as the interface writes them
// ("CommandOrControl+Shift+Space"), turned into the toolkit's form
// ("<Control><Shift>space").

#include <string>
#include <string_view>

#include "common/result.h"

namespace framework {

struct Accelerator {
  std::string text;  // as given
  std::string gtk;   // the toolkit's form; equal accelerators have equal forms
};

// Parts joined by "+": any of the modifiers CommandOrControl (CmdOrCtrl,
// CommandOrCtrl, CmdOrControl), Control (Ctrl), Command (Cmd, Super, Meta),
// Shift, Alt (Option), in any letter case, and exactly one key: a letter, a
// digit, F1–F24, a named key (Space, Enter, Tab, Escape, Backspace, Delete,
// Insert, Home, End, PageUp, PageDown, the arrows, Plus, Minus, …) or one
// punctuation character. Fails with "invalid shortcut `<text>`: <cause>".
Result<Accelerator> parse_accelerator(std::string_view text);

}  // namespace framework
