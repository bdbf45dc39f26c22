#include "cmd/palvenor-ui/tray/menu.h"

namespace palvenor::tray {
namespace {

const MenuNode* FindIn(const MenuNode& node, int32_t id) {
  if (node.id == id) return &node;
  for (const auto& child : node.children) {
    if (const MenuNode* found = FindIn(child, id)) return found;
  }
  return nullptr;
}

MenuNode CopyTo(const MenuNode& node, int32_t depth) {
  MenuNode out{node.id, node.props, {}};
  if (depth == 0) return out;
  for (const auto& child : node.children) out.children.push_back(CopyTo(child, depth < 0 ? depth : depth - 1));
  return out;
}

}  // namespace

const MenuNode* Menu::Find(int32_t id) const { return FindIn(root_, id); }
MenuNode* Menu::Find(int32_t id) { return const_cast<MenuNode*>(FindIn(root_, id)); }

bool Menu::AddOrUpdate(const ItemFields& item) {
  const auto id = static_cast<int32_t>(item.id);
  MenuNode* node = Find(id);
  const bool existed = node != nullptr;
  if (!existed) {
    MenuNode* parent = &root_;
    if (item.parent_id != 0) {
      if (MenuNode* p = Find(static_cast<int32_t>(item.parent_id))) {
        p->props["children-display"] = std::string("submenu");
        parent = p;
      }
    }
    parent->children.push_back(MenuNode{id, {}, {}});
    node = &parent->children.back();
  }
  node->props["enabled"] = !item.disabled;
  node->props["label"] = item.title;
  node->props["toggle-type"] = std::string(item.checkable ? "checkmark" : "");
  node->props["toggle-state"] = int32_t{item.checkable && item.checked ? 1 : 0};
  return existed;
}

bool Menu::SetVisible(int32_t id, bool visible) {
  MenuNode* node = Find(id);
  if (node == nullptr) return false;
  node->props["visible"] = visible;
  return true;
}

std::optional<MenuNode> Menu::Layout(int32_t id, int32_t depth) const {
  const MenuNode* node = Find(id);
  if (node == nullptr) return std::nullopt;
  return CopyTo(*node, depth);
}

std::vector<std::pair<int32_t, PropMap>> Menu::GroupProperties(const std::vector<int32_t>& ids) const {
  std::vector<std::pair<int32_t, PropMap>> out;
  for (int32_t id : ids) {
    if (const MenuNode* node = Find(id)) out.emplace_back(id, node->props);
  }
  return out;
}

std::optional<PropValue> Menu::Property(int32_t id, const std::string& name) const {
  const MenuNode* node = Find(id);
  if (node == nullptr) return std::nullopt;
  auto it = node->props.find(name);
  if (it == node->props.end()) return std::nullopt;
  return it->second;
}

}  // namespace palvenor::tray
