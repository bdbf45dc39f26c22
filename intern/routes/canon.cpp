#include "intern/routes/canon.h"

#include "intern/paths/paths.h"

namespace palvenor::routes {

std::optional<IPPrefix> CanonicalV4(std::string_view text) {
  std::string t = paths::TrimSpace(text);
  if (t.empty()) return std::nullopt;
  if (t.find('/') == std::string::npos) t += "/32";
  auto prefix = IPPrefix::Parse(t);
  if (!prefix || !prefix->addr().Is4()) return std::nullopt;
  return prefix->Masked();
}

bool IsDefaultForm(std::string_view text) {
  std::string t = paths::TrimSpace(text);
  if (t == "default" || t == "0/0") return true;
  auto net = CanonicalV4(t);
  return net && net->addr().V4Uint() == 0;
}

std::vector<std::string_view> SplitItems(std::string_view list) {
  std::vector<std::string_view> items;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    if (comma > start) items.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return items;
}

}  // namespace palvenor::routes
