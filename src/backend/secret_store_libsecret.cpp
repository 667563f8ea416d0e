/*
 * Keeps secrets in the desktop's Secret Service through libsecret's blocking calls. Each operation
 * hands its call to bounded, which lends it a cancellable and an error slot and returns the value
 * beside the failure text, if any. The operations then turn that pair into a Result and free what
 * libsecret allocated.
 */
#include <libsecret/secret.h>

#include "backend/secret_store.h"
#include "common/build_config.h"
#include "common/cancel_token.h"
#include "common/clock.h"
#include "common/deadline.h"

namespace secret_store {
namespace {

const SecretSchema* schema() {
  // The schema keeps only a pointer to these characters, so the name must be static too and built
  // before it.
  static const std::string name = std::string(build_config::kBundleIdentifier) + ".Session";
  static const SecretSchema kSchema = {
      name.c_str(),
      SECRET_SCHEMA_NONE,
      {{"path", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &kSchema;
}

// Runs one libsecret call, cancelled once the timeout passes; the error is
// libsecret's message.
template <class Call>
auto bounded(std::chrono::milliseconds timeout, Call call) {
  // Released by the g_object_unref below, once the call has returned.
  GCancellable* cancellable = g_cancellable_new();
  GError* error = nullptr;
  // The alarm lives only inside this lambda, so it is gone before the cancellable is released; its
  // callback holds a bare pointer to that object.
  auto value = [&] {
    const CancelToken expired;
    const auto cancel_call = expired.on_cancel([cancellable] { g_cancellable_cancel(cancellable); });
    deadline::Alarm alarm(expired);
    alarm.set(deadline_after(timeout));
    return call(cancellable, &error);
  }();
  g_object_unref(cancellable);
  std::optional<std::string> failure;
  if (error != nullptr) {
    // The message belongs to the error, so it is copied before the error is freed.
    failure = error->message != nullptr ? error->message : "unknown error";
    g_error_free(error);
  }
  return std::pair(std::move(value), std::move(failure));
}

class SecretService final : public SecretStore {
 public:
  explicit SecretService(SecretServiceConfig config) : config_(config) {}

  Result<std::optional<std::string>> lookup(const std::string& key) override {
    auto [secret, failure] = bounded(config_.timeout, [&](GCancellable* cancellable, GError** error) {
      // The null after the key ends the variable list of attribute names and values; libsecret
      // would read past the arguments without it.
      return secret_password_lookup_sync(schema(), cancellable, error, "path", key.c_str(), nullptr);
    });
    if (failure) {
      if (secret != nullptr) secret_password_free(secret);
      return fail("the secret store did not answer: " + *failure);
    }
    // Null without an error means that no secret matches, which is a success holding none.
    if (secret == nullptr) return std::optional<std::string>();
    // Copied first, because the buffer is libsecret's and has to go back through
    // secret_password_free.
    std::optional<std::string> value(secret);
    secret_password_free(secret);
    return value;
  }

  Status store(const std::string& key, const std::string& label, const std::string& secret) override {
    auto [stored, failure] = bounded(config_.timeout, [&](GCancellable* cancellable, GError** error) {
      // An item already stored under the same path is replaced. The label is what a keyring
      // program shows, and lookups do not use it.
      return secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                        cancellable, error, "path", key.c_str(), nullptr);
    });
    // A false result without an error still counts as a failure, with "not stored" as its cause.
    if (failure || !stored) return fail("the secret store did not answer: " + failure.value_or("not stored"));
    return {};
  }

  Status erase(const std::string& key) override {
    auto [removed, failure] = bounded(config_.timeout, [&](GCancellable* cancellable, GError** error) {
      return secret_password_clear_sync(schema(), cancellable, error, "path", key.c_str(), nullptr);
    });
    (void)removed;  // false only when there was nothing to remove
    if (failure) return fail("the secret store did not answer: " + *failure);
    return {};
  }

 private:
  SecretServiceConfig config_;
};

}  // namespace

std::shared_ptr<SecretStore> secret_service(SecretServiceConfig config) {
  return std::make_shared<SecretService>(config);
}

}  // namespace secret_store
