#include "intern/central/answer_memo.h"

#include <functional>
#include <shared_mutex>
#include <string>

#include "intern/central/flags.h"
#include "intern/config/manager.h"
#include "intern/logging/logging.h"

namespace palvenor::central {

AnswerKey AnswerKey::Of(std::string_view body, std::string_view content_encoding) {
  const uint64_t h = std::hash<std::string_view>{}(body);
  const uint64_t e = std::hash<std::string_view>{}(content_encoding);
  return {.size = body.size(), .hash = h ^ (e + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2))};
}

bool AnswerMemo::Unchanged(const AnswerKey& key, config::ConfigManager& config, const std::string& gateway) {
  std::lock_guard lock(mu_);
  if (!steady_ || config_ != &config || !(key == key_) || !record_) return false;
  // An edit of config.json since is read first, as a full apply reads it.
  if (auto st = config.Load(); !st) return false;
  if (configChangedLocally.load()) return false;
  std::shared_lock cfg_lock(config.Mutex());
  const models::Config& live = std::as_const(config).Instance();
  if (!live.Wireguard.Self || live.Wireguard.Self->Gateway != gateway) return false;
  return config.Snapshot() == record_ || live == *record_;
}

void AnswerMemo::Applied(const AnswerKey& key, config::ConfigManager& config, AppliedAnswer applied) {
  std::lock_guard lock(mu_);
  const bool same_body = config_ == &config && key == key_ && record_ != nullptr;
  const bool same_record =
      same_body && applied.record != nullptr && (applied.record == record_ || *applied.record == *record_);
  steady_ = applied.plain && same_record;
  config_ = &config;
  key_ = key;
  record_ = applied.plain ? std::move(applied.record) : nullptr;
}

void AnswerMemo::Forget() {
  std::lock_guard lock(mu_);
  steady_ = false;
  config_ = nullptr;
  record_.reset();
}

}  // namespace palvenor::central
