// The application menu on GTK. An undecorated window has no title bar to hold
// a menu bar, and a bar above the page would cut into the interface's own
// title area, so each window carries the menu as a popup that F10 opens (the
// key that opens a menu bar elsewhere in GTK); the items' accelerators work in
// the window at all times.

#include <fmt/format.h>

#include <tuple>

#include "framework/gtk/gtk_internal.h"
#include "framework/menu_texts.h"

namespace framework::gtk {

// Builds a window's popup menu from the app's menu model and carries out the choices made in it.
// attach_menu makes a fresh accelerator group and passes it with the window to build_menu, which
// turns the entries into GTK widgets and calls itself for submenus. gtk_accelerator translates
// each shortcut text for that group. A click and a shortcut both raise an item's "activate"
// signal, so both reach on_activate, which sends predefined ids to run_predefined on the window
// and other ids to the core.
std::optional<std::pair<guint, GdkModifierType>> gtk_accelerator(std::string_view text) {
  auto parsed = parse_accelerator(text);
  if (!parsed) return std::nullopt;
  guint key = 0;
  GdkModifierType modifiers{};
  gtk_accelerator_parse(parsed->gtk.c_str(), &key, &modifiers);
  // GTK reports text it cannot parse by setting the key to 0, so 0 means failure here and is not
  // passed on as a key.
  if (key == 0) return std::nullopt;
  return std::pair{key, modifiers};
}

namespace {

// What one menu item needs when it is activated. The id is a copy, so it does not depend on the
// Menu the item was built from; window and core are plain pointers that must outlive the item.
struct Activation {
  AppWindow* window;
  AppCore* core;
  std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
  const auto& activation = *static_cast<Activation*>(data);
  if (is_predefined_menu_item(activation.id))
    activation.window->run_predefined(activation.id);
  else
    activation.core->menu_clicked(activation.id);
}

// Returns one menu level. Submenus are built by recursion with the same accelerator group, so a
// shortcut on a nested item is registered in the same place as one on a top-level item.
GtkWidget* build_menu(const std::vector<MenuItem>& items, AppWindow& window, AppCore& core,
                      GtkAccelGroup* group) {
  GtkWidget* menu = gtk_menu_new();
  for (const MenuItem& entry : items) {
    GtkWidget* widget = nullptr;
    switch (entry.kind) {
      case MenuItem::Kind::Separator:
        widget = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::Submenu:
        widget = gtk_menu_item_new_with_label(entry.text.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(entry.children, window, core, group));
        break;
      case MenuItem::Kind::Item: {
        widget = gtk_menu_item_new_with_label(entry.text.c_str());
        // Each Activation belongs to its signal connection: the closure notifier deletes it when
        // the handler goes away, which happens at the latest when the item is destroyed.
        g_signal_connect_data(
            widget, "activate", G_CALLBACK(on_activate), new Activation{&window, &core, entry.id},
            [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags(0));
        // An accelerator that does not parse is skipped, and the item stays usable by click.
        if (entry.accelerator)
          if (const auto accelerator = gtk_accelerator(*entry.accelerator))
            gtk_widget_add_accelerator(widget, "activate", group, accelerator->first, accelerator->second,
                                       GTK_ACCEL_VISIBLE);
        break;
      }
    }
    gtk_widget_set_sensitive(widget, entry.enabled);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_menu_set_accel_group(GTK_MENU(menu), group);
  // For a GtkMenu, show_all shows the items but not the menu itself, so nothing pops up here.
  gtk_widget_show_all(menu);
  return menu;
}

}  // namespace

// May be called again to replace the menu. The old menu is destroyed first, which also frees its
// Activations, then the old group leaves the window. The new group must exist before build_menu,
// which registers shortcuts in it.
void AppWindow::attach_menu(const Menu& menu) {
  if (menu_) gtk_widget_destroy(menu_);
  if (accelerators_) {
    gtk_window_remove_accel_group(gtk_window(), accelerators_);
    g_object_unref(accelerators_);
  }
  // The window takes its own reference to the group; the one from creation stays with
  // accelerators_ and is released on the next call.
  accelerators_ = gtk_accel_group_new();
  gtk_window_add_accel_group(gtk_window(), accelerators_);
  menu_ = build_menu(menu.items, *this, core_, accelerators_);
  gtk_menu_attach_to_widget(GTK_MENU(menu_), window_, nullptr);
}

// The About dialog: the product's icon, name, version and description in the
// interface language. It is not modal and sits centred over the window, which
// keeps painting behind it; closing it destroys it.
void AppWindow::show_about() {
  const PackageInfo& package = core_.context().package;
  GtkWidget* dialog = gtk_about_dialog_new();
  GtkAboutDialog* about = GTK_ABOUT_DIALOG(dialog);
  gtk_window_set_title(GTK_WINDOW(dialog),
                       interface_locale::say(menu_texts::kAboutTitle, package.product_name).c_str());
  gtk_about_dialog_set_program_name(about, package.product_name.c_str());
  gtk_about_dialog_set_version(about, interface_locale::say(menu_texts::kVersion, package.version).c_str());
  gtk_about_dialog_set_comments(about, package.description.c_str());
  if (const auto& icon = core_.context().default_window_icon) {
    // This pixbuf only borrows the icon's bytes, as no free function is given. Rows are width * 4
    // bytes apart, so a 32 pixel wide icon has 128 bytes per row.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon->width,
                                                 icon->height, icon->width * 4, nullptr, nullptr);
    // Scaling makes a new pixbuf with pixels of its own, so the dialog's logo does not depend on
    // the icon's memory.
    GdkPixbuf* logo = gdk_pixbuf_scale_simple(pixbuf, 96, 96, GDK_INTERP_BILINEAR);
    gtk_about_dialog_set_logo(about, logo);
    g_object_unref(logo);
    g_object_unref(pixbuf);
  } else {
    gtk_about_dialog_set_logo_icon_name(about, nullptr);
  }
  gtk_window_set_transient_for(GTK_WINDOW(dialog), gtk_window());
  gtk_window_set_modal(GTK_WINDOW(dialog), FALSE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  // GtkDialog also emits "response" when the window manager closes it, so this one handler covers
  // the button and the title bar.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

// An id that matches no branch does nothing. Results of close and toggle_maximize are dropped
// because a menu signal has no caller to report them to.
void AppWindow::run_predefined(std::string_view id) {
  const auto edit = [&](const char* command) { webkit_web_view_execute_editing_command(view_, command); };
  if (id == kMenuQuit) {
    core_.request_exit(0);
  } else if (id == kMenuCloseWindow) {
    std::ignore = close();
  } else if (id == kMenuHide || id == kMenuMinimize) {
    gtk_window_iconify(gtk_window());
  } else if (id == kMenuMaximize) {
    std::ignore = toggle_maximize();
  } else if (id == kMenuFullscreen) {
    // The same item enters and leaves fullscreen; the flag in state_ decides which.
    if (state_ & GDK_WINDOW_STATE_FULLSCREEN)
      gtk_window_unfullscreen(gtk_window());
    else
      gtk_window_fullscreen(gtk_window());
  } else if (id == kMenuUndo) {
    edit(WEBKIT_EDITING_COMMAND_UNDO);
  } else if (id == kMenuRedo) {
    edit(WEBKIT_EDITING_COMMAND_REDO);
  } else if (id == kMenuCut) {
    edit(WEBKIT_EDITING_COMMAND_CUT);
  } else if (id == kMenuCopy) {
    edit(WEBKIT_EDITING_COMMAND_COPY);
  } else if (id == kMenuPaste) {
    edit(WEBKIT_EDITING_COMMAND_PASTE);
  } else if (id == kMenuSelectAll) {
    edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
  } else if (id == kMenuAbout) {
    show_about();
  }
}

}  // namespace framework::gtk
