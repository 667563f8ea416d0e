#pragma once
// Where the sign-in tokens live apart from the session file: the desktop's
// secret store (the Secret Service on Linux). Secrets are kept under one key
// each; nothing here logs a secret.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"

namespace secret_store {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The secret under `key`, none when there is none; fails when the store
  // did not answer.
  virtual Result<std::optional<std::string>> lookup(const std::string& key) = 0;
  virtual Status store(const std::string& key, const std::string& label, const std::string& secret) = 0;
  // Removing an absent secret is no error.
  virtual Status erase(const std::string& key) = 0;
};

struct SecretServiceConfig {
  // Bounds each call, so a store that waits on a prompt nobody answers
  // cannot hold the session up; the session file takes the tokens instead.
  std::chrono::milliseconds timeout{30'000};
};

// The Secret Service of the user's D-Bus session, through libsecret.
std::shared_ptr<SecretStore> secret_service(SecretServiceConfig config = {});

// `store` until one of its calls fails; from then on every call fails at once
// with that failure. A store that waits on a prompt nobody answers then holds
// up one call of the process, not every save of the session.
std::shared_ptr<SecretStore> asked_until_silent(std::shared_ptr<SecretStore> store);

}  // namespace secret_store
