// A memo's key made of texts: a sequence of texts (and counts) kept as one
// string, and a check whether a new sequence is the same one, fed item by
// item without building it. One function that lists a computation's inputs,
// written against either form, keeps what is recorded and what is compared
// the same.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace palvenor {

// Records a sequence.
class TextKey {
 public:
  void Add(std::string_view text) {
    AddCount(text.size());
    key_.append(text);
  }
  void AddCount(size_t n) { key_.append(reinterpret_cast<const char*>(&n), sizeof n); }
  void AddFlag(bool on) { key_.push_back(on ? '1' : '0'); }

  const std::string& str() const { return key_; }
  std::string Take() { return std::move(key_); }

 private:
  std::string key_;
};

// Compares a sequence, item by item, with one TextKey recorded.
class TextKeyMatch {
 public:
  explicit TextKeyMatch(std::string_view key) : key_(key) {}

  void Add(std::string_view text) {
    AddCount(text.size());
    Expect(text.data(), text.size());
  }
  void AddCount(size_t n) { Expect(reinterpret_cast<const char*>(&n), sizeof n); }
  void AddFlag(bool on) {
    const char c = on ? '1' : '0';
    Expect(&c, 1);
  }

  // True when every item matched and the recorded sequence is used up.
  bool Matches() const { return same_ && pos_ == key_.size(); }

 private:
  void Expect(const char* data, size_t n) {
    if (!same_) return;
    if (key_.size() - pos_ < n || (n != 0 && std::memcmp(key_.data() + pos_, data, n) != 0)) {
      same_ = false;
      return;
    }
    pos_ += n;
  }

  std::string_view key_;
  size_t pos_ = 0;
  bool same_ = true;
};

}  // namespace palvenor
