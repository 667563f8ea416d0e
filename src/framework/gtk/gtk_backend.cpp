#include "framework/gtk/gtk_backend.h"

#include "framework/headless/headless_backend.h"

namespace framework {

// The GTK backend lands in the next change; until then a GTK build refuses
// to start rather than pretending to show windows.
std::unique_ptr<Backend> make_gtk_backend(AppCore& core) {
  class Unavailable : public Backend {
   public:
    explicit Unavailable(AppCore& core) : fallback_(make_headless_backend(core)) {}
    Status start() override { return fail("the GTK backend is not available in this build"); }
    bool on_main_thread() const override { return false; }
    bool isolated() const override { return true; }
    void run() override {}
    void quit() override {}
    Result<std::shared_ptr<WindowBase>> create_window(const WindowConfig&) override {
      return fail("the GTK backend is not available in this build");
    }
    void set_menu(const Menu&) override {}
    Dialogs& dialogs() override { return fallback_->dialogs(); }
    GlobalShortcuts& shortcuts() override { return fallback_->shortcuts(); }
    Opener& opener() override { return fallback_->opener(); }

   private:
    std::unique_ptr<Backend> fallback_;
  };
  return std::make_unique<Unavailable>(core);
}

}  // namespace framework
