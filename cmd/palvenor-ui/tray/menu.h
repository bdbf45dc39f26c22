// The tray menu as the dbusmenu interface shows it: a tree of nodes with
// an id, a property map and children, and a layout revision. Not locked:
// the tray guards it with its menu lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace palvenor::tray {

// The property kinds the menu uses: boolean, int32 and string.
using PropValue = std::variant<bool, int32_t, std::string>;
using PropMap = std::map<std::string, PropValue>;

// A dbusmenu layout item, D-Bus type (ia{sv}av).
struct MenuNode {
  int32_t id = 0;
  PropMap props;
  std::vector<MenuNode> children;
};

// What an item contributes to its node.
struct ItemFields {
  uint32_t id = 0;
  uint32_t parent_id = 0;  // 0: a top-level item
  std::string title;
  bool disabled = false;
  bool checked = false;
  bool checkable = false;
};

class Menu {
 public:
  // Adds the item's node (under its parent when the parent is in the tree,
  // else under the root) or updates it; writes "enabled", "label",
  // "toggle-type" and "toggle-state". True when the node existed before.
  bool AddOrUpdate(const ItemFields& item);
  // Sets "visible"; false when the id is not in the tree.
  bool SetVisible(int32_t id, bool visible);

  // A copy of the node with its children to depth levels (0: none,
  // negative: all); empty for an unknown id.
  std::optional<MenuNode> Layout(int32_t id, int32_t depth) const;
  // Ids and property copies of the nodes found, in the order asked.
  std::vector<std::pair<int32_t, PropMap>> GroupProperties(const std::vector<int32_t>& ids) const;
  std::optional<PropValue> Property(int32_t id, const std::string& name) const;

  uint32_t version() const { return version_; }
  // Adds one to the revision and returns it.
  uint32_t NextVersion() { return ++version_; }

 private:
  MenuNode* Find(int32_t id);
  const MenuNode* Find(int32_t id) const;

  MenuNode root_;
  uint32_t version_ = 1;
};

}  // namespace palvenor::tray
