/*
 * Holds one record of status texts behind a shared lock. Each setter replaces one field under the
 * write lock, and the getters return copies made under the read lock, so no caller holds a
 * reference into the record. The JSON functions work on a record the caller owns and take no lock.
 */
#include "intern/stores/app_state.h"

#include <mutex>
#include <utility>

#include "pkg/jsonfields/jsonfields.h"

namespace palvenor::stores {

// The encoder's field table; decoding stays with the reader below, whose
// error texts callers see.
static const jsonfields::Table<AppState>& JsonFields(const AppState*) {
  // The rows' order is the order of the keys in the output.
  static const jsonfields::FieldDesc<AppState> f[] = {
      jsonfields::Field<&AppState::Internet>("internet"),
      jsonfields::Field<&AppState::Service>("service"),
      jsonfields::Field<&AppState::Agent>("agent"),
      jsonfields::Field<&AppState::Tunnel>("tunnel"),
      jsonfields::Field<&AppState::Sync>("sync"),
      jsonfields::Field<&AppState::Platform>("platform"),
  };
  static const jsonfields::Table<AppState> t{"AppState", f};
  return t;
}

Json ToJson(const AppState& s) { return jsonfields::ToJson(s); }

Status FromJson(const Json& j, AppState& s) {
  JsonReader r("AppState");
  if (!j.is_object()) {
    // A null succeeds and leaves s untouched, so a fresh record keeps its "Unknown" defaults.
    if (j.is_null()) return {};
    r.Mismatch("", j);
    return r.status();
  }
  r.Text(j, "internet", s.Internet);
  r.Text(j, "service", s.Service);
  r.Text(j, "agent", s.Agent);
  r.Text(j, "tunnel", s.Tunnel);
  r.Text(j, "sync", s.Sync);
  r.Text(j, "platform", s.Platform);
  return r.status();
}

// One lock covers the whole copy, so no field changes midway. Two setter calls are still separate
// steps, and a copy taken between them shows only the first.
AppState AppStateManager::GetState() const {
  std::shared_lock lk(asMu);
  return instance;
}

std::string AppStateManager::GetTunnel() const {
  std::shared_lock lk(asMu);
  return instance.Tunnel;
}

void AppStateManager::SetInternet(std::string v) {
  std::unique_lock lk(asMu);
  instance.Internet = std::move(v);
}
void AppStateManager::SetService(std::string v) {
  std::unique_lock lk(asMu);
  instance.Service = std::move(v);
}
void AppStateManager::SetAgent(std::string v) {
  std::unique_lock lk(asMu);
  instance.Agent = std::move(v);
}
void AppStateManager::SetTunnel(std::string v) {
  std::unique_lock lk(asMu);
  instance.Tunnel = std::move(v);
}
void AppStateManager::SetSync(std::string v) {
  std::unique_lock lk(asMu);
  instance.Sync = std::move(v);
}

}  // namespace palvenor::stores
