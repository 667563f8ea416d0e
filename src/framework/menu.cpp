#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/context.h"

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

MenuItem* find_in(std::vector<MenuItem>& items, std::string_view id) {
  for (MenuItem& entry : items) {
    if (entry.id == id) return &entry;
    if (MenuItem* found = find_in(entry.children, id)) return found;
  }
  return nullptr;
}

}  // namespace

Result<Menu> Menu::standard(const AppHandle& app) {
  const std::string& name = app.context().package.product_name;
  Menu menu;
  menu.items = {
      submenu("app", name,
              {item(kMenuAbout, fmt::format("About {}", name)), separator(),
               item(kMenuHide, fmt::format("Hide {}", name), "CmdOrCtrl+H"), separator(),
               item(kMenuQuit, fmt::format("Quit {}", name), "CmdOrCtrl+Q")}),
      submenu("file", "File", {item(kMenuCloseWindow, "Close Window", "CmdOrCtrl+W")}),
      submenu("edit", "Edit",
              {item(kMenuUndo, "Undo", "CmdOrCtrl+Z"), item(kMenuRedo, "Redo", "CmdOrCtrl+Shift+Z"),
               separator(), item(kMenuCut, "Cut", "CmdOrCtrl+X"), item(kMenuCopy, "Copy", "CmdOrCtrl+C"),
               item(kMenuPaste, "Paste", "CmdOrCtrl+V"), item(kMenuSelectAll, "Select All", "CmdOrCtrl+A")}),
      submenu("view", "View", {item(kMenuFullscreen, "Toggle Full Screen", "F11")}),
      submenu("window", "Window",
              {item(kMenuMinimize, "Minimize", "CmdOrCtrl+M"), item(kMenuMaximize, "Zoom"), separator(),
               item(kMenuCloseWindow, "Close Window", "CmdOrCtrl+W")}),
  };
  return menu;
}

MenuItem* Menu::find(std::string_view id) {
  return find_in(items, id);
}

bool is_predefined_menu_item(std::string_view id) {
  return id.starts_with(kPredefinedMenuPrefix);
}

}  // namespace framework
