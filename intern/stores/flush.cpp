#include "intern/stores/flush.h"

#include "intern/stores/alerts.h"
#include "intern/stores/peer_state.h"

namespace palvenor::stores {

// The application state lives in memory only, the virtual devices and the
// test modes are never pending: only the two stores with background savers
// have anything to wait for.
void FlushAll() {
  if (auto* a = AlertsIfCreated()) a->Flush();
  if (auto* p = PeerStateManagerIfCreated()) p->Flush();
}

}  // namespace palvenor::stores
