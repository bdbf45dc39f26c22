/*
 * Turns a call result's optional error into a failed or empty, successful Status.
 */
#include "intern/sharedinterface/client_interface.h"

namespace palvenor::sharedinterface {

Status CallResult::status() const {
  if (error) return Fail(*error);
  return {};
}

}  // namespace palvenor::sharedinterface
