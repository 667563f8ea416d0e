/*
 * Looks a call up by its full name in one table, checks that the application has the service it
 * belongs to, and runs the handler. A handler reads its arguments from the call, rejects with an
 * error that concerns them, and otherwise acts on the core or its backend and answers through the
 * call's responder. Window handlers share one path that finds the window and turns the action's
 * result into the answer. Dialog and opener handlers pass a copy of the responder along, so their
 * answer can come after the handler has returned.
 */
#include "framework/framework_commands.h"

#include <fmt/format.h>

#include <tuple>
#include <unordered_map>

#include "common/blocking.h"
#include "common/text.h"
#include "common/url_encoding.h"
#include "framework/app_core.h"

namespace framework {
namespace {

using Handler = void (*)(AppCore&, CommandCall&);

// The window a window command acts on: `label` when given, else the caller's.
Result<std::shared_ptr<WindowBase>> target_window(AppCore& core, const CommandCall& call) {
  CORVI_TRY(label, optional_arg<std::string>(call, "label"));
  // value_or returns a new string, and binding it to a const reference keeps it alive to the end
  // of the function, so both the lookup and the error text can use it.
  const std::string& wanted = label.value_or(call.window);
  // The cast gives null for a label without a window and also for a window that is not a
  // WindowBase; both end in the same "not found" error.
  auto window = std::dynamic_pointer_cast<WindowBase>(core.window(wanted));
  if (!window) return failf("window `{}` not found", wanted);
  return window;
}

// Finds the window, runs `act` on it and answers with the Result<Json> it returns; an unknown
// label or an unreadable one rejects before `act` runs. The local shared_ptr holds the window
// until `act` is done, even if the action closes or destroys it. An action may take the window as
// WindowBase or as Window.
template <class F>
void with_window(AppCore& core, CommandCall& call, F act) {
  auto window = target_window(core, call);
  if (!window) return call.responder.reject(std::move(window.error()));
  call.responder.answer(act(**window));
}

// For actions that have nothing to report: success becomes a JSON null, failure keeps its error
// text.
Result<Json> done(const Status& status) {
  if (!status) return fail(status.error());
  return Json(nullptr);
}

// The error of the first failed result, or null.
template <class... R>
const std::string* first_error(const R&... results) {
  // The fold runs left to right and keeps the first error it meets: with a good title, a bad path
  // and bad filters it gives the path's error. The pointer leads into one of the results passed
  // in, so it may be used only while they live.
  const std::string* error = nullptr;
  ((error = error != nullptr ? error : (results ? nullptr : &results.error())), ...);
  return error;
}

// The counterpart of done() for calls that return something, such as the bool of is_maximized: the
// value itself becomes the JSON answer.
template <class T>
Result<Json> value(const Result<T>& result) {
  if (!result) return fail(result.error());
  return Json(*result);
}

// ---- window

void window_close(AppCore& core, CommandCall& call) {
  with_window(core, call, [](Window& w) { return done(w.close()); });
}
void window_destroy(AppCore& core, CommandCall& call) {
  with_window(core, call, [](Window& w) { return done(w.destroy()); });
}
void window_hide(AppCore& core, CommandCall& call) {
  with_window(core, call, [](Window& w) { return done(w.hide()); });
}
void window_show(AppCore& core, CommandCall& call) {
  with_window(core, call, [](Window& w) { return done(w.show()); });
}
void window_maximize(AppCore& core, CommandCall& call) {
  with_window(core, call, [](Window& w) { return done(w.maximize()); });
}
void window_unmaximize(AppCore& core, CommandCall& call) {
  with_window(core, call, [](Window& w) { return done(w.unmaximize()); });
}
void window_minimize(AppCore& core, CommandCall& call) {
  with_window(core, call, [](Window& w) { return done(w.minimize()); });
}
void window_set_focus(AppCore& core, CommandCall& call) {
  with_window(core, call, [](Window& w) { return done(w.set_focus()); });
}
void window_start_dragging(AppCore& core, CommandCall& call) {
  with_window(core, call, [](Window& w) { return done(w.start_dragging()); });
}
void window_toggle_maximize(AppCore& core, CommandCall& call) {
  with_window(core, call, [](WindowBase& w) { return done(w.toggle_maximize()); });
}
void window_is_maximized(AppCore& core, CommandCall& call) {
  with_window(core, call, [](Window& w) { return value(w.is_maximized()); });
}
void window_is_minimized(AppCore& core, CommandCall& call) {
  with_window(core, call, [](Window& w) { return value(w.is_minimized()); });
}
void window_is_visible(AppCore& core, CommandCall& call) {
  with_window(core, call, [](Window& w) { return value(w.is_visible()); });
}
void window_is_focused(AppCore& core, CommandCall& call) {
  with_window(core, call, [](Window& w) { return value(w.is_focused()); });
}
void window_inner_size(AppCore& core, CommandCall& call) {
  // The return type is spelled out because the lambda leaves in two ways, with the error of
  // inner_size or with an object such as {"width": 800, "height": 600}, and both must become a
  // Result<Json>.
  with_window(core, call, [](Window& w) -> Result<Json> {
    CORVI_TRY(size, w.inner_size());
    return Json{{"width", size.width}, {"height", size.height}};
  });
}
void window_title(AppCore& core, CommandCall& call) {
  // The title is read from the window's config, which has no error to pass on, so this call fails
  // only when the window cannot be found.
  with_window(core, call, [](WindowBase& w) -> Result<Json> { return Json(w.config().title); });
}
void window_get_all(AppCore& core, CommandCall& call) {
  call.responder.resolve(Json(core.window_labels()));
}

// ---- event

void event_listen(AppCore& core, CommandCall& call) {
  auto event = arg<std::string>(call, "event");
  if (!event) return call.responder.reject(std::move(event.error()));
  // The name is checked before anything is registered, so a refused name leaves no listener
  // behind. The listener is registered for the calling window; no argument can name another one.
  if (Status valid = validate_event_name(*event); !valid)
    return call.responder.reject(std::move(valid.error()));
  call.responder.resolve(core.listen(call.window, *event));
}

void event_unlisten(AppCore& core, CommandCall& call) {
  auto event = arg<std::string>(call, "event");
  if (!event) return call.responder.reject(std::move(event.error()));
  auto id = arg<std::uint64_t>(call, "eventId");
  if (!id) return call.responder.reject(std::move(id.error()));
  // The id is looked up together with the calling window and the event name, so the page must pass
  // the name it listened to as well. Nothing is read back from the removal: once both arguments
  // are readable, the answer is null.
  core.unlisten(call.window, *event, *id);
  call.responder.resolve(nullptr);
}

// The common part of both emit commands; no target means every window. `target` is only a view, so
// the caller must keep the string behind it alive until this returns.
void emit_event(AppCore& core, CommandCall& call, std::optional<std::string_view> target) {
  auto event = arg<std::string>(call, "event");
  if (!event) return call.responder.reject(std::move(event.error()));
  // A payload that is left out is sent as JSON null, so the event still goes out; only one that
  // cannot be read rejects the call.
  auto payload = optional_arg<Json>(call, "payload");
  if (!payload) return call.responder.reject(std::move(payload.error()));
  call.responder.answer(done(core.emit(target, *event, payload->value_or(Json(nullptr)))));
}

void event_emit(AppCore& core, CommandCall& call) {
  emit_event(core, call, std::nullopt);
}

void event_emit_to(AppCore& core, CommandCall& call) {
  auto target = arg<std::string>(call, "target");
  if (!target) return call.responder.reject(std::move(target.error()));
  // The view points into the local `target`, which outlives the call because emit_event finishes
  // with it before returning.
  emit_event(core, call, std::string_view(*target));
}

// ---- dialog

Result<std::vector<FileFilter>> read_filters(const CommandCall& call) {
  // Without "filters" the result is an empty list, not an error. Each entry must be an object such
  // as {"name": "Images", "extensions": ["png", "jpg"]}. The first bad entry fails the whole list,
  // and the error names "filters" whichever of the two fields was wrong.
  CORVI_TRY(filters, optional_arg<std::vector<Json>>(call, "filters"));
  std::vector<FileFilter> out;
  for (const Json& entry : filters.value_or(std::vector<Json>{})) {
    auto record = json_policy::Record::open(entry);
    if (!record) return fail(argument_error(call.name, "filters", record.error()));
    auto name = record->required<std::string>("name");
    if (!name) return fail(argument_error(call.name, "filters", name.error()));
    auto extensions = record->required<std::vector<std::string>>("extensions");
    if (!extensions) return fail(argument_error(call.name, "filters", extensions.error()));
    out.push_back({std::move(*name), std::move(*extensions)});
  }
  return out;
}

// Answers on the event-loop thread through the responder, which is safe anywhere.
void dialog_open(AppCore& core, CommandCall& call) {
  OpenDialogOptions options;
  auto title = optional_arg<std::string>(call, "title");
  auto path = optional_arg<std::string>(call, "defaultPath");
  auto directory = optional_arg<bool>(call, "directory");
  auto multiple = optional_arg<bool>(call, "multiple");
  auto filters = read_filters(call);
  // All arguments are read first and checked here together, in the order given. The lines below
  // dereference the results without asking again, so a new argument has to be added to this list
  // too.
  if (const std::string* error = first_error(title, path, directory, multiple, filters))
    return call.responder.reject(*error);
  options.title = *title;
  options.default_path = *path;
  options.directory = directory->value_or(false);
  options.multiple = multiple->value_or(false);
  options.filters = std::move(*filters);
  // The callback may run after this handler has returned, when `call` and `options` are gone, so
  // it holds its own copies of the responder and of the `multiple` flag.
  core.backend().dialogs().open(call.window, options,
                                [responder = call.responder, multiple = options.multiple](
                                    Result<std::optional<std::vector<std::string>>> chosen) {
                                  if (!chosen) return responder.reject(std::move(chosen.error()));
                                  // No choice and an empty choice both answer null. Otherwise the
                                  // shape follows the request, not the number of files: with
                                  // `multiple` one file still gives an array, without it the
                                  // answer is the first path as a plain string.
                                  if (!*chosen || (*chosen)->empty()) return responder.resolve(nullptr);
                                  if (multiple) return responder.resolve(Json(**chosen));
                                  responder.resolve(Json((**chosen).front()));
                                });
}

void dialog_save(AppCore& core, CommandCall& call) {
  SaveDialogOptions options;
  auto title = optional_arg<std::string>(call, "title");
  auto path = optional_arg<std::string>(call, "defaultPath");
  auto filters = read_filters(call);
  if (const std::string* error = first_error(title, path, filters)) return call.responder.reject(*error);
  options.title = *title;
  options.default_path = *path;
  options.filters = std::move(*filters);
  core.backend().dialogs().save(call.window, options,
                                [responder = call.responder](Result<std::optional<std::string>> chosen) {
                                  if (!chosen) return responder.reject(std::move(chosen.error()));
                                  // The page gets the path as a string, or null when the dialog
                                  // ended without one.
                                  responder.resolve(*chosen ? Json(**chosen) : Json(nullptr));
                                });
}

void dialog_message(AppCore& core, CommandCall& call) {
  MessageDialogOptions options;
  auto message = arg<std::string>(call, "message");
  auto title = optional_arg<std::string>(call, "title");
  auto kind = optional_arg<std::string>(call, "kind");
  auto buttons = optional_arg<std::string>(call, "buttons");
  if (const std::string* error = first_error(message, title, kind, buttons))
    return call.responder.reject(*error);
  options.message = std::move(*message);
  options.title = *title;
  // A missing kind counts as "info". The comparison is exact, so "Warning" with a capital is
  // rejected rather than shown as something else.
  const std::string kind_text = kind->value_or("info");
  if (kind_text == "info")
    options.kind = MessageKind::Info;
  else if (kind_text == "warning")
    options.kind = MessageKind::Warning;
  else if (kind_text == "error")
    options.kind = MessageKind::Error;
  else
    return call.responder.reject(
        argument_error(call.name, "kind", "expected \"info\", \"warning\" or \"error\""));
  // Same rule as for the kind: left out means "ok", and an unknown text rejects the call before a
  // dialog is opened.
  const std::string buttons_text = buttons->value_or("ok");
  if (buttons_text == "ok")
    options.buttons = MessageButtons::Ok;
  else if (buttons_text == "ok_cancel")
    options.buttons = MessageButtons::OkCancel;
  else if (buttons_text == "yes_no")
    options.buttons = MessageButtons::YesNo;
  else
    return call.responder.reject(
        argument_error(call.name, "buttons", "expected \"ok\", \"ok_cancel\" or \"yes_no\""));
  core.backend().dialogs().message(
      call.window, options,
      [responder = call.responder](Result<bool> confirmed) { responder.answer(value(confirmed)); });
}

// ---- global shortcuts

Result<Accelerator> shortcut_arg(const CommandCall& call) {
  // Gives the parsed shortcut to all three commands below, so a missing argument and a text that
  // does not parse fail the same way in each.
  CORVI_TRY(text, arg<std::string>(call, "shortcut"));
  return parse_accelerator(text);
}

void shortcut_is_registered(AppCore& core, CommandCall& call) {
  auto shortcut = shortcut_arg(call);
  if (!shortcut) return call.responder.reject(std::move(shortcut.error()));
  call.responder.resolve(core.backend().shortcuts().is_registered(*shortcut));
}

void shortcut_register(AppCore& core, CommandCall& call) {
  auto shortcut = shortcut_arg(call);
  if (!shortcut) return call.responder.reject(std::move(shortcut.error()));
  // Asked before registering, so a second registration gets an error that names the shortcut, and
  // the callback of the first stays in place.
  if (core.backend().shortcuts().is_registered(*shortcut))
    return call.responder.reject(fmt::format("shortcut `{}` is already registered", shortcut->text));
  // A press reaches the window that registered it, also after its page reloaded.
  auto on_press = [&core, window = call.window, text = shortcut->text] {
    // No call is waiting when the key is pressed, so a failed emit has nobody to be reported to
    // and its result is dropped. The window is held by its label, not by a pointer. `core` is held
    // by reference and must outlive the registration.
    std::ignore = core.emit(std::string_view(window), "global_shortcut:pressed",
                            Json{{"shortcut", text}, {"state", "Pressed"}});
  };
  call.responder.answer(done(core.backend().shortcuts().register_shortcut(*shortcut, std::move(on_press))));
}

void shortcut_unregister(AppCore& core, CommandCall& call) {
  auto shortcut = shortcut_arg(call);
  if (!shortcut) return call.responder.reject(std::move(shortcut.error()));
  call.responder.answer(done(core.backend().shortcuts().unregister(*shortcut)));
}

// ---- opener

// The URL as the scope sees it: its scheme in lower case, as a URL parser
// would write it.
std::string scope_form(std::string_view url) {
  // Only the part before the first colon changes: "TEL:1;Ext=2" becomes "tel:1;Ext=2". The rest
  // keeps its case because it can matter there, and a text without a colon comes back as it is.
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return text::ascii_lower(url.substr(0, colon)) + std::string(url.substr(colon));
}

// A mail link that asks the mail program to attach files ("attach=",
// "attachment=", in any case or percent-encoding): a page could have it send
// the user's files away.
bool mail_with_attachment(std::string_view form) {
  // This compares in lower case only, so the caller must pass the result of scope_form; "MAILTO:"
  // would slip past otherwise.
  if (!form.starts_with("mailto:")) return false;
  const auto query = form.find('?');
  if (query == std::string_view::npos) return false;
  std::string_view rest = form.substr(query + 1);
  while (!rest.empty()) {
    const std::string_view pair = rest.substr(0, rest.find('&'));
    // Removes the pair and its '&', capped at what is left because the last pair has none. In
    // "subject=x&attach=f" the first round drops 10 characters (9 and the '&'), the second drops
    // 8, not 9, and the loop ends.
    rest.remove_prefix(std::min(pair.size() + 1, rest.size()));
    // Decoding comes first because it can bring out capitals and spaces that the other two steps
    // must still see: "%20%41ttach" becomes " Attach", then "attach". A pair without '=' is taken
    // as a name as a whole.
    const std::string name =
        text::ascii_lower(text::trim(url_encoding::percent_decode(pair.substr(0, pair.find('=')))));
    if (name == "attach" || name == "attachment") return true;
  }
  return false;
}

void opener_open_url(AppCore& core, CommandCall& call) {
  auto url = arg<std::string>(call, "url");
  if (!url) return call.responder.reject(std::move(url.error()));
  const std::string form = scope_form(*url);
  // An entry matches when it has a string "url" whose pattern fits the normalized form; an entry
  // of any other shape matches nothing.
  const bool allowed = core.context().permissions.scope_allows(call.grants, [&](const Json& entry) {
    const auto pattern = entry.find("url");
    return pattern != entry.end() && pattern->is_string() && glob_match(pattern->get<std::string>(), form);
  });
  if (!allowed)
    return call.responder.reject(
        fmt::format("not allowed to open the URL `{}`: outside the opener's scope", *url));
  // Checked apart from the scope, because a pattern such as "mailto:*" lets every mail link
  // through, whatever its query asks for.
  if (mail_with_attachment(form))
    return call.responder.reject(fmt::format("not allowed to open the URL `{}`: mail attachments", *url));
  // The work owns all it uses, and its shared pointer keeps the core alive until it ends. It opens
  // the URL as the page wrote it, not the normalized form. The outcome goes through the responder,
  // so the returned Status is a plain success even when opening failed.
  run_blocking([core = core.shared_from_this(), url = *url, responder = call.responder]() -> Status {
    responder.answer(done(core->backend().opener().open_url(url)));
    return {};
  });
}

void opener_reveal(AppCore& core, CommandCall& call) {
  auto read = arg_read(call, "path", [](const Json& path) -> Result<std::vector<std::string>> {
    // A single string becomes a list of one, so the rest handles just one shape.
    if (path.is_string()) return std::vector{path.get<std::string>()};
    auto many = json_policy::read<std::vector<std::string>>(path);
    if (!many) return fail("expected a string or a sequence of strings");
    return many;
  });
  if (!read) return call.responder.reject(std::move(read.error()));
  std::vector<std::string> paths = std::move(*read);
  // Every path is checked before the first is shown: with "/a" and "b" the call is rejected for
  // "b" and "/a" is not revealed either.
  for (const std::string& entry : paths)
    if (!std::filesystem::path(entry).is_absolute())
      return call.responder.reject(
          argument_error(call.name, "path", fmt::format("`{}` is not absolute", entry)));
  run_blocking(
      [core = core.shared_from_this(), paths = std::move(paths), responder = call.responder]() -> Status {
        for (const std::string& entry : paths) {
          // The first failure ends the work; items already revealed stay so. Returning here
          // matters, since the loop would otherwise go on and answer the same call again.
          if (Status revealed = core->backend().opener().reveal_item_in_dir(entry); !revealed) {
            responder.reject(revealed.error());
            return {};
          }
        }
        responder.resolve(nullptr);
        return {};
      });
}

// One row of the command table. The service is a pointer to a member of AppSetup, not a flag's
// value, because the table is static while the setting belongs to the core that each call comes
// with.
struct Entry {
  Handler handler;
  bool AppSetup::*service;  // null for the core services
};

// Built on first use; the keys are views of string literals, which live as long as the program.
// The part after the colon is the command name that the framework's manifests list under the same
// service, so a new command needs a name there too, or no allow- permission is built for it.
const std::unordered_map<std::string_view, Entry>& handlers() {
  static const std::unordered_map<std::string_view, Entry> table = {
      {"window:close", {window_close, nullptr}},
      {"window:destroy", {window_destroy, nullptr}},
      {"window:hide", {window_hide, nullptr}},
      {"window:show", {window_show, nullptr}},
      {"window:maximize", {window_maximize, nullptr}},
      {"window:unmaximize", {window_unmaximize, nullptr}},
      {"window:minimize", {window_minimize, nullptr}},
      {"window:set_focus", {window_set_focus, nullptr}},
      {"window:start_dragging", {window_start_dragging, nullptr}},
      {"window:internal_toggle_maximize", {window_toggle_maximize, nullptr}},
      {"window:is_maximized", {window_is_maximized, nullptr}},
      {"window:is_minimized", {window_is_minimized, nullptr}},
      {"window:is_visible", {window_is_visible, nullptr}},
      {"window:is_focused", {window_is_focused, nullptr}},
      {"window:inner_size", {window_inner_size, nullptr}},
      {"window:title", {window_title, nullptr}},
      {"window:get_all_windows", {window_get_all, nullptr}},
      {"event:listen", {event_listen, nullptr}},
      {"event:unlisten", {event_unlisten, nullptr}},
      {"event:emit", {event_emit, nullptr}},
      {"event:emit_to", {event_emit_to, nullptr}},
      {"dialog:open", {dialog_open, &AppSetup::dialogs}},
      {"dialog:save", {dialog_save, &AppSetup::dialogs}},
      {"dialog:message", {dialog_message, &AppSetup::dialogs}},
      {"global_shortcut:is_registered", {shortcut_is_registered, &AppSetup::global_shortcuts}},
      {"global_shortcut:register", {shortcut_register, &AppSetup::global_shortcuts}},
      {"global_shortcut:unregister", {shortcut_unregister, &AppSetup::global_shortcuts}},
      {"opener:open_url", {opener_open_url, &AppSetup::opener}},
      {"opener:reveal_item_in_dir", {opener_reveal, &AppSetup::opener}},
  };
  return table;
}

}  // namespace

bool run_framework_command(AppCore& core, CommandCall& call) {
  const auto found = handlers().find(call.name);
  if (found == handlers().end()) return false;
  // A service the application did not register gives the same false as an unknown name. The
  // responder is untouched in both cases, so the caller still has to answer.
  if (found->second.service != nullptr && !(core.setup().*found->second.service)) return false;
  found->second.handler(core, call);
  // True means that a handler has taken the call, not that the answer is already out: a dialog or
  // the opener may give it later.
  return true;
}

}  // namespace framework
