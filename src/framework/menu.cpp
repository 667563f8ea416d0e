/*
 * Builds the standard application menu and looks items up by id. The small builders fill in
 * MenuItem values, Menu::standard nests them into submenus in the current language, and find
 * searches that tree. The tree is plain data: acting on a chosen id is left to the caller.
 */
#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/context.h"
#include "framework/menu_texts.h"

namespace framework {

namespace {

MenuItem item(std::string_view id, std::string text, std::optional<std::string> accelerator = std::nullopt) {
  return MenuItem{MenuItem::Kind::Item, std::string(id), std::move(text), std::move(accelerator), true, {}};
}
MenuItem separator() {
  return MenuItem{MenuItem::Kind::Separator, "", "", std::nullopt, true, {}};
}
MenuItem submenu(std::string id, std::string text, std::vector<MenuItem> children) {
  return MenuItem{MenuItem::Kind::Submenu, std::move(id), std::move(text), std::nullopt, true,
                  std::move(children)};
}

// Depth first, an entry before its children, so the first of several equal ids wins: Close Window
// stands under both File and Window, and the File one is found. Separators have an empty id, so an
// empty `id` finds the first of them. The pointer goes stale once the vectors change.
MenuItem* find_in(std::vector<MenuItem>& items, std::string_view id) {
  for (MenuItem& entry : items) {
    if (entry.id == id) return &entry;
    if (MenuItem* found = find_in(entry.children, id)) return found;
  }
  return nullptr;
}

}  // namespace

// Texts are copied in the language current at the call, so a later language change needs a newly
// built menu.
Result<Menu> Menu::standard(const AppHandle& app) {
  using interface_locale::pick;
  using interface_locale::say;
  namespace t = menu_texts;
  const std::string& name = app.context().package.product_name;
  Menu menu;
  menu.items = {
      submenu("app", name,
              {item(kMenuAbout, say(t::kAbout, name)), separator(),
               item(kMenuHide, say(t::kHide, name), "CmdOrCtrl+H"), separator(),
               item(kMenuQuit, say(t::kQuit, name), "CmdOrCtrl+Q")}),
      submenu("file", std::string(pick(t::kFile)),
              {item(kMenuCloseWindow, std::string(pick(t::kCloseWindow)), "CmdOrCtrl+W")}),
      submenu("edit", std::string(pick(t::kEdit)),
              {item(kMenuUndo, std::string(pick(t::kUndo)), "CmdOrCtrl+Z"),
               item(kMenuRedo, std::string(pick(t::kRedo)), "CmdOrCtrl+Shift+Z"), separator(),
               item(kMenuCut, std::string(pick(t::kCut)), "CmdOrCtrl+X"),
               item(kMenuCopy, std::string(pick(t::kCopy)), "CmdOrCtrl+C"),
               item(kMenuPaste, std::string(pick(t::kPaste)), "CmdOrCtrl+V"),
               item(kMenuSelectAll, std::string(pick(t::kSelectAll)), "CmdOrCtrl+A")}),
      submenu("view", std::string(pick(t::kView)),
              {item(kMenuFullscreen, std::string(pick(t::kFullscreen)), "F11")}),
      submenu("window", std::string(pick(t::kWindow)),
              {item(kMenuMinimize, std::string(pick(t::kMinimize)), "CmdOrCtrl+M"),
               item(kMenuMaximize, std::string(pick(t::kZoom))), separator(),
               item(kMenuCloseWindow, std::string(pick(t::kCloseWindow)), "CmdOrCtrl+W")}),
  };
  return menu;
}

MenuItem* Menu::find(std::string_view id) {
  return find_in(items, id);
}

bool is_predefined_menu_item(std::string_view id) {
  // Tests the prefix alone, so an application's own item must not start with it, or its clicks
  // would not be passed on as its own.
  return id.starts_with(kPredefinedMenuPrefix);
}

}  // namespace framework
