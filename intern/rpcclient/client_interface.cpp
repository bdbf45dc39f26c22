/*
 * Turns a call's result into a Status, dropping reply and kind.
 */
#include "intern/rpcclient/client_interface.h"

namespace palvenor::rpcclient {

Status CallResult::status() const {
  if (error) return Fail(*error);
  return {};
}

}  // namespace palvenor::rpcclient
