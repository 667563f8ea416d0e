// A private session bus whose file manager only records what it is asked to
// show, for the real-window cases that reveal a file.
#pragma once

#include <gio/gio.h>
#include <signal.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/subprocess.h"
#include "support/temp_dir.h"

namespace test_support {

// Starts a dbus-daemon with its socket in a temporary folder, then runs a thread that owns
// org.freedesktop.FileManager1 there and stores the URIs of each ShowItems call. The constructor
// returns once that thread has reported whether it got the name, so an empty address() means there
// is no bus to use. Calls arrive on the thread while a test reads shown_items(), so the list they
// share is locked. The destructor ends the loop and the thread before it stops the daemon.
class FileManagerStandIn {
 public:
  FileManagerStandIn() {
    // A bus that starts no service of the machine's: an installed keyring
    // daemon would otherwise be started and hold every sign-in on its prompt.
    const std::filesystem::path config = folder_ / "bus.conf";
    write_file(config, R"(<busconfig>
  <type>session</type>
  <listen>unix:path=)" + (folder_ / "bus").string() +
                           R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
    const auto started = subprocess::run({.argv = {"dbus-daemon", "--config-file=" + config.string(),
                                                   "--fork", "--print-address=1", "--print-pid=1"}},
                                         {.timeout = std::chrono::seconds(30)});
    // Leaving here keeps loop_ null, daemon_ 0 and thread_ unstarted, which the destructor's
    // checks rely on.
    if (!started || started->status != subprocess::ExitStatus::exited(0)) return;
    const std::string& out = started->out;
    // The daemon prints its address and then its pid, one per line: from
    // "unix:path=/tmp/x/bus\n4321\n" address_ takes the text before the first newline and daemon_
    // becomes 4321.
    const std::size_t line = out.find('\n');
    address_ = out.substr(0, line);
    daemon_ = std::stoi(out.substr(line + 1));
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<bool> owned;
    auto ready = owned.get_future();
    thread_ = std::thread([this, owned = std::move(owned)]() mutable { serve(owned); });
    if (!ready.get()) address_.clear();
  }
  ~FileManagerStandIn() {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    // serve() uses loop_ and context_ until it returns, so both are released only after the join.
    if (thread_.joinable()) thread_.join();
    if (loop_ != nullptr) g_main_loop_unref(loop_);
    if (context_ != nullptr) g_main_context_unref(context_);
    // A pid of 0 must not reach kill, which would signal the test's own process group.
    if (daemon_ > 0) ::kill(daemon_, SIGTERM);
  }
  const std::string& address() const { return address_; }
  std::vector<std::string> shown_items() {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  void serve(std::promise<bool>& owned) {
    // GDBus delivers an object's calls to the context that was the thread's default at
    // registration, so this comes first; otherwise loop_ would never see them.
    g_main_context_push_thread_default(context_);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup' direction='in'/>"
        "</method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer self) {
          auto* stand_in = static_cast<FileManagerStandIn*>(self);
          GVariantIter* uris = nullptr;
          const gchar* startup = nullptr;
          g_variant_get(parameters, "(as&s)", &uris, &startup);
          const gchar* uri = nullptr;
          {
            std::lock_guard lock(stand_in->mutex_);
            // "&s" lends a pointer into `parameters`, so the text is copied into items_ here.
            while (g_variant_iter_next(uris, "&s", &uri))
              stand_in->items_.emplace_back(uri);
          }
          g_variant_iter_free(uris);
          // Answered after the items are stored: a caller that has its reply can count on
          // shown_items() holding them.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    const bool registered =
        bus != nullptr && node != nullptr &&
        g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable,
                                          this, nullptr, nullptr) > 0;
    // The name is requested after the object is registered, so whoever sees the name finds
    // ShowItems behind it.
    GVariant* reply = registered
                          ? g_dbus_connection_call_sync(
                                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr)
                          : nullptr;
    // Reached on failure too, since the constructor is blocked on this value.
    owned.set_value(reply != nullptr);
    if (reply != nullptr) {
      g_variant_unref(reply);
      g_main_loop_run(loop_);
    }
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (bus != nullptr) g_object_unref(bus);
    g_main_context_pop_thread_default(context_);
  }

  // Declared first and so destroyed last, after the destructor body has signalled the daemon whose
  // socket lies in it.
  TempDir folder_{"corvi-bus"};
  std::string address_;
  pid_t daemon_ = 0;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> items_;
};

}  // namespace test_support
