// System-wide shortcuts through the desktop portal's GlobalShortcuts
// interface: on Wayland no program may grab keys itself, so the shortcuts are
// bound in one portal session and the compositor reports their activation.
// The session is made anew whenever the set of shortcuts changes.

#include <gio/gio.h>

#include <fmt/format.h>

#include <atomic>
#include <map>

#include "framework/gtk/gtk_internal.h"

namespace framework::gtk {
namespace {

// Keeps a set of shortcuts registered with the desktop portal over D-Bus and runs their callbacks
// when the portal signals a press. make_portal_shortcuts first probes for the interface and then
// hands a bus reference to PortalShortcuts. Registering or removing a shortcut edits the bound_
// map, and rebind then closes the current session and sends the whole map to a new one. The
// accelerator's GTK text is both the map key and the shortcut id sent to the portal, so activated
// can find the callback from the id in the signal.
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
// Calls to the portal are synchronous, so this is also the longest that one of them can block its
// caller.
constexpr int kCallTimeoutMs = 5000;

// Gives "corvi0", "corvi1" and so on. The counter is shared by the whole process, so no two
// requests or sessions use the same token.
std::string token() {
  static std::atomic<unsigned> next{0};
  return fmt::format("corvi{}", next++);
}

// The portal's session path for a token, as the portal derives it from our
// unique bus name (":1.42" -> "1_42").
std::string session_path(GDBusConnection* bus, const std::string& session_token) {
  // For the unique name ":1.42" and the token "corvi0" the result is
  // "/org/freedesktop/portal/desktop/session/1_42/corvi0". Dots must go because D-Bus object paths
  // do not allow them.
  std::string sender = g_dbus_connection_get_unique_name(bus);
  if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
  for (char& c : sender)
    if (c == '.') c = '_';
  return fmt::format("{}/session/{}/{}", kPortalPath, sender, session_token);
}

// Owns one reference to the bus and at most one portal session at a time. An empty session_ means
// that there is none.
class PortalShortcuts : public GlobalShortcuts {
 public:
  explicit PortalShortcuts(GDBusConnection* bus) : bus_(bus) {
    // The subscription holds a plain pointer to this object, so the destructor has to remove it.
    activated_ = g_dbus_connection_signal_subscribe(
        bus_, nullptr, kShortcutsInterface, "Activated", kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
            gpointer self) { static_cast<PortalShortcuts*>(self)->activated(parameters); },
        this, nullptr);
  }

  // The order matters: signals stop first, then the session is closed while the bus is still held,
  // and the bus reference is dropped last.
  ~PortalShortcuts() override {
    g_dbus_connection_signal_unsubscribe(bus_, activated_);
    close_session();
    g_object_unref(bus_);
  }

  bool is_registered(const Accelerator& accelerator) override { return bound_.contains(accelerator.gtk); }

  // The entry goes into bound_ before the portal is asked, because rebind sends what the map
  // holds.
  Status register_shortcut(const Accelerator& accelerator, std::function<void()> press) override {
    if (bound_.contains(accelerator.gtk))
      return failf("shortcut `{}` is already registered", accelerator.text);
    bound_.emplace(accelerator.gtk,
                   Bound{accelerator.text, portal_trigger(accelerator.gtk), std::move(press)});
    if (Status bound = rebind(); !bound) {
      // By now rebind has already closed the old session, so the remaining shortcuts are bound
      // again without the new one. The caller gets the first error; the outcome of this second
      // attempt is dropped.
      bound_.erase(accelerator.gtk);
      std::ignore = rebind();
      return failf("failed to register shortcut `{}`: {}", accelerator.text, bound.error());
    }
    return {};
  }

  Status unregister(const Accelerator& accelerator) override {
    // Removing a shortcut that is not registered counts as success and leaves the session alone.
    if (bound_.erase(accelerator.gtk) == 0) return {};
    return rebind();
  }

 private:
  struct Bound {
    std::string text;
    std::string trigger;
    std::function<void()> press;
  };

  // "<Control><Shift>space" -> "CTRL+SHIFT+space", the portal's trigger form.
  static std::string portal_trigger(const std::string& gtk) {
    static const std::map<std::string, std::string> kModifiers = {
        {"Control", "CTRL"}, {"Primary", "CTRL"}, {"Shift", "SHIFT"}, {"Alt", "ALT"},
        {"Mod1", "ALT"},     {"Super", "LOGO"},   {"Meta", "LOGO"}};
    std::string trigger;
    std::size_t at = 0;
    // Each turn takes one "<...>" group. For "<Control><Shift>space" the first adds "CTRL+" and
    // moves to 9, the second adds "SHIFT+" and moves to 16, and the rest, "space", is appended
    // after the loop. A modifier that is not in the table adds nothing.
    while (at < gtk.size() && gtk[at] == '<') {
      const std::size_t end = gtk.find('>', at);
      if (end == std::string::npos) break;
      const auto found = kModifiers.find(gtk.substr(at + 1, end - at - 1));
      if (found != kModifiers.end()) trigger += found->second + "+";
      at = end + 1;
    }
    return trigger + gtk.substr(at);
  }

  // The strings are borrowed from parameters and stay valid only as long as it does. A signal for
  // another session, such as one already replaced, is ignored, and so is an unknown id.
  void activated(GVariant* parameters) {
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    g_variant_get(parameters, "(&o&st@a{sv})", &session, &id, nullptr, nullptr);
    if (session == nullptr || id == nullptr || session_ != session) return;
    const auto found = bound_.find(id);
    if (found != bound_.end()) found->second.press();
  }

  // On success the caller owns the reply and must unref it. On failure the D-Bus error text
  // becomes part of the returned message.
  Result<GVariant*> call(const char* path, const char* interface, const char* method, GVariant* arguments) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, kPortalName, path, interface, method, arguments, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (reply == nullptr) {
      std::string cause = error ? error->message : "no answer";
      if (error) g_error_free(error);
      return failf("the desktop portal refused {}: {}", method, cause);
    }
    return reply;
  }

  void close_session() {
    if (session_.empty()) return;
    if (auto reply = call(session_.c_str(), "org.freedesktop.portal.Session", "Close", nullptr))
      g_variant_unref(*reply);
    // Cleared even when Close fails, so a dead path is neither closed twice nor matched against
    // later signals.
    session_.clear();
  }

  // A new session holding exactly the registered shortcuts.
  Status rebind() {
    close_session();
    // With nothing left to bind, no new session is made, and closing the old one was the whole
    // job.
    if (bound_.empty()) return {};
    const std::string session_token = token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token().c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token",
                          g_variant_new_string(session_token.c_str()));
    CORVI_TRY(created,
              call(kPortalPath, kShortcutsInterface, "CreateSession", g_variant_new("(a{sv})", &options)));
    // The reply is not read: the session's path follows from the token sent, so session_path
    // computes it. session_ is set only after CreateSession has been answered.
    g_variant_unref(created);
    session_ = session_path(bus_, session_token);

    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    for (const auto& [id, bound] : bound_) {
      GVariantBuilder details;
      g_variant_builder_init(&details, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&details, "{sv}", "description", g_variant_new_string(bound.text.c_str()));
      g_variant_builder_add(&details, "{sv}", "preferred_trigger",
                            g_variant_new_string(bound.trigger.c_str()));
      // Adding the entry also ends the details builder, so each shortcut needs a new one.
      g_variant_builder_add(&shortcuts, "(sa{sv})", id.c_str(), &details);
    }
    GVariantBuilder bind_options;
    g_variant_builder_init(&bind_options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&bind_options, "{sv}", "handle_token", g_variant_new_string(token().c_str()));
    CORVI_TRY(bound,
              call(kPortalPath, kShortcutsInterface, "BindShortcuts",
                   g_variant_new("(oa(sa{sv})sa{sv})", session_.c_str(), &shortcuts, "", &bind_options)));
    g_variant_unref(bound);
    return {};
  }

  GDBusConnection* bus_;
  guint activated_ = 0;
  std::string session_;
  std::map<std::string, Bound> bound_;
};

}  // namespace

std::unique_ptr<GlobalShortcuts> make_portal_shortcuts(GDBusConnection* bus) {
  if (bus == nullptr) return nullptr;
  // Reading the interface's version property serves as the probe. Its value is not used; a missing
  // portal, a missing interface or a timeout all give null, and so does this function.
  GVariant* version = g_dbus_connection_call_sync(
      bus, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kShortcutsInterface, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, nullptr);
  if (version == nullptr) return nullptr;
  g_variant_unref(version);
  // The extra reference taken here is the one that the PortalShortcuts destructor releases; the
  // caller keeps its own.
  return std::make_unique<PortalShortcuts>(G_DBUS_CONNECTION(g_object_ref(bus)));
}

}  // namespace framework::gtk
