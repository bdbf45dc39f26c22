/*
 * Exercises the preference store through its request functions against a real file in a temporary
 * directory. The fixture points the paths at that directory and captures log lines, and its Set
 * and Get helpers wrap the request maps. Tests then compare replies, the file's exact text and its
 * inode, or plant broken files by hand to see what survives.
 */
#include "intern/agent/host_prefs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "intern/agent/sync_test_support.h"

namespace palvenor::agent {
namespace {

class HostPrefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root has to be set first, since GetPaths on the next line is expected to answer with
    // paths inside the temporary directory.
    paths::SetPathsRoot(dir_.path());
    std::filesystem::create_directories(paths::GetPaths().ConfigDir);
    log_.Start();
  }
  std::string File() { return paths::GetPaths().HostPrefsFile; }
  // Takes an rpc::Value instead of a string so that tests can also send numbers and empty values.
  Status Set(const std::string& host, rpc::Value prefs) {
    rpc::Map reply;
    return SetHostPrefs({{"Host", host}, {"Prefs", std::move(prefs)}}, reply);
  }
  std::string Get(const std::string& host) {
    rpc::Map reply;
    auto st = GetHostPrefs({{"Host", host}}, reply);
    EXPECT_TRUE(st) << st.error().text();
    const std::string* s = reply["Prefs"].AsString();
    // The marker keeps a reply without text apart from one holding an empty string.
    return s ? *s : "<none>";
  }

  testutil::TempDir dir_;
  testing::LogLines log_;
};

TEST_F(HostPrefsTest, UnknownHostAnswersEmptyRecord) {
  EXPECT_EQ(Get("cam.acme.mesh"), "{}");
  // Asking for an unknown host must not create the file.
  EXPECT_FALSE(std::filesystem::exists(File()));
  rpc::Map reply;
  auto st = GetHostPrefs({}, reply);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "host required");
  // A number in Host is handled like a missing host.
  st = GetHostPrefs({{"Host", 5}}, reply);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "host required");
}

TEST_F(HostPrefsTest, SetThenGetAndTheFileFormat) {
  // The zero port and the unknown key are both gone on reading back, because the record is decoded
  // and encoded again, not stored as sent. In the next call "cameraUser" returns as "CameraUser"
  // for the same reason.
  ASSERT_TRUE(Set("nas.acme.mesh", R"({"SSHUser":"root","SSHMode":"terminal","StreamPort":0,"Unknown":1})"));
  ASSERT_TRUE(Set("cam.acme.mesh",
                  R"({"cameraUser":"admin","StreamPort":554,"Streams":[{"Name":"main","Port":554,"Path":""}]})"));
  EXPECT_EQ(Get("nas.acme.mesh"), R"({"SSHUser":"root","SSHMode":"terminal"})");
  EXPECT_EQ(Get("cam.acme.mesh"),
            R"({"CameraUser":"admin","StreamPort":554,"Streams":[{"Name":"main","Port":554,"Path":""}]})");
  // Hosts in ascending order, two blanks per level, zero and empty values
  // left out, a stream's three keys always present.
  EXPECT_EQ(testutil::ReadFile(File()),
            "{\n"
            "  \"cam.acme.mesh\": {\n"
            "    \"CameraUser\": \"admin\",\n"
            "    \"StreamPort\": 554,\n"
            "    \"Streams\": [\n"
            "      {\n"
            "        \"Name\": \"main\",\n"
            "        \"Port\": 554,\n"
            "        \"Path\": \"\"\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"nas.acme.mesh\": {\n"
            "    \"SSHUser\": \"root\",\n"
            "    \"SSHMode\": \"terminal\"\n"
            "  }\n"
            "}");
  struct stat sb {};
  ASSERT_EQ(::stat(File().c_str(), &sb), 0);
  // The mask strips the file type bits that st_mode also carries.
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
  // Set replaces the whole entry.
  ASSERT_TRUE(Set("nas.acme.mesh", R"({"FTPUser":"ftp"})"));
  EXPECT_EQ(Get("nas.acme.mesh"), R"({"FTPUser":"ftp"})");
  // No temporary files are left behind.
  int files = 0;
  // Adds one for each regular file, so the expected total of 1 is the preference file itself.
  for (const auto& e : std::filesystem::directory_iterator(paths::GetPaths().ConfigDir)) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST_F(HostPrefsTest, HostLengthLimit) {
  // 253 bytes is exactly kMaxHostBytes and is accepted; 254 is the first length refused.
  EXPECT_TRUE(Set(std::string(253, 'a'), "{}"));
  auto st = Set(std::string(254, 'a'), "{}");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "invalid host");
  st = Set("", "{}");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "invalid host");
  EXPECT_EQ(Get(std::string(253, 'a')), "{}");
}

TEST_F(HostPrefsTest, InvalidPrefsLeaveTheFileUnchanged) {
  ASSERT_TRUE(Set("nas", R"({"SSHUser":"root"})"));
  const std::string before = testutil::ReadFile(File());
  // In order: broken syntax, a port given as text, an array instead of an object, and two values
  // that are not text. Those last two reach the decoder as an empty string and fail as a syntax
  // error.
  for (rpc::Value bad : {rpc::Value("not json"), rpc::Value(R"({"StreamPort":"554"})"), rpc::Value(R"([1])"),
                         rpc::Value(int64_t{3}), rpc::Value()}) {
    auto st = Set("nas", bad);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("invalid prefs: ")) << st.error().text();
  }
  EXPECT_EQ(testutil::ReadFile(File()), before);
}

TEST_F(HostPrefsTest, CorruptFileIsRewrittenWithTheNewEntry) {
  // The JSON breaks off in the middle, so nothing decodes. Reading answers an empty record with a
  // warning, and the next Set writes a file holding only the new entry.
  testutil::WriteFile(File(), "{\"nas\": {\"SSHUser\": ");
  EXPECT_EQ(Get("nas"), "{}");
  EXPECT_TRUE(log_.Has("[W] daemon - host prefs: ")) << log_.All();
  ASSERT_TRUE(Set("cam", R"({"CameraUser":"admin"})"));
  EXPECT_TRUE(log_.Has(", rewriting"));
  EXPECT_EQ(Get("cam"), R"({"CameraUser":"admin"})");
  EXPECT_EQ(testutil::ReadFile(File()), "{\n  \"cam\": {\n    \"CameraUser\": \"admin\"\n  }\n}");
}

TEST_F(HostPrefsTest, OneBadEntryCostsOnlyItself) {
  // Host a has a number where text is required and is left out, while b after it still loads. The
  // error is returned beside the map, not in place of it.
  testutil::WriteFile(File(), R"({"a": {"SSHUser": 5}, "b": {"SSHUser": "bob"}})");
  auto [prefs, err] = loadHostPrefs();
  ASSERT_TRUE(err);
  EXPECT_EQ(prefs.size(), 1u);
  EXPECT_EQ(prefs["b"].SSHUser, "bob");
}

TEST_F(HostPrefsTest, ForgetDeletesOnlyThatEntry) {
  ASSERT_TRUE(Set("cam.acme.mesh", R"({"CameraUser":"admin"})"));
  ASSERT_TRUE(Set("nas.acme.mesh", R"({"SSHUser":"root"})"));
  struct stat before {};
  ASSERT_EQ(::stat(File().c_str(), &before), 0);
  forgetHostPrefs("printer.acme.mesh");  // no entry: file untouched
  forgetHostPrefs("");
  struct stat after {};
  ASSERT_EQ(::stat(File().c_str(), &after), 0);
  // An atomic replacement puts a new file under the name, so an unchanged inode shows that neither
  // call wrote anything.
  EXPECT_EQ(before.st_ino, after.st_ino);
  forgetHostPrefs("cam.acme.mesh");
  EXPECT_EQ(Get("cam.acme.mesh"), "{}");
  EXPECT_EQ(Get("nas.acme.mesh"), R"({"SSHUser":"root"})");
}

// Each Set reads and rewrites the whole file. Without the lock, two threads could start from the
// same map and the later write would lose the other's host.
TEST_F(HostPrefsTest, ConcurrentSetsForDifferentHostsBothSurvive) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value, because the loop variable changes while the threads run.
    threads.emplace_back([this, i] { EXPECT_TRUE(Set("host" + std::to_string(i), R"({"SSHUser":"u"})")); });
  }
  for (auto& t : threads) t.join();
  auto [prefs, err] = loadHostPrefs();
  EXPECT_FALSE(err);
  EXPECT_EQ(prefs.size(), 8u);
}

}  // namespace
}  // namespace palvenor::agent
