// The desktop portal's global shortcuts against a fake portal on a private
// session bus: binding, activation of a bound shortcut only, release, and no
// portal at all.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "framework/accelerator.h"
#include "framework/gtk/gtk_internal.h"

namespace {

// GDBus checks incoming arguments against these signatures before it calls the handler, which can
// therefore unpack them without testing their types. The replies and the signal built below have
// to keep to the same signatures.
constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="BindShortcuts">
      <arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
    <signal name="Activated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
  </interface>
  <interface name="org.freedesktop.portal.Session"><method name="Close"/></interface>
</node>)xml";

// The portal, served from a thread of its own so the service's blocking calls
// are answered while the test's thread waits in them.
class FakePortal {
 public:
  // Returns only once the portal has asked for its bus name, so a client created afterwards can
  // find it. The thread starts in the body, not in the initialiser list, because it uses members
  // declared after thread_.
  explicit FakePortal(const std::string& address) {
    thread_ = std::thread([this, address] { serve(address); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ready_; });
  }

  // Quitting the loop lets serve() run its cleanup, and the join waits for that, so the thread
  // never touches members that are already destroyed.
  ~FakePortal() {
    g_main_loop_quit(loop_);
    thread_.join();
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // The path of the latest session only, since each CreateSession overwrites it. A test that needs
  // an earlier one has to keep its own copy.
  std::string session() {
    std::lock_guard lock(mutex_);
    return session_;
  }

  // Passes the signal to the portal's context and does not wait for it to be sent. Calls made one
  // after another are sent in that order, which the tests rely on.
  void activate(const std::string& session, const std::string& id) {
    auto* job = new std::pair<FakePortal*, std::pair<std::string, std::string>>(this, {session, id});
    g_main_context_invoke(
        context_,
        +[](gpointer data) -> gboolean {
          // Takes over the job allocated by activate(), so it is freed when this single run ends.
          std::unique_ptr<std::pair<FakePortal*, std::pair<std::string, std::string>>> job(
              static_cast<std::pair<FakePortal*, std::pair<std::string, std::string>>*>(data));
          // Without a destination the signal is broadcast, so a client also hears activations of
          // sessions that are not its own and has to sort them out. The timestamp is written as
          // guint64 because "t" reads 64 bits from the variable arguments.
          g_dbus_connection_emit_signal(
              job->first->connection_, nullptr, "/org/freedesktop/portal/desktop",
              "org.freedesktop.portal.GlobalShortcuts", "Activated",
              g_variant_new("(ost@a{sv})", job->second.first.c_str(), job->second.second.c_str(), guint64{0},
                            g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
              nullptr);
          g_dbus_connection_flush_sync(job->first->connection_, nullptr, nullptr);
          return G_SOURCE_REMOVE;
        },
        job);
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  // Serves both interfaces and runs on the portal's thread. Each call is recorded before its reply
  // goes out, so once a client's blocking call has returned, calls() already contains it.
  static void method(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*,
                     const gchar* name, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    const std::string method = name;
    if (method == "CreateSession") {
      GVariant* options = g_variant_get_child_value(parameters, 0);
      // The token is borrowed from the options, so the session path has to be built before they
      // are released.
      const gchar* token = nullptr;
      g_variant_lookup(options, "session_handle_token", "&s", &token);
      // Drops the leading colon of the unique bus name and replaces its dots: ":1.42" becomes
      // "1_42". The reply holds only a request path, so the client has to form the same session
      // path from its own name and token.
      std::string who = sender + 1;
      for (char& c : who)
        if (c == '.') c = '_';
      const std::string session = std::string("/org/freedesktop/portal/desktop/session/") + who + "/" + token;
      g_variant_unref(options);
      // The object exists before the reply is sent, so a Close on that path finds it.
      self->register_object(session.c_str(), "org.freedesktop.portal.Session");
      {
        std::lock_guard lock(self->mutex_);
        self->session_ = session;
      }
      self->record("CreateSession");
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(o)", "/org/freedesktop/portal/desktop/request/1"));
    } else if (method == "BindShortcuts") {
      GVariant* shortcuts = g_variant_get_child_value(parameters, 1);
      std::string bound = "BindShortcuts";
      for (gsize i = 0; i < g_variant_n_children(shortcuts); ++i) {
        const gchar* id = nullptr;
        GVariant* details = nullptr;
        // The id is borrowed from the array, while the details come with a reference of their own,
        // which is released at the end of each round.
        g_variant_get_child(shortcuts, i, "(&s@a{sv})", &id, &details);
        // Stays empty when the client names no preferred trigger, which is then recorded as "id=".
        const gchar* trigger = "";
        g_variant_lookup(details, "preferred_trigger", "&s", &trigger);
        bound += std::string(" ") + id + "=" + trigger;
        g_variant_unref(details);
      }
      g_variant_unref(shortcuts);
      self->record(bound);
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(o)", "/org/freedesktop/portal/desktop/request/2"));
    } else {
      // Close is the only other method declared in the XML. The path tells which session was
      // closed.
      self->record(std::string("Close ") + path);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                            GError**, gpointer) {
    return g_variant_new_uint32(1);
  }

  void register_object(const char* path, const char* interface) {
    static const GDBusInterfaceVTable vtable = {method, property, nullptr, {}};
    g_dbus_connection_register_object(connection_, path, g_dbus_node_info_lookup_interface(node_, interface),
                                      &vtable, this, nullptr, nullptr);
  }

  // The context becomes the thread's default before anything is registered, because GDBus delivers
  // method calls to the context that was the default at registration. Otherwise they would go to a
  // loop that this thread does not run.
  void serve(const std::string& address) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    node_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // Registered before the name is requested, so whoever sees the name on the bus also finds the
    // object behind it.
    register_object("/org/freedesktop/portal/desktop", "org.freedesktop.portal.GlobalShortcuts");
    GVariant* owned = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr);
    if (owned != nullptr) g_variant_unref(owned);
    {
      // Set last: the context, loop and connection are written before this lock, so the waiting
      // constructor and later activate() calls see them complete.
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    changed_.notify_all();
    g_main_loop_run(loop_);
    g_object_unref(connection_);
    g_dbus_node_info_unref(node_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::thread thread_;
  // Guards ready_, calls_ and session_, which both threads use. The GLib pointers below are not
  // locked: they are set before ready_ and released only after the loop has quit.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  std::vector<std::string> calls_;
  std::string session_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  GDBusConnection* connection_ = nullptr;
};

// Gives each test a bus of its own, so a portal running on the real desktop cannot answer and
// names do not carry over between tests.
class PortalShortcuts : public testing::Test {
 protected:
  void SetUp() override {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    address_ = g_test_dbus_get_bus_address(bus_);
  }

  void TearDown() override {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }

  // Opens a separate connection on each call instead of the shared session one. The caller owns
  // the reference and has to release it.
  GDBusConnection* client() {
    return g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }

  // Runs the test thread's events until `done` holds or 10 s have passed.
  // A short tick wakes the loop for what other threads change meanwhile.
  static bool wait_for(const std::function<bool()>& done) {
    bool expired = false;
    // The comma expression sets the flag and then returns G_SOURCE_REMOVE, so after expiry the
    // source is already gone. That is why it is removed by hand below only when it has not fired.
    const guint limit = g_timeout_add_seconds(
        10, [](gpointer flag) { return *static_cast<bool*>(flag) = true, G_SOURCE_REMOVE; }, &expired);
    const guint tick = g_timeout_add(
        20, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
    while (!done() && !expired)
      g_main_context_iteration(nullptr, TRUE);
    if (!expired) g_source_remove(limit);
    g_source_remove(tick);
    // Asked once more, so a condition that came true just as the time ran out still counts.
    return done();
  }

  GTestDBus* bus_ = nullptr;
  std::string address_;
};

TEST_F(PortalShortcuts, BindsShortcutsAndHearsOnlyTheirActivation) {
  FakePortal portal(address_);
  GDBusConnection* bus = client();
  auto shortcuts = framework::gtk::make_portal_shortcuts(bus);
  g_object_unref(bus);
  ASSERT_NE(shortcuts, nullptr);
  auto accelerator = framework::parse_accelerator("CommandOrControl+Shift+Space");
  ASSERT_TRUE(accelerator);
  int presses = 0;
  ASSERT_TRUE(shortcuts->register_shortcut(*accelerator, [&] { ++presses; }));
  EXPECT_TRUE(shortcuts->is_registered(*accelerator));
  // A second registration of the same shortcut is refused without a call to the portal: the list
  // checked next holds just the two calls of the first one.
  EXPECT_FALSE(shortcuts->register_shortcut(*accelerator, [] {}));
  EXPECT_EQ(portal.calls(), (std::vector<std::string>{
                                "CreateSession", "BindShortcuts <Shift><Control>space=SHIFT+CTRL+space"}));

  // The first signal has the right id but a foreign session, the second the right session but an
  // id that was never bound. Only the third matches in both.
  portal.activate("/org/freedesktop/portal/desktop/session/other/x", accelerator->gtk);
  portal.activate(portal.session(), "<Alt>F4");
  portal.activate(portal.session(), accelerator->gtk);
  EXPECT_TRUE(wait_for([&] { return presses > 0; }));
  // The two other activations arrived before it and were ignored.
  EXPECT_EQ(presses, 1);

  // Kept before the release, because the next registration replaces the path that the portal
  // reports.
  const std::string session = portal.session();
  ASSERT_TRUE(shortcuts->unregister(*accelerator));
  EXPECT_FALSE(shortcuts->is_registered(*accelerator));
  EXPECT_EQ(portal.calls().back(), "Close " + session);
  // A later session's activation arrives after the closed one's, which nobody hears.
  auto other = framework::parse_accelerator("Ctrl+Alt+K");
  ASSERT_TRUE(other);
  int other_presses = 0;
  ASSERT_TRUE(shortcuts->register_shortcut(*other, [&] { ++other_presses; }));
  portal.activate(session, accelerator->gtk);
  portal.activate(portal.session(), other->gtk);
  EXPECT_TRUE(wait_for([&] { return other_presses > 0; }));
  EXPECT_EQ(presses, 1);
}

// The bus is running but nobody owns the portal's name, and the second case has no connection at
// all. Both give null instead of an object whose registrations would fail later.
TEST_F(PortalShortcuts, IsNotOfferedWithoutAPortal) {
  GDBusConnection* bus = client();
  EXPECT_EQ(framework::gtk::make_portal_shortcuts(bus), nullptr);
  g_object_unref(bus);
  EXPECT_EQ(framework::gtk::make_portal_shortcuts(nullptr), nullptr);
}

}  // namespace
