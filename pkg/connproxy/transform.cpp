/*
 * Derives the mask from the key once, while building the shared transform.
 */
#include "pkg/connproxy/transform.h"

namespace palvenor::connproxy {

std::shared_ptr<XORTransform> NewXORTransform(int max_pad, std::string_view key) {
  return std::make_shared<XORTransform>(MaskFromKey(key), max_pad);
}

}  // namespace palvenor::connproxy
