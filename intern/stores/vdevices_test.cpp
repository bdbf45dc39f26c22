/*
 * Tests the device store against real files in a temporary directory. Most cases change a store
 * and then look at the result from outside: through a second store on the same path, the raw text
 * of the file, or its inode number. The rest cover failed loads, which must leave the list alone,
 * and the move from the older file name.
 */
#include "intern/stores/vdevices.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "intern/paths/paths.h"
#include "intern/stores/test_support.h"
#include "intern/testutil/testutil.h"

namespace palvenor::stores {
namespace {

// The creation time is fixed and has a nonzero last part, so comparing a device after a reload
// checks that part too.
VirtualDevice Dev(std::string ip, std::string name) {
  VirtualDevice d;
  d.SecureIP = std::move(ip);
  d.Name = std::move(name);
  d.TargetIP = "192.168.1.20";
  d.CreatedAt = Time::FromCivil(2026, 2, 3, 4, 5, 6, 700000000);
  return d;
}

// Serves as a witness for rewrites: a save puts a new file at the path, so an unchanged number
// means that no save ran. Gives 0 when stat fails.
ino_t Inode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

class VDevTest : public ::testing::Test {
 protected:
  // Must stay declared before path, whose initializer uses it.
  testutil::TempDir dir;
  std::string path = dir.file("vdevices.json");
};

TEST_F(VDevTest, AddReplacesInPlace) {
  DevicesManager m(path);
  ASSERT_TRUE(m.AddDevice(Dev("10.9.0.1", "a")));
  ASSERT_TRUE(m.AddDevice(Dev("10.9.0.2", "b")));
  ASSERT_TRUE(m.AddDevice(Dev("10.9.0.3", "c")));
  ASSERT_TRUE(m.AddDevice(Dev("10.9.0.4", "d")));
  VirtualDevice c2 = Dev("10.9.0.3", "camera");
  c2.Enabled = true;
  ASSERT_TRUE(m.AddDevice(c2));
  auto list = m.GetDevices();
  ASSERT_EQ(list.size(), 4u);
  // Index 2 is the third place, so the replacement did not move to the end.
  EXPECT_EQ(list[2], c2);

  // A second store shares nothing with m but the file, so equal lists prove that every field was
  // written and read back.
  DevicesManager back(path);
  ASSERT_TRUE(back.Load());
  EXPECT_EQ(back.GetDevices(), list);
  EXPECT_TRUE(back.LoadState().first);
}

TEST_F(VDevTest, UnknownUpdateOrRemoveDoesNotRewrite) {
  DevicesManager m(path);
  ASSERT_TRUE(m.AddDevice(Dev("10.9.0.1", "a")));
  ino_t before = Inode(path);
  EXPECT_TRUE(m.UpdateDevice(Dev("10.9.0.99", "x")));
  EXPECT_TRUE(m.RemoveDevice("10.9.0.99"));
  // Both calls reported success above, yet neither may have saved.
  EXPECT_EQ(Inode(path), before);
  EXPECT_EQ(m.GetDevices().size(), 1u);

  VirtualDevice a = Dev("10.9.0.1", "renamed");
  ASSERT_TRUE(m.UpdateDevice(a));
  EXPECT_NE(Inode(path), before);
  EXPECT_EQ(m.GetDevices()[0].Name, "renamed");
  ASSERT_TRUE(m.RemoveDevice("10.9.0.1"));
  EXPECT_TRUE(m.GetDevices().empty());
  // An emptied store writes an empty array, not null, and no newline at the end.
  EXPECT_EQ(testutil::ReadFile(path), "{\n  \"VirtualDevices\": []\n}");
}

TEST_F(VDevTest, MinimalDeviceFileForm) {
  DevicesManager m(path);
  VirtualDevice d;
  d.SecureIP = "10.9.0.1";
  d.Name = "n";
  d.TargetIP = "192.168.1.2";
  ASSERT_TRUE(m.SetDevices({d}));
  // The unset optional fields and the false Enabled are missing here, while the unset CreatedAt is
  // written as year 1.
  EXPECT_EQ(testutil::ReadFile(path),
            "{\n  \"VirtualDevices\": [\n    {\n      \"SecureIP\": \"10.9.0.1\",\n      \"Name\": \"n\",\n"
            "      \"TargetIP\": \"192.168.1.2\",\n      \"CreatedAt\": \"0001-01-01T00:00:00Z\"\n    }\n  ]\n}");
}

TEST_F(VDevTest, NullListLoadsEmpty) {
  testutil::WriteFile(path, R"({"VirtualDevices": null, "Other": 1})");
  DevicesManager m(path);
  ASSERT_TRUE(m.Load());
  EXPECT_TRUE(m.GetDevices().empty());
  auto [ok, err] = m.LoadState();
  EXPECT_TRUE(ok);
  EXPECT_FALSE(err);
}

TEST_F(VDevTest, FailedLoadKeepsDevices) {
  DevicesManager m(path);
  ASSERT_TRUE(m.AddDevice(Dev("10.9.0.1", "a")));
  std::filesystem::remove(path);
  auto st = m.Load();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("no such file or directory"), std::string::npos);
  EXPECT_EQ(m.GetDevices().size(), 1u);
  auto [ok, err] = m.LoadState();
  // The save made by AddDevice set this flag, and the failed load does not clear it.
  EXPECT_TRUE(ok);
  ASSERT_TRUE(err);

  // A number where text is expected fails this entry, and with it the whole load.
  testutil::WriteFile(path, R"({"VirtualDevices": [{"SecureIP": 5}]})");
  EXPECT_FALSE(m.Load());
  EXPECT_EQ(m.GetDevices().size(), 1u);
}

// Unlike in FailedLoadKeepsDevices, nothing was saved or loaded before, so the flag is still
// false.
TEST_F(VDevTest, FreshStoreWithoutFileReportsNotLoaded) {
  DevicesManager m(path);
  EXPECT_FALSE(m.Load());
  EXPECT_FALSE(m.LoadState().first);
}

TEST_F(VDevTest, SaveMakesMissingDirectory) {
  DevicesManager m(dir.file("sub/dir/vdevices.json"));
  ASSERT_TRUE(m.AddDevice(Dev("10.9.0.1", "a")));
  EXPECT_TRUE(testutil::Exists(dir.file("sub/dir/vdevices.json")));
}

TEST_F(VDevTest, MigrationMovesOlderFileOnce) {
  testing::LogCapture log;
  testutil::WriteFile(dir.file("devices.json"), R"({"VirtualDevices":[{"SecureIP":"10.9.0.7","Name":"old","TargetIP":"1.2.3.4","CreatedAt":"2025-01-01T00:00:00Z"}]})");
  MigrateDevicesFile(dir.file("devices.json"), path);
  EXPECT_FALSE(testutil::Exists(dir.file("devices.json")));
  EXPECT_TRUE(log.Has("Migrated devices.json -> vdevices.json"));
  DevicesManager m(path);
  ASSERT_TRUE(m.Load());
  ASSERT_EQ(m.GetDevices().size(), 1u);
  EXPECT_EQ(m.GetDevices()[0].Name, "old");

  // Both present: the older one stays and is not read.
  testutil::WriteFile(dir.file("devices.json"), "{}");
  // The older file now holds an empty object, which would load as no devices; the one device found
  // below shows that the newer file was read.
  MigrateDevicesFile(dir.file("devices.json"), path);
  EXPECT_TRUE(testutil::Exists(dir.file("devices.json")));
  ASSERT_TRUE(m.Load());
  EXPECT_EQ(m.GetDevices().size(), 1u);
}

TEST_F(VDevTest, OpenMigratesAndLoads) {
  // Hides the fixture's dir, so the fixture's path plays no part here. The device has no
  // CreatedAt, which the reader accepts.
  testutil::TempDir dir;
  testutil::WriteFile(dir.file("devices.json"), R"({"VirtualDevices":[{"SecureIP":"10.9.0.8","Name":"cam","TargetIP":"1.2.3.5"}]})");
  auto m = OpenDevicesManager(dir.file("devices.json"), dir.file("vdevices.json"));
  ASSERT_EQ(m->GetDevices().size(), 1u);
  EXPECT_EQ(m->GetDevices()[0].Name, "cam");
  EXPECT_TRUE(testutil::Exists(dir.file("vdevices.json")));
  EXPECT_TRUE(m->LoadState().first);
}

}  // namespace
}  // namespace palvenor::stores
