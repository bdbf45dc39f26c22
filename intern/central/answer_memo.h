// What the configuration download keeps of its last applied answer, so that
// a pass whose answer did not change costs no decoding and no merge: a
// fingerprint of the answer's body as received and the configuration record
// its apply left. The daemon keeps one for its life, in the central Host it
// builds at start (Host::answer_memo).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "intern/models/config.h"

namespace palvenor::config {
class ConfigManager;
}

namespace palvenor::central {

// A body's fingerprint: its length and a 64-bit hash of its bytes and of
// its content encoding.
struct AnswerKey {
  size_t size = 0;
  uint64_t hash = 0;
  static AnswerKey Of(std::string_view body, std::string_view content_encoding);
  friend bool operator==(const AnswerKey&, const AnswerKey&) = default;
};

// How an applied answer may be reused: only an answer that asked for
// nothing beyond its records (no error, no commands, no account switch, no
// new configuration server) is ever skipped.
struct AppliedAnswer {
  bool plain = false;
  // The record as saved by the apply (the manager's snapshot then).
  std::shared_ptr<const models::Config> record;
};

class AnswerMemo {
 public:
  // True when applying the body of key now would leave the record as it is:
  // the same body was applied by the last two passes onto config, both left
  // the same record, and the live record (reloaded from config.json first)
  // still is that record, with this gateway. Never true while a local change
  // sets the download's answer aside.
  bool Unchanged(const AnswerKey& key, config::ConfigManager& config, const std::string& gateway);
  // Notes a full apply of key onto config that succeeded.
  void Applied(const AnswerKey& key, config::ConfigManager& config, AppliedAnswer applied);
  // Forgets everything (an apply that failed or was set aside).
  void Forget();

 private:
  std::mutex mu_;
  const config::ConfigManager* config_ = nullptr;
  AnswerKey key_;
  std::shared_ptr<const models::Config> record_;
  // The last apply came from the same body as the one before, left the same
  // record and was plain.
  bool steady_ = false;
};

}  // namespace palvenor::central
