/*
 * Wraps another store and stops asking it after its first failure. Lookup, store and erase all
 * pass through ask, which shares the remembered failure between threads under a mutex.
 */
#include "backend/secret_store.h"

#include <mutex>
#include <utility>

namespace secret_store {
namespace {

class UntilSilent final : public SecretStore {
 public:
  explicit UntilSilent(std::shared_ptr<SecretStore> store) : store_(std::move(store)) {}

  Result<std::optional<std::string>> lookup(const std::string& key) override {
    return ask([&] { return store_->lookup(key); });
  }
  Status store(const std::string& key, const std::string& label, const std::string& secret) override {
    return ask([&] { return store_->store(key, label, secret); });
  }
  Status erase(const std::string& key) override {
    return ask([&] { return store_->erase(key); });
  }

 private:
  // The lock is released while the wrapped store works, so one slow call does not hold up the
  // others. Calls already past the first check still run, and the earliest recorded failure is
  // kept.
  template <class Call>
  auto ask(Call call) -> decltype(call()) {
    {
      std::lock_guard lock(mutex_);
      if (silent_) return fail(*silent_);
    }
    auto answer = call();
    // This tests the call, not the secret: a lookup that finds nothing is a success.
    if (!answer) {
      std::lock_guard lock(mutex_);
      if (!silent_) silent_ = answer.error();
    }
    return answer;
  }

  std::shared_ptr<SecretStore> store_;
  std::mutex mutex_;
  std::optional<std::string> silent_;  // the first failure
};

}  // namespace

std::shared_ptr<SecretStore> asked_until_silent(std::shared_ptr<SecretStore> store) {
  return std::make_shared<UntilSilent>(std::move(store));
}

}  // namespace secret_store
