/*
 * Reads the clipboard's URIs by handing a request to the GTK main loop and blocking the caller on
 * a one-shot channel until the answer or the timeout. The sender passes from the caller through
 * request to received, and whichever callback finishes the exchange frees it.
 */
#include <gtk/gtk.h>

#include "common/channels.h"
#include "common/text.h"
#include "platform/clipboard.h"

namespace platform {
namespace {

using Urls = Result<std::vector<std::string>>;

// GTK's clipboard lives on the thread of the default main context, so the
// request is made there and its answer waited for here.
class SessionClipboard final : public Clipboard {
 public:
  explicit SessionClipboard(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  Urls url_strings() override {
    auto [sender, receiver] = oneshot::channel<Urls>();
    // On the heap because the callback may run after a timeout has already ended this call.
    auto* pending = new oneshot::Sender<Urls>(std::move(sender));
    g_main_context_invoke(nullptr, &SessionClipboard::request, pending);
    // Waiting on the main loop's own thread would hold up the loop that has to deliver the answer.
    auto received = receiver.recv_until(std::chrono::steady_clock::now() + timeout_);
    if (received.status != WaitStatus::Ready || !received.value) return fail("the clipboard did not answer");
    return std::move(*received.value);
  }

 private:
  static gboolean request(gpointer data) {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) {
      // No further callback follows on this path, so ownership is taken back here.
      std::unique_ptr<oneshot::Sender<Urls>> pending(static_cast<oneshot::Sender<Urls>*>(data));
      pending->send(fail("no desktop session to read the clipboard from"));
      return G_SOURCE_REMOVE;
    }
    gtk_clipboard_request_uris(gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD),
                               &SessionClipboard::received, data);
    return G_SOURCE_REMOVE;
  }

  static void received(GtkClipboard* /*clipboard*/, gchar** uris, gpointer data) {
    std::unique_ptr<oneshot::Sender<Urls>> pending(static_cast<oneshot::Sender<Urls>*>(data));
    std::vector<std::string> out;
    // GTK passes a null array when it has no URIs, which gives an empty list rather than an error.
    for (gchar** at = uris; at != nullptr && *at != nullptr; ++at) {
      const std::string_view url(*at);
      if (!text::is_valid_utf8(url))
        return pending->send(fail("invalid utf-8 sequence in a clipboard file URL"));
      out.emplace_back(url);
    }
    pending->send(std::move(out));
  }

  std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<Clipboard> system_clipboard(std::chrono::milliseconds timeout) {
  return std::make_shared<SessionClipboard>(timeout);
}

}  // namespace platform
