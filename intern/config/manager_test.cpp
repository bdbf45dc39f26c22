#include "intern/config/manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "intern/common/clock.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/system/runner.h"
#include "intern/testutil/testutil.h"
#include "intern/uuid/uuid.h"

namespace palvenor::config {
namespace {

using models::Config;
using models::Peer;

std::string Fixture() {
  return testutil::ReadFile(std::string(PALVENOR_MODELS_TESTDATA) + "/config_full.json");
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::SetPathsRoot(tmp_.path());
    // The machine identity is stored in the root's /etc.
    std::filesystem::create_directories(tmp_.file("etc"));
    logging::UpdateSettings("debug", {});
    logging::SetSink([this](std::string_view l) {
      std::lock_guard g(log_mu_);
      lines_.emplace_back(l);
    });
  }
  void TearDown() override { logging::SetSink(nullptr); }

  const std::string& file() const { return paths::GetPaths().ConfigFile; }
  void WriteConfig(std::string_view text) {
    std::filesystem::create_directories(paths::GetPaths().ConfigDir);
    testutil::WriteFile(file(), text);
  }
  int LogCount(std::string_view needle) {
    std::lock_guard g(log_mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::string AllLogs() {
    std::lock_guard g(log_mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }
  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  static std::unique_ptr<ConfigManager> Daemon(bool root) {
    return ConfigManager::Create({.role = ConfigManager::Role::Daemon, .as_root = root});
  }

  testutil::TempDir tmp_;
  std::mutex log_mu_;
  std::vector<std::string> lines_;
};

TEST_F(ManagerTest, FirstStartAsRootWritesDefaults) {
  auto m = Daemon(true);
  ASSERT_TRUE(testutil::Exists(file()));
  EXPECT_EQ(ModeOf(file()), 0600u);
  EXPECT_EQ(ModeOf(paths::GetPaths().ConfigDir), 0755u);
  EXPECT_EQ(LogCount("daemon - Creating new config file: " + file()), 1);

  std::string text = testutil::ReadFile(file());
  EXPECT_NE(text.find("\"routes\": []"), std::string::npos);
  EXPECT_NE(text.find("\"Self\": {"), std::string::npos);
  EXPECT_NE(text.back(), '\n');

  Config c;
  ASSERT_TRUE(models::DecodeConfig(text, c));
  EXPECT_EQ(c, m->GetConfigCopy());
  EXPECT_TRUE(c.AutoStart);
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_EQ(c.SyncInterval, 60);
  EXPECT_EQ(c.Wireguard.Interface, "pwg0");
  EXPECT_EQ(c.GUID, uuid::GetUUID());
  EXPECT_EQ(c.ConfigServer, DefaultServerURL());
  EXPECT_FALSE(c.Routes.Enabled);
  std::smatch sm;
  ASSERT_TRUE(std::regex_match(c.Wireguard.SecureIP, sm, std::regex(R"(169\.254\.(\d+)\.(\d+))")));
  for (int i : {1, 2}) {
    int v = std::stoi(sm[i]);
    EXPECT_GE(v, 1);
    EXPECT_LE(v, 254);
  }
  ASSERT_EQ(c.Wireguard.PrivateKey.size(), 44u);
  ASSERT_EQ(c.Wireguard.PublicKey.size(), 44u);
  EXPECT_EQ(text.find(c.Wireguard.PrivateKey), text.find("\"PrivateKey\": \"") + 15);
  // Nothing in the log quotes the key.
  EXPECT_EQ(AllLogs().find(c.Wireguard.PrivateKey), std::string::npos);

  if (!system::LookPath("wg")) GTEST_SKIP() << "wg (wireguard-tools) not installed";
  auto res = system::GetRunner().RunChecked({.argv = {"wg", "pubkey"}, .input = c.Wireguard.PrivateKey + "\n"});
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->out, c.Wireguard.PublicKey + "\n");
}

TEST_F(ManagerTest, FirstStartWithoutRootWritesNothing) {
  auto m = Daemon(false);
  EXPECT_FALSE(testutil::Exists(file()));
  Config c = m->GetConfigCopy();
  EXPECT_TRUE(c.AutoStart);
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_EQ(c.Wireguard.PrivateKey.size(), 44u);
  ASSERT_TRUE(c.Routes.Routes);

  // The client role never writes, even as root.
  auto client = ConfigManager::Create({.role = ConfigManager::Role::Client, .as_root = true});
  EXPECT_FALSE(testutil::Exists(file()));
  EXPECT_EQ(LogCount("Client config load failed (using defaults)"), 1);
}

TEST_F(ManagerTest, FixtureLoadsAndSavesByteIdentical) {
  WriteConfig(Fixture());
  ::chmod(file().c_str(), 0644);
  auto m = Daemon(true);
  Config c = m->GetConfigCopy();
  EXPECT_EQ(c.NodeID, "acme.ops.node-1");
  EXPECT_EQ(testutil::ReadFile(file()), Fixture());  // loading wrote nothing
  ASSERT_TRUE(m->Save());
  EXPECT_EQ(testutil::ReadFile(file()), Fixture());
  EXPECT_EQ(ModeOf(file()), 0600u);  // an older 0644 file is tightened
}

TEST_F(ManagerTest, NumericLogLevelMigrates) {
  WriteConfig(R"({"NodeID":"n1","LogLevel":3,"SyncInterval":120,"Wireguard":{"Peers":[{"NodeID":"p1"}]}})");
  auto m = Daemon(true);
  Config c = m->GetConfigCopy();
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_EQ(c.NodeID, "n1");
  EXPECT_EQ(c.SyncInterval, 120);
  ASSERT_TRUE(c.Wireguard.Peers);
  EXPECT_EQ(c.Wireguard.Peers->at(0).NodeID, "p1");
  EXPECT_EQ(testutil::ReadFile(file()), models::EncodeConfigFile(c));
  EXPECT_EQ(LogCount("Unmarshalling error, attempt migration"), 1);
}

// config.json files that are not a JSON object at all: a broken hand edit,
// a truncated write, zeros after a power loss.
const std::string kCorruptFiles[] = {
    "not json at all {\"AuthToken\":\"s3cret\"",
    "{\"AuthToken\":\"s3cret\",\"Authenticated\":true,",
    std::string("\0\0\0\0", 4),
    "",
    "[\"s3cret\"]",
};

std::vector<std::string> CorruptCopies(const std::string& config_file) {
  std::vector<std::string> out;
  auto dir = std::filesystem::path(config_file).parent_path();
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("config.json.corrupt-")) out.push_back(e.path().string());
  }
  return out;
}

TEST_F(ManagerTest, CorruptFileIsMovedAsideAndTheDaemonStartsLoggedOut) {
  SetClock(std::make_shared<FakeClock>(Time::FromCivil(2026, 3, 4, 5, 6, 7)));
  for (const auto& garbage : kCorruptFiles) {
    SCOPED_TRACE(testing::PrintToString(garbage));
    WriteConfig(garbage);
    for (const auto& old : CorruptCopies(file())) std::filesystem::remove(old);
    ::chmod(file().c_str(), 0644);
    {
      std::lock_guard g(log_mu_);
      lines_.clear();
    }
    auto m = Daemon(true);
    // The damaged file is kept, readable by root only, under a dated name.
    auto copies = CorruptCopies(file());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0], file() + ".corrupt-20260304T050607Z");
    EXPECT_EQ(testutil::ReadFile(copies[0]), garbage);
    EXPECT_EQ(ModeOf(copies[0]), 0600u);
    EXPECT_EQ(LogCount("[E] daemon - " + file() + " is corrupt (not a JSON object); moved it to " + copies[0]), 1)
        << AllLogs();
    // A new file of defaults, logged out.
    Config c = m->GetConfigCopy();
    EXPECT_FALSE(c.Authenticated);
    EXPECT_TRUE(c.AuthToken.empty());
    EXPECT_EQ(c.LogLevel, "info");
    Config stored;
    ASSERT_TRUE(models::DecodeConfig(testutil::ReadFile(file()), stored));
    EXPECT_EQ(stored, c);
    EXPECT_EQ(AllLogs().find("s3cret"), std::string::npos);
  }
  SetClock(nullptr);
}

TEST_F(ManagerTest, FileCorruptedWhileRunningIsMovedAsideAndTheRecordKept) {
  auto m = Daemon(true);
  {
    std::unique_lock lock(m->Mutex());
    m->Instance().AuthToken = "tok-live";
    m->Instance().Authenticated = true;
    ASSERT_TRUE(m->SaveWhileLocked());
  }
  WriteConfig(kCorruptFiles[1]);
  // Same second as another copy: the earlier copy is not replaced.
  SetClock(std::make_shared<FakeClock>(Time::FromCivil(2026, 3, 4, 5, 6, 7)));
  testutil::WriteFile(file() + ".corrupt-20260304T050607Z", "earlier");
  auto st = m->Load();
  SetClock(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(testutil::ReadFile(file() + ".corrupt-20260304T050607Z"), "earlier");
  EXPECT_EQ(testutil::ReadFile(file() + ".corrupt-20260304T050607Z.1"), kCorruptFiles[1]);
  EXPECT_EQ(m->GetConfigCopyClient().AuthToken, "tok-live");
  // The record is back in config.json at once.
  Config stored;
  ASSERT_TRUE(models::DecodeConfig(testutil::ReadFile(file()), stored));
  EXPECT_EQ(stored.AuthToken, "tok-live");
  EXPECT_TRUE(stored.Authenticated);
}

TEST_F(ManagerTest, CorruptFileIsLeftUntouchedByProcessesThatMayNotWrite) {
  const std::string& garbage = kCorruptFiles[0];
  WriteConfig(garbage);
  for (auto make : {+[] { return ConfigManager::Create({.role = ConfigManager::Role::Daemon, .as_root = false}); },
                    +[] { return ConfigManager::Create({.role = ConfigManager::Role::Client, .as_root = true}); }}) {
    auto m = make();
    EXPECT_EQ(testutil::ReadFile(file()), garbage);
    EXPECT_TRUE(CorruptCopies(file()).empty());
    Config c = m->GetConfigCopy();
    EXPECT_TRUE(c.AutoStart);
    EXPECT_TRUE(c.AuthToken.empty());
    auto st = m->Load();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text().find("s3cret"), std::string::npos);
  }
  EXPECT_EQ(AllLogs().find("s3cret"), std::string::npos);
}

TEST_F(ManagerTest, MistypedEarlyFieldDoesNotStopLaterFields) {
  const std::string text =
      R"({"NodeID":7,"NodeName":"later","AutoStart":false,"Wireguard":{"ListenPort":"51000","Peers":[{"NodeID":"p"}]}})";
  WriteConfig(text);
  auto m = Daemon(true);
  Config c = m->GetConfigCopy();
  EXPECT_EQ(c.NodeName, "later");
  EXPECT_FALSE(c.AutoStart);
  EXPECT_EQ(c.Wireguard.ListenPort, "51000");
  ASSERT_TRUE(c.Wireguard.Peers);
  EXPECT_EQ(testutil::ReadFile(file()), text);  // a failed load does not rewrite
  auto st = m->Load();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "json: cannot decode number into Config.NodeID of type string");
}

TEST_F(ManagerTest, UndialablePeerEndpointsAreCleared) {
  WriteConfig(R"({"Wireguard":{
    "Servers":[{"NodeID":"hub","Endpoint":"10.0.0.1:51820"}],
    "Peers":[{"NodeID":"p","Endpoint":"192.168.1.20:51820","DiscoveredEndpoint":"203.0.113.7:4000"},
             {"NodeID":"q","Endpoint":"hub.example.com:51820","DiscoveredEndpoint":"[fe80::1]:9"}]}})");
  auto m = Daemon(true);
  Config c = m->GetConfigCopy();
  EXPECT_EQ(c.Wireguard.Peers->at(0).Endpoint, "");
  EXPECT_EQ(c.Wireguard.Peers->at(0).DiscoveredEndpoint, "203.0.113.7:4000");
  EXPECT_EQ(c.Wireguard.Peers->at(1).Endpoint, "hub.example.com:51820");
  EXPECT_EQ(c.Wireguard.Peers->at(1).DiscoveredEndpoint, "");
  EXPECT_EQ(c.Wireguard.Servers->at(0).Endpoint, "10.0.0.1:51820");
  EXPECT_EQ(LogCount("daemon - cleared 2 undialable peer endpoint(s) from the stored config"), 1);
}

TEST_F(ManagerTest, LegacyACLTextIsUpgradedOnDisk) {
  WriteConfig(R"({"NodeID":"n","Wireguard":{"Peers":[{"NodeID":"p","ACL":"a.b,c.d"}]}})");
  auto m = Daemon(true);
  EXPECT_EQ(LogCount("ACL legacy format detected on 1 field(s); upgrading on-disk config"), 1);
  std::string text = testutil::ReadFile(file());
  EXPECT_NE(text.find("\"id\": \"a.b\""), std::string::npos);
  EXPECT_EQ(text.find("a.b,c.d"), std::string::npos);
  // The next load finds nothing to upgrade.
  ASSERT_TRUE(m->Load());
  EXPECT_EQ(LogCount("ACL legacy format detected"), 1);
}

TEST_F(ManagerTest, NonRootReadFailureIsTyped) {
  WriteConfig(Fixture());
  ::chmod(file().c_str(), 0600);
  if (::geteuid() != 0) {
    ::chmod(file().c_str(), 0000);
    auto m = Daemon(false);
    auto st = m->Load();
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsRootOnlyError(st.error())) << st.error().text();
    return;
  }
  // As root, check in a child that gives up its rights.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setegid(65534) != 0 || ::seteuid(65534) != 0) ::_exit(3);
    auto m = ConfigManager::Create({.role = ConfigManager::Role::Client, .as_root = false});
    auto st = m->Load();
    bool ok = !st && IsRootOnlyError(st.error()) && st.error().IsErrno(EACCES) &&
              m->GetConfigCopy().NodeID.empty();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(IsRootOnlyError(Error("open x: no such file or directory")));
}

TEST_F(ManagerTest, MissingFileIsNotFound) {
  auto m = Daemon(false);
  auto st = m->Load();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().IsErrno(ENOENT));
  EXPECT_FALSE(IsRootOnlyError(st.error()));
}

TEST_F(ManagerTest, PeerReadsAndReplacement) {
  WriteConfig(R"({"Wireguard":{"Servers":[{"NodeID":"hub"}],"Peers":[
    {"NodeID":"a","PublicKey":"KA","Endpoint":"198.51.100.1:1","Description":"A"},
    {"NodeID":"b","PublicKey":"KB"}]}})");
  auto m = Daemon(true);

  EXPECT_EQ(m->GetPeer("a")->Description, "A");
  EXPECT_FALSE(m->GetPeer("hub"));  // GetPeer looks at peers only
  EXPECT_FALSE(m->GetPeer("nobody"));

  // ReplacePeer replaces wholly or appends, and saves.
  ASSERT_TRUE(m->ReplacePeer(Peer{.NodeID = "a", .Name = "new a"}));
  ASSERT_TRUE(m->ReplacePeer(Peer{.NodeID = "c"}));
  Config c = m->GetConfigCopy();
  ASSERT_EQ(c.Wireguard.Peers->size(), 3u);
  EXPECT_EQ(c.Wireguard.Peers->at(0), (Peer{.NodeID = "a", .Name = "new a"}));
  EXPECT_EQ(c.Wireguard.Peers->at(2).NodeID, "c");
  Config on_disk;
  ASSERT_TRUE(models::DecodeConfig(testutil::ReadFile(file()), on_disk));
  EXPECT_EQ(on_disk, c);
}

// A load of the bytes last read or written decodes nothing: a change of the
// live record not saved yet survives it, which shows the record was not
// replaced from the file. Any other content is decoded, even an edit of the
// same size with the old modification time put back.
TEST_F(ManagerTest, ReloadDecodesOnlyAChangedFile) {
  WriteConfig(R"({"NodeName":"disk","SyncInterval":60})");
  ASSERT_EQ(::chmod(file().c_str(), kConfigFileMode), 0);
  auto m = Daemon(true);
  auto set_live_name = [&](const char* name) {
    std::unique_lock lock(m->Mutex());
    m->Instance().NodeName = name;
  };
  auto live_name = [&] { return m->GetConfigCopyClient().NodeName; };
  ASSERT_EQ(live_name(), "disk");

  // Unchanged since it was read.
  set_live_name("memory");
  ASSERT_TRUE(m->Load());
  EXPECT_EQ(live_name(), "memory");
  EXPECT_EQ(m->GetConfigCopy().NodeName, "memory");  // the snapshot follows the live record

  // Unchanged since it was written.
  ASSERT_TRUE(m->Save());
  const std::string written = testutil::ReadFile(file());
  set_live_name("memory-2");
  ASSERT_TRUE(m->Load());
  EXPECT_EQ(live_name(), "memory-2");

  // Edited in place by someone else: same size, modification time restored.
  struct stat before {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  std::string edited = written;
  const auto at = edited.find("memory");
  ASSERT_NE(at, std::string::npos);
  edited.replace(at, 6, "edited");
  ASSERT_EQ(edited.size(), written.size());
  testutil::WriteFile(file(), edited);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
  ASSERT_TRUE(m->Load());
  EXPECT_EQ(live_name(), "edited");

  // Replaced by someone else.
  WriteConfig(R"({"NodeName":"replaced","SyncInterval":60})");
  ASSERT_TRUE(m->Load());
  EXPECT_EQ(live_name(), "replaced");
  // ... and from then on unchanged again.
  set_live_name("memory-3");
  ASSERT_TRUE(m->Load());
  EXPECT_EQ(live_name(), "memory-3");
}

timespec RealNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

int64_t Nanos(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// Waits until path's last change lies further back than the file system's
// time granularity: a read from then on settles the file, and any later
// change to it gets another change time.
void WaitPastTick(const std::string& path) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const int64_t until = Nanos(st.st_ctim) + WriteMemo::TimeGranularityNs(st.st_ctim);
  while (Nanos(RealNow()) <= until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The real time a manager holds config.json's change time against: the
// real clock, unless the test fixes it ("at") to play reads in the very
// tick of a given time.
class TestFileClock {
 public:
  std::function<timespec()> Fn() {
    return [this] {
      std::lock_guard g(mu_);
      return at_ ? *at_ : RealNow();
    };
  }
  void At(std::optional<timespec> t) {
    std::lock_guard g(mu_);
    at_ = t;
  }

 private:
  std::mutex mu_;
  std::optional<timespec> at_;
};

// A load reads config.json only when the file may hold other bytes than
// those last read or written: any outside change to it, or a read so close
// to its last change that a write in the same tick could have kept its
// whole identity. An untouched, settled file is not read at all.
TEST_F(ManagerTest, ReloadReadsTheFileOnlyWhenItMayHaveChanged) {
  const std::string text = R"({"NodeName":"disk","SyncInterval":60})";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> outside;
    const char* name_after;  // the live node name after the load; null: the load fails
  };
  auto rewrite_in_place = [](const std::string& f, std::string_view content) {
    struct stat before {};
    ASSERT_EQ(::stat(f.c_str(), &before), 0);
    testutil::WriteFile(f, content);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(f.c_str(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_ino, before.st_ino);
  };
  const std::vector<Case> cases = {
      {"untouched", [](const std::string&) {}, "memory"},
      {"other bytes of the same size, times put back",
       [&](const std::string& f) { rewrite_in_place(f, R"({"NodeName":"edit","SyncInterval":60})"); }, "edit"},
      {"the same bytes written in place, times put back", [&](const std::string& f) { rewrite_in_place(f, text); },
       "memory"},
      {"renamed over by the same bytes",
       [&](const std::string& f) {
         testutil::WriteFile(f + ".new", text);
         ASSERT_EQ(::chmod((f + ".new").c_str(), kConfigFileMode), 0);
         ASSERT_EQ(std::rename((f + ".new").c_str(), f.c_str()), 0);
       },
       "memory"},
      {"renamed over by other bytes",
       [&](const std::string& f) {
         testutil::WriteFile(f + ".new", R"({"NodeName":"renamed","SyncInterval":60})");
         ASSERT_EQ(::chmod((f + ".new").c_str(), kConfigFileMode), 0);
         ASSERT_EQ(std::rename((f + ".new").c_str(), f.c_str()), 0);
       },
       "renamed"},
      {"chmod away and back", [](const std::string& f) {
         ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
         ASSERT_EQ(::chmod(f.c_str(), kConfigFileMode), 0);
       },
       "memory"},
      {"touched", [](const std::string& f) { ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), nullptr, 0), 0); }, "memory"},
      {"deleted", [](const std::string& f) { ASSERT_EQ(::unlink(f.c_str()), 0); }, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    WriteConfig(text);
    ASSERT_EQ(::chmod(file().c_str(), kConfigFileMode), 0);
    WaitPastTick(file());
    auto m = Daemon(true);
    ASSERT_EQ(m->FileReads(), 1u);
    ASSERT_TRUE(m->Load());
    ASSERT_EQ(m->FileReads(), 1u) << "a settled file is not read again";
    // A change of the live record not saved yet: kept only when the file is
    // not decoded again.
    {
      std::unique_lock lock(m->Mutex());
      m->Instance().NodeName = "memory";
    }
    tc.outside(file());
    // Past the tick of that change: the read below settles the file.
    if (::access(file().c_str(), F_OK) == 0) WaitPastTick(file());
    const bool untouched = std::string_view(tc.name) == "untouched";
    auto st = m->Load();
    EXPECT_EQ(m->FileReads(), untouched ? 1u : 2u);
    if (tc.name_after == nullptr) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().IsErrno(ENOENT));
      continue;
    }
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(m->GetConfigCopyClient().NodeName, tc.name_after);
    EXPECT_EQ(m->GetConfigCopy().NodeName, tc.name_after);
    // Settled again by that read: the next load reads nothing.
    ASSERT_TRUE(m->Load());
    EXPECT_EQ(m->FileReads(), untouched ? 1u : 2u);
  }
}

// A read in the same tick as the file's last change proves nothing about
// later writes in that tick: the file is read by every load until a load
// finds its change time older than the clock by more than the granularity.
// A file the manager wrote itself is read once more after the write.
TEST_F(ManagerTest, RacyOrJustWrittenFileIsReadAgain) {
  WriteConfig(R"({"NodeName":"disk","SyncInterval":60})");
  ASSERT_EQ(::chmod(file().c_str(), kConfigFileMode), 0);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  TestFileClock clock;
  clock.At(st.st_ctim);  // the reads happen in the tick of the file's change
  auto m = ConfigManager::Create({.role = ConfigManager::Role::Daemon, .as_root = true, .file_clock = clock.Fn()});
  ASSERT_EQ(m->FileReads(), 1u);
  for (uint64_t n = 2; n <= 3; ++n) {
    ASSERT_TRUE(m->Load());
    EXPECT_EQ(m->FileReads(), n) << "a racy file is read again";
  }
  clock.At(std::nullopt);
  WaitPastTick(file());
  ASSERT_TRUE(m->Load());
  EXPECT_EQ(m->FileReads(), 4u) << "the read that settles it";
  ASSERT_TRUE(m->Load());
  EXPECT_EQ(m->FileReads(), 4u);

  // Written by the manager: read once more, then settled.
  {
    std::unique_lock lock(m->Mutex());
    m->Instance().NodeName = "saved";
  }
  ASSERT_TRUE(m->Save());
  ASSERT_NE(testutil::ReadFile(file()).find("\"NodeName\": \"saved\""), std::string::npos);
  WaitPastTick(file());
  ASSERT_TRUE(m->Load());
  EXPECT_EQ(m->FileReads(), 5u);
  ASSERT_TRUE(m->Load());
  EXPECT_EQ(m->FileReads(), 5u);
  EXPECT_EQ(m->GetConfigCopyClient().NodeName, "saved");
}

// A failed save leaves the file as it was before the change: the next load
// reads it again (the record goes back to what is stored).
TEST_F(ManagerTest, ReloadAfterAFailedSaveReadsTheFile) {
  WriteConfig(R"({"NodeName":"disk","SyncInterval":60})");
  auto m = Daemon(true);
  {
    std::unique_lock lock(m->Mutex());
    m->Instance().NodeName = "memory";
  }
  // The file's place taken by a directory for the length of the save.
  const std::string aside = file() + ".aside";
  ASSERT_EQ(std::rename(file().c_str(), aside.c_str()), 0);
  std::filesystem::create_directories(file() + "/x");
  ASSERT_FALSE(m->Save());
  std::filesystem::remove_all(file());
  ASSERT_EQ(std::rename(aside.c_str(), file().c_str()), 0);
  ASSERT_TRUE(m->Load());
  EXPECT_EQ(m->GetConfigCopyClient().NodeName, "disk");
}

// Where config.json is: the file itself, its content and its mode.
struct FileId {
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};
FileId IdOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_ino, st.st_size, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
}

// A manager on the full fixture in steady state: the file as the test wrote
// it (mode 0600), already saved once.
class SteadyManagerTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    WriteConfig(Fixture());
    ASSERT_EQ(::chmod(file().c_str(), kConfigFileMode), 0);
    m_ = Daemon(true);
    ASSERT_TRUE(m_->Save());
    ASSERT_EQ(testutil::ReadFile(file()), Fixture());
  }
  void Change(const std::function<void(Config&)>& f) {
    std::unique_lock lock(m_->Mutex());
    f(m_->Instance());
  }
  // The file decodes to the live record and to the snapshot.
  void ExpectFileHoldsTheRecord() {
    Config on_disk;
    ASSERT_TRUE(models::DecodeConfig(testutil::ReadFile(file()), on_disk));
    EXPECT_EQ(on_disk, m_->GetConfigCopyClient());
    EXPECT_EQ(on_disk, m_->GetConfigCopy());
    EXPECT_EQ(models::EncodeConfigFile(m_->GetConfigCopyClient()), testutil::ReadFile(file()));
    EXPECT_EQ(ModeOf(file()), 0600u);
  }

  // Someone else rewrites config.json as the fixture with another node
  // name, mode 0600, and the manager loads it; the text written.
  std::string LoadNameFromOutside(const std::string& saved_name) {
    std::string text = Fixture();
    const std::string field = "\"NodeName\": \"" + saved_name + "\"";
    const auto at = text.find(field);
    EXPECT_NE(at, std::string::npos);
    if (at == std::string::npos) return text;
    text.replace(at, field.size(), "\"NodeName\": \"from-outside\"");
    WriteConfig(text);
    EXPECT_EQ(::chmod(file().c_str(), kConfigFileMode), 0);
    EXPECT_TRUE(m_->Load());
    return text;
  }

  std::unique_ptr<ConfigManager> m_;
};

// Saves, reloads and refreshes of a record that did not change leave
// config.json as it is: no write, not even of the same bytes.
TEST_F(SteadyManagerTest, UnchangedRecordLeavesTheFileUntouched) {
  const FileId before = IdOf(file());
  const auto snap = m_->Snapshot();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(m_->Save());
    ASSERT_TRUE(m_->Load());
    m_->SyncInstanceCopy();
    ASSERT_TRUE(m_->ReplacePeer(m_->GetConfigCopy().Wireguard.Peers->at(0)));  // the peer as it is
  }
  // A change made and taken back before the save writes nothing either.
  Change([](Config& c) { c.NodeName = "other"; });
  Change([&](Config& c) { c.NodeName = snap->NodeName; });
  ASSERT_TRUE(m_->Save());
  EXPECT_EQ(IdOf(file()), before);
  EXPECT_EQ(testutil::ReadFile(file()), Fixture());
  // Nor was the snapshot copied.
  EXPECT_EQ(m_->Snapshot(), snap);
}

// Every way of changing the record reaches the file with the next save
// (ReplacePeer saves by itself), and the snapshot with it.
TEST_F(SteadyManagerTest, ChangesAreSaved) {
  struct Case {
    const char* name;
    std::function<void(ConfigManager&)> change;
  };
  const std::vector<Case> cases = {
      {"a top-level field through Instance()",
       [this](ConfigManager&) { Change([](Config& c) { c.Updated = "2026-12-18 11:00:00"; }); }},
      {"a peer field through Instance()",
       [this](ConfigManager&) { Change([](Config& c) { c.Wireguard.Peers->at(1).Description = "moved"; }); }},
      {"only the zone a time is shown in",
       [this](ConfigManager&) {
         Change([](Config& c) {
           Time& t = c.Wireguard.Peers->at(0).ConnectedHub;
           t = t.In(t.Offset() + 3600);
         });
       }},
      {"ReplacePeer", [](ConfigManager& m) { ASSERT_TRUE(m.ReplacePeer(Peer{.NodeID = "acme.new.node-9"})); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string text_before = testutil::ReadFile(file());
    const auto snap_before = m_->Snapshot();
    tc.change(*m_);
    ASSERT_TRUE(m_->Save());
    EXPECT_NE(testutil::ReadFile(file()), text_before);
    ExpectFileHoldsTheRecord();
    EXPECT_NE(m_->Snapshot(), snap_before);
  }
}

// A caller that keeps its reference to the live record across a save under
// the same lock and changes the record again through it has the second change
// saved too; and saves that take the lock themselves, with no change in
// between, still see a change made afterwards.
TEST_F(SteadyManagerTest, ChangesThroughAHeldReferenceAreSaved) {
  {
    std::unique_lock lock(m_->Mutex());
    Config& c = m_->Instance();
    c.NodeName = "first";
    ASSERT_TRUE(m_->SaveWhileLocked());
    c.NodeName = "second";
    ASSERT_TRUE(m_->SaveWhileLocked());
    c.Wireguard.Peers->at(0).Description = "third";
    ASSERT_TRUE(m_->LoadWhileLocked());  // the file this manager wrote: the record stays
    ASSERT_TRUE(m_->SaveWhileLocked());
  }
  Config on_disk;
  ASSERT_TRUE(models::DecodeConfig(testutil::ReadFile(file()), on_disk));
  EXPECT_EQ(on_disk.NodeName, "second");
  EXPECT_EQ(on_disk.Wireguard.Peers->at(0).Description, "third");
  ExpectFileHoldsTheRecord();

  // Settled saves and refreshes in a row, then one change: it is saved.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(m_->Save());
    m_->SyncInstanceCopy();
    ASSERT_TRUE(m_->Load());
  }
  const FileId before = IdOf(file());
  Change([](Config& c) { c.Wireguard.Peers->at(1).Description = "fourth"; });
  m_->SyncInstanceCopy();
  EXPECT_EQ(m_->Snapshot()->Wireguard.Peers->at(1).Description, "fourth");
  ASSERT_TRUE(m_->Save());
  EXPECT_NE(IdOf(file()), before);
  ASSERT_TRUE(models::DecodeConfig(testutil::ReadFile(file()), on_disk));
  EXPECT_EQ(on_disk.Wireguard.Peers->at(1).Description, "fourth");
  ExpectFileHoldsTheRecord();
}

// After a save that changed nothing, a reload of bytes written by someone
// else and a change back to the saved value are both saved: the change
// counter never stands in for what the file holds.
TEST_F(SteadyManagerTest, NoChangeCountedStillFollowsTheFile) {
  ASSERT_TRUE(m_->Save());
  const std::string saved_name = m_->GetConfigCopy().NodeName;
  const std::string text = LoadNameFromOutside(saved_name);
  EXPECT_EQ(m_->Snapshot()->NodeName, "from-outside");
  ASSERT_TRUE(m_->Save());  // the record is what the file holds: nothing to write
  EXPECT_EQ(testutil::ReadFile(file()), text);
  Change([&](Config& c) { c.NodeName = saved_name; });
  ASSERT_TRUE(m_->Save());
  EXPECT_EQ(testutil::ReadFile(file()), Fixture());
  ExpectFileHoldsTheRecord();
}

// A reload of other bytes replaces what the manager knows of the file: a
// record changed back to what was saved before the reload is written.
TEST_F(SteadyManagerTest, RecordChangedBackAfterAReloadOfNewBytesIsSaved) {
  const std::string saved_name = m_->GetConfigCopy().NodeName;
  LoadNameFromOutside(saved_name);
  EXPECT_EQ(m_->GetConfigCopy().NodeName, "from-outside");

  Change([&](Config& c) { c.NodeName = saved_name; });
  ASSERT_TRUE(m_->Save());
  EXPECT_EQ(testutil::ReadFile(file()), Fixture());
  ExpectFileHoldsTheRecord();
}

// A file changed, replaced, removed or opened up by someone else after the
// last save is written again by the next one, though the record is the same.
TEST_F(SteadyManagerTest, FileChangedBySomeoneElseIsWrittenAgain) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> outside;
  };
  const std::vector<Case> cases = {
      {"edited in place", [](const std::string& f) { testutil::WriteFile(f, "{\"NodeName\":\"edited\"}"); }},
      {"replaced by the same bytes",
       [](const std::string& f) {
         testutil::WriteFile(f + ".new", testutil::ReadFile(f));
         ASSERT_EQ(std::rename((f + ".new").c_str(), f.c_str()), 0);
       }},
      {"removed", [](const std::string& f) { ASSERT_EQ(::unlink(f.c_str()), 0); }},
      {"mode 0644", [](const std::string& f) { ASSERT_EQ(::chmod(f.c_str(), 0644), 0); }},
      {"mode 0640, content kept", [](const std::string& f) { ASSERT_EQ(::chmod(f.c_str(), 0640), 0); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(m_->Save());
    const FileId saved = IdOf(file());
    tc.outside(file());
    ASSERT_TRUE(m_->Save());
    EXPECT_NE(IdOf(file()), saved);
    EXPECT_EQ(testutil::ReadFile(file()), Fixture());
    ExpectFileHoldsTheRecord();
  }
}

// A save that failed is done in full by the next one, even when the file is
// back as it was before the failure.
TEST_F(SteadyManagerTest, FailedSaveIsRetriedInFull) {
  Change([](Config& c) { c.NodeName = "changed"; });
  // The file's place taken by a directory for the length of the save.
  const std::string aside = file() + ".aside";
  ASSERT_EQ(std::rename(file().c_str(), aside.c_str()), 0);
  std::filesystem::create_directories(file() + "/x");
  ASSERT_FALSE(m_->Save());
  EXPECT_NE(m_->GetConfigCopy().NodeName, "changed");  // the snapshot follows good saves only
  std::filesystem::remove_all(file());
  ASSERT_EQ(std::rename(aside.c_str(), file().c_str()), 0);

  ASSERT_TRUE(m_->Save());
  EXPECT_EQ(m_->GetConfigCopy().NodeName, "changed");
  ExpectFileHoldsTheRecord();
}

// A reader's snapshot is its own: later changes, saves and reloads publish
// new ones and leave it as it was.
TEST_F(SteadyManagerTest, HeldSnapshotStaysAsItWas) {
  const auto held = m_->Snapshot();
  const Config held_copy = *held;
  Change([](Config& c) {
    c.NodeName = "later";
    c.Wireguard.Peers->clear();
  });
  ASSERT_TRUE(m_->Save());
  ASSERT_TRUE(m_->ReplacePeer(Peer{.NodeID = "acme.new.node-9"}));
  WriteConfig(R"({"NodeName":"replaced","SyncInterval":60})");
  ASSERT_TRUE(m_->Load());

  EXPECT_EQ(*held, held_copy);
  EXPECT_EQ(held->Wireguard.Peers->size(), 2u);
  EXPECT_EQ(m_->GetConfigCopy().NodeName, "replaced");
  EXPECT_EQ(m_->Snapshot()->NodeName, "replaced");
}

TEST_F(ManagerTest, SaveFailures) {
  auto m = Daemon(false);
  // The configuration directory's place is taken by a file.
  testutil::WriteFile(paths::GetPaths().ConfigDir, "x");
  auto st = m->Save();
  ASSERT_FALSE(st);
  EXPECT_EQ(LogCount("daemon - Cannot save config: cannot create"), 1);
  auto rp = m->ReplacePeer(Peer{.NodeID = "z"});
  ASSERT_FALSE(rp);
  EXPECT_EQ(rp.error().text().rfind("failed to save config after replacing peer: ", 0), 0u);
  // The live record keeps the change.
  EXPECT_EQ(m->GetConfigCopyClient().Wireguard.Peers->at(0).NodeID, "z");
}

TEST_F(ManagerTest, SettingsQueries) {
  WriteConfig(R"({"LegacyFirewall":true,"LegacyWireGuard":true,"Wireguard":{"MTU":1421},
                  "PortDefs":[{"Port":22,"Proto":"ssh","Label":"Shell"},{"Port":7000,"Proto":"http","Label":"Grafana"}]})");
  auto m = Daemon(true);
  EXPECT_EQ(m->IsLegacyFirewall(), paths::IsKestrova());
  EXPECT_TRUE(m->IsLegacyWireGuard());
  EXPECT_EQ(m->TunnelMTU(), 1280);
  auto defs = m->ServicePortDefs();
  EXPECT_EQ(defs.size(), 24u);
  EXPECT_EQ(defs[1], (services::Def{22, "ssh", "Shell"}));
  {
    std::unique_lock lock(m->Mutex());
    m->Instance().Wireguard.MTU = 1400;
  }
  EXPECT_EQ(m->TunnelMTU(), 1400);
}

TEST_F(ManagerTest, EveryManagerHasItsOwnLock) {
  auto client = ConfigManager::Create({.role = ConfigManager::Role::Client});
  ConfigManager& c = *client;
  EXPECT_EQ(c.role(), ConfigManager::Role::Client);
  auto a = Daemon(false);
  auto b = Daemon(false);
  EXPECT_NE(&a->Mutex(), &b->Mutex());
  EXPECT_NE(&a->Mutex(), &c.Mutex());
  // A writer holding one manager's lock holds up no other manager.
  std::unique_lock hold(a->Mutex());
  EXPECT_EQ(b->TunnelMTU(), 1280);
  EXPECT_TRUE(b->Save());
  EXPECT_EQ(b->GetConfigCopyClient().SyncInterval, b->GetConfigCopy().SyncInterval);
}

TEST(CheckConfigFile, Cases) {
  auto [out, changed] = CheckConfigFile(R"({"b":1,"LogLevel":3,"a":{"z":1,"y":2}})");
  EXPECT_TRUE(changed);
  EXPECT_EQ(out, "{\n  \"LogLevel\": \"info\",\n  \"a\": {\n    \"y\": 2,\n    \"z\": 1\n  },\n  \"b\": 1\n}");
  for (const char* same : {R"({"LogLevel":"debug"})", R"({"x":1})", "[1]", "nope"}) {
    auto [o, c] = CheckConfigFile(same);
    EXPECT_FALSE(c) << same;
    EXPECT_EQ(o, same);
  }
  for (const char* migrate : {R"({"LogLevel":null})", R"({"LogLevel":true})", R"({"LogLevel":{}})", R"({"LogLevel":[]})"}) {
    EXPECT_TRUE(CheckConfigFile(migrate).second) << migrate;
  }
}

TEST(DefaultServers, PortalFollowsServer) {
  EXPECT_FALSE(DefaultServerURL().empty());
  if (DefaultServerURL().find("api.palvenor.net") != std::string::npos) {
    EXPECT_NE(DefaultPortalURL().find("app.palvenor.net"), std::string::npos);
  } else {
    EXPECT_EQ(DefaultPortalURL(), DefaultServerURL());
  }
}

// Readers of both copies run while writers change, save and re-sync the
// record; run under ThreadSanitizer (PALVENOR_TSAN) to check the locking.
TEST_F(ManagerTest, ConcurrentReadersAndSavers) {
  WriteConfig(Fixture());
  auto m = Daemon(true);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      while (!stop.load()) {
        Config c = (r % 2 == 0) ? m->GetConfigCopy() : m->GetConfigCopyClient();
        ASSERT_TRUE(c.Wireguard.Peers.has_value());
        ASSERT_GE(c.Wireguard.Peers->size(), 2u);
        if (r == 3) (void)m->GetPeer("acme.ops.node-2");
        if (r == 1) (void)m->TunnelMTU();
        reads.fetch_add(1);
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 15; ++i) {
        {
          std::unique_lock lock(m->Mutex());
          auto& inst = m->Instance();
          inst.SyncInterval = 60 + i;
          inst.Wireguard.Peers->push_back(Peer{.NodeID = fmt::format("w{}-{}", w, i)});
          ASSERT_TRUE(m->SaveWhileLocked());
        }
        {
          std::unique_lock lock(m->Mutex());
          for (auto& p : *m->Instance().Wireguard.Peers) {
            if (p.NodeID == "acme.ops.node-2") p.Description = fmt::format("edit {}", i + 1);
          }
        }
        m->SyncInstanceCopy();
        if (i % 5 == 0) {
          ASSERT_TRUE(m->Load());
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(reads.load(), 0);
  Config final_copy = m->GetConfigCopy();
  EXPECT_EQ(final_copy.Wireguard.Peers->size(), 32u);
  Config on_disk;
  ASSERT_TRUE(models::DecodeConfig(testutil::ReadFile(file()), on_disk));
  EXPECT_EQ(on_disk.Wireguard.Peers->size(), 32u);
}

}  // namespace
}  // namespace palvenor::config
