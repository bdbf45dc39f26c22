// Shutdown support: puts the last change of every process-wide store that
// exists on disk. The daemon calls it as the last step of its stop, after
// the tasks that change the stores have ended. Stores that were never used
// are not created by it.
#pragma once

namespace palvenor::stores {

void FlushAll();

}  // namespace palvenor::stores
