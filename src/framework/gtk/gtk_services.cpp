// Native services on GTK: file choosers and message dialogs, system-wide
// shortcuts through keybinder (or the desktop portal on Wayland), and the system's default handlers for URLs
// and folders.

#include <gio/gio.h>
#include <keybinder.h>

#include <fmt/format.h>

#include "framework/gtk/gtk_internal.h"

namespace framework::gtk {
namespace {

// Returns null when no window has the label or the window is not an `AppWindow`, and the dialog
// then opens without a parent. The pointer is borrowed: the shared pointer that found it is
// dropped on return, so callers pass it straight to GTK.
GtkWindow* parent_of(AppCore& core, const std::string& label) {
  auto window = std::dynamic_pointer_cast<AppWindow>(core.window(label));
  return window ? window->gtk_window() : nullptr;
}

// Each `FileFilter` becomes one entry in the chooser's filter list. Extensions are given without
// their dot: "png" becomes the pattern "*.png".
void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const FileFilter& filter : filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const std::string& extension : filter.extensions)
      gtk_file_filter_add_pattern(gtk_filter, fmt::format("*.{}", extension).c_str());
    gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the filter
  }
}

// Starts the chooser at `default_path`: a folder opens there, a file path
// opens its folder with the name filled in (when saving) or selected.
void set_default_path(GtkFileChooser* chooser, const std::optional<std::string>& default_path, bool saving) {
  // An empty string counts as no path, which leaves the starting folder to GTK.
  if (!default_path || default_path->empty()) return;
  const std::filesystem::path path(*default_path);
  // With the error code, `is_directory` reports a failure as false instead of throwing, so a
  // missing or unreadable path is treated as a file path below.
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
  } else if (saving) {
    // For "/home/u/out.md" this opens "/home/u" and fills in "out.md"; a bare "out.md" has no
    // parent, so just the name is set.
    if (path.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
    gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
  } else {
    gtk_file_chooser_set_filename(chooser, path.c_str());
  }
}

// Carries a chooser and its callback from the call that shows it to the "response" handler,
// through the signal's untyped data pointer. It is a template because `open` and `save` report
// different result types. Deleting it does not release the chooser; the handler does that itself.
template <class Done>
struct Pending {
  GtkFileChooserNative* chooser;
  Done done;
};

// The dialogs are asynchronous: each method returns once its dialog is shown, and the answer
// reaches `done` later from the GTK main loop. Anything needed after the return must therefore
// live on the heap, not in the caller's arguments.
class GtkDialogs : public Dialogs {
 public:
  explicit GtkDialogs(AppCore& core) : core_(core) {}

  // Cancelling gives an empty optional, not an error. Accepting gives a list of paths, even when a
  // single one was chosen.
  void open(const std::string& parent, const OpenDialogOptions& options,
            std::function<void(Result<std::optional<std::vector<std::string>>>)> done) override {
    const GtkFileChooserAction action =
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        options.title ? options.title->c_str() : (options.directory ? "Choose a folder" : "Open"),
        parent_of(core_, parent), action, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options.multiple);
    add_filters(GTK_FILE_CHOOSER(chooser), options.filters);
    set_default_path(GTK_FILE_CHOOSER(chooser), options.default_path, false);
    using Done = decltype(done);
    // The signal connection holds just a raw pointer, so ownership rests with the handler until
    // the response comes.
    auto* pending = new Pending<Done>{chooser, std::move(done)};
    // The unary plus turns the lambda into a plain function pointer for `G_CALLBACK`. That works
    // only without captures, which is why the state travels through `data`.
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog*, gint response, gpointer data) {
                       // Takes ownership back, so the callback is freed on both branches. This
                       // relies on one response for each chooser.
                       std::unique_ptr<Pending<Done>> pending(static_cast<Pending<Done>*>(data));
                       if (response != GTK_RESPONSE_ACCEPT) {
                         pending->done(std::optional<std::vector<std::string>>());
                       } else {
                         std::vector<std::string> paths;
                         // The list and its strings belong to the caller: each string is copied,
                         // then freed, and the list nodes go last.
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(pending->chooser));
                         for (GSList* at = files; at != nullptr; at = at->next) {
                           paths.emplace_back(static_cast<char*>(at->data));
                           g_free(at->data);
                         }
                         g_slist_free(files);
                         pending->done(std::optional(std::move(paths)));
                       }
                       // Drops the reference that `gtk_file_chooser_native_new` returned. It comes
                       // last because the chosen names are read from the chooser.
                       g_object_unref(pending->chooser);
                     }),
                     pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  void save(const std::string& parent, const SaveDialogOptions& options,
            std::function<void(Result<std::optional<std::string>>)> done) override {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(options.title ? options.title->c_str() : "Save", parent_of(core_, parent),
                                    GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    // GTK itself asks before an existing file is chosen, so `done` receives a name the user has
    // already agreed to replace.
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    add_filters(GTK_FILE_CHOOSER(chooser), options.filters);
    set_default_path(GTK_FILE_CHOOSER(chooser), options.default_path, true);
    using Done = decltype(done);
    auto* pending = new Pending<Done>{chooser, std::move(done)};
    g_signal_connect(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog*, gint response, gpointer data) {
          std::unique_ptr<Pending<Done>> pending(static_cast<Pending<Done>*>(data));
          // Starts as a success without a path, which is what a cancelled dialog reports.
          // Accepting replaces it with either the path or an error.
          Result<std::optional<std::string>> chosen = std::optional<std::string>();
          if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(pending->chooser))) {
              chosen = std::optional<std::string>(name);
              g_free(name);
            } else {
              // A place without a local path (a network share, say) is no file to write.
              gchar* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(pending->chooser));
              chosen = failf("the chosen export path is invalid: {} is not a local file path",
                             uri != nullptr ? uri : "the chosen place");
              g_free(uri);
            }
          }
          pending->done(std::move(chosen));
          g_object_unref(pending->chooser);
        }),
        pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  // Reports true for OK or Yes, and false for every other response, including closing the dialog.
  // The dialog is modal to the user, but the call does not wait for the answer.
  void message(const std::string& parent, const MessageDialogOptions& options,
               std::function<void(Result<bool>)> done) override {
    const GtkMessageType type = options.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                                : options.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                                       : GTK_MESSAGE_INFO;
    const GtkButtonsType buttons = options.buttons == MessageButtons::YesNo      ? GTK_BUTTONS_YES_NO
                                   : options.buttons == MessageButtons::OkCancel ? GTK_BUTTONS_OK_CANCEL
                                                                                 : GTK_BUTTONS_OK;
    // The message is passed as an argument to "%s", so a percent sign in it, as in "50% done", is
    // shown and not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(parent_of(core_, parent), GTK_DIALOG_MODAL, type, buttons,
                                               "%s", options.message.c_str());
    if (options.title) gtk_window_set_title(GTK_WINDOW(dialog), options.title->c_str());
    auto* pending = new std::function<void(Result<bool>)>(std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                       std::unique_ptr<std::function<void(Result<bool>)>> done(
                           static_cast<std::function<void(Result<bool>)>*>(data));
                       (*done)(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
                       gtk_widget_destroy(GTK_WIDGET(dialog));
                     }),
                     pending);
    gtk_widget_show(dialog);
  }

 private:
  AppCore& core_;
};

// Holds one handler for each GTK accelerator string. Keybinder gets a raw pointer to the handler,
// so a binding must be removed before its map entry goes. Accelerators whose `text` differs but
// whose `gtk` string is equal count as the same shortcut.
class KeybinderShortcuts : public GlobalShortcuts {
 public:
  KeybinderShortcuts() {
    if (keybinder_supported()) keybinder_init();
  }

  // Unbinds everything before the map is destroyed, so no later key press can reach a freed
  // handler.
  ~KeybinderShortcuts() override {
    for (const auto& [gtk, handler] : handlers_)
      keybinder_unbind(gtk.c_str(), on_press);
  }

  bool is_registered(const Accelerator& accelerator) override { return handlers_.contains(accelerator.gtk); }

  // Nothing is stored until the key is bound, so a failed call leaves the map as it was and frees
  // the new handler.
  Status register_shortcut(const Accelerator& accelerator, std::function<void()> press) override {
    if (handlers_.contains(accelerator.gtk))
      return failf("shortcut `{}` is already registered", accelerator.text);
    if (!keybinder_supported())
      return failf("failed to register shortcut `{}`: system-wide shortcuts need an X11 display",
                   accelerator.text);
    auto handler = std::make_unique<std::function<void()>>(std::move(press));
    if (!keybinder_bind(accelerator.gtk.c_str(), on_press, handler.get()))
      return failf("failed to register shortcut `{}`: another program holds it", accelerator.text);
    // Moving the `unique_ptr` leaves the function at the same address, so the pointer keybinder
    // already holds stays valid.
    handlers_.emplace(accelerator.gtk, std::move(handler));
    return {};
  }

  // Unregistering a shortcut that is not registered succeeds and does nothing.
  Status unregister(const Accelerator& accelerator) override {
    const auto found = handlers_.find(accelerator.gtk);
    if (found == handlers_.end()) return {};
    // All bindings share `on_press`, so the accelerator string is what tells them apart here.
    keybinder_unbind(accelerator.gtk.c_str(), on_press);
    handlers_.erase(found);
    return {};
  }

 private:
  // `data` is the handler pointer given to `keybinder_bind`, which lets one static function serve
  // all shortcuts.
  static void on_press(const char*, void* data) { (*static_cast<std::function<void()>*>(data))(); }

  std::map<std::string, std::unique_ptr<std::function<void()>>> handlers_;
};

Status launch_uri(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  // The message is copied before the error that owns it is freed.
  std::string cause = error ? error->message : "no handler";
  if (error) g_error_free(error);
  return failf("failed to open {}: {}", uri, cause);
}

class SystemOpener : public Opener {
 public:
  Status open_url(std::string_view url) override { return launch_uri(std::string(url)); }

  // Asks the file manager to show the item selected; without a session bus or
  // a file manager that offers that, opens the folder holding it.
  Status reveal_item_in_dir(const std::filesystem::path& path) override {
    std::error_code error;
    if (!std::filesystem::exists(path, error))
      return failf("failed to reveal {}: it does not exist", path.string());
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (uri == nullptr) return failf("failed to reveal {}: it is not a valid file name", path.string());
    const std::string item(uri);
    g_free(uri);
    // The file manager is asked only when the environment names a session bus; if the call fails,
    // control falls through to opening the folder.
    if (g_getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr && show_items(item)) return {};
    gchar* folder = g_filename_to_uri(path.parent_path().c_str(), nullptr, nullptr);
    const std::string folder_uri = folder ? folder : "";
    g_free(folder);
    return launch_uri(folder_uri);
  }

 private:
  // Returns false on any failure, so the caller can fall back. The call is synchronous and can
  // hold up its thread for up to three seconds waiting for the reply.
  static bool show_items(const std::string& uri) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    // The closing null is required: "^as" in the format below reads the array until it meets one.
    const gchar* uris[] = {uri.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr,
        nullptr);
    g_object_unref(bus);
    if (reply == nullptr) return false;
    // The reply's content is not used; its arrival alone means the call succeeded.
    g_variant_unref(reply);
    return true;
  }
};

}  // namespace

// The dialogs keep a reference to `core`, so it must outlive them.
std::unique_ptr<Dialogs> make_dialogs(AppCore& core) {
  return std::make_unique<GtkDialogs>(core);
}
// Keybinder grabs keys on X11; a Wayland session offers them through the
// desktop portal when it has one, and otherwise registering fails.
std::unique_ptr<GlobalShortcuts> make_shortcuts() {
  GdkDisplay* display = gdk_display_get_default();
  // Compares the display's type by name; any display other than X11 tries the portal first. With
  // no display at all, the keybinder version is returned.
  if (display != nullptr && g_strcmp0(G_OBJECT_TYPE_NAME(display), "GdkX11Display") != 0) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    auto portal = make_portal_shortcuts(bus);
    if (bus != nullptr) g_object_unref(bus);
    // A null portal falls through to `KeybinderShortcuts`, whose `register_shortcut` then returns
    // an error, so callers always get an object.
    if (portal) return portal;
  }
  return std::make_unique<KeybinderShortcuts>();
}
std::unique_ptr<Opener> make_opener() {
  return std::make_unique<SystemOpener>();
}

}  // namespace framework::gtk
