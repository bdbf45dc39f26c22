#include "cmd/palvenor-ui/launch/chosen_apps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "cmd/palvenor-ui/launch/stand_in_tools_test.h"

namespace palvenor::uilaunch {
namespace {

using namespace std::chrono_literals;
using Argv = std::vector<std::string>;

class ChosenAppsTest : public ::testing::Test {
 protected:
  testing::StandInTools tools;
  std::string Store() { return tools.home() + "/.config/Palvenor/launch-apps.json"; }
  // A dialog that answers path at once and ignores the title and the start directory. An empty
  // path plays the part of a cancelled dialog.
  FilePicker Picks(std::string path) {
    return [path](const std::string&, const std::string&) -> Result<std::string> { return path; };
  }
};

TEST_F(ChosenAppsTest, StoreLocation) {
  EXPECT_EQ(LaunchAppsFile(), Store());
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(LaunchAppsFile(), tools.home() + "/.config/Palvenor/launch-apps.json");
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  // A relative directory yields no store instead of falling back to HOME: loading then gives an
  // empty map, and saving reports an error.
  EXPECT_EQ(LaunchAppsFile(), "");
  EXPECT_TRUE(LoadLaunchApps().empty());
  auto st = SaveLaunchApps({{"http", "/bin/x"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no user config directory");
}

TEST_F(ChosenAppsTest, ChoiceStoredUnderHttpWithPrivateModes) {
  const std::string viewer = tools.Add(tools.path("browser"));
  // Chosen as "HTTPS" but stored as "http", which shows that the scheme is folded before it is
  // checked and saved.
  auto name = ChooseApp("HTTPS", Picks(viewer));
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_EQ(*name, "browser");
  // The exact text: an indent of two spaces and no line break at the end.
  EXPECT_EQ(testutil::ReadFile(Store()), "{\n  \"http\": \"" + viewer + "\"\n}");
  struct stat st{};
  ASSERT_EQ(::stat(Store().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Both directories were missing, so the save had to create them, and each one must be private,
  // not just the last.
  ASSERT_EQ(::stat((tools.home() + "/.config/Palvenor").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((tools.home() + "/.config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The one choice opens both http and https.
  EXPECT_EQ(ChosenApp("http"), viewer);
  ASSERT_TRUE(OpenURL("https://h:8443/x"));
  ASSERT_TRUE(OpenURL("http://h"));
  ASSERT_TRUE(tools.WaitSpawns(2));
  auto calls = tools.CallsOf("browser");
  ASSERT_EQ(calls.size(), 2u);
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls[0], (Argv{"browser", "http://h"}));
  EXPECT_EQ(calls[1], (Argv{"browser", "https://h:8443/x"}));
}

// Covers each way in which a choice ends without being stored: a scheme outside the list, a
// cancelled dialog, a failing dialog and a file that cannot be run.
TEST_F(ChosenAppsTest, ChooseRefusals) {
  auto smb = ChooseApp("smb", Picks("/bin/sh"));
  ASSERT_FALSE(smb);
  EXPECT_EQ(smb.error().text(), "no app can be chosen for smb://");

  auto cancelled = ChooseApp("vnc", Picks(""));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, "");
  // A cancelled dialog succeeds with an empty name and must not even create the store.
  EXPECT_FALSE(testutil::Exists(Store()));

  auto failed = ChooseApp("vnc", [](const std::string&, const std::string&) -> Result<std::string> {
    return std::unexpected(Error("dialog broke"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "dialog broke");

  std::filesystem::create_directories(tools.path("adir"));
  testutil::WriteFile(tools.path("plain"), "x");
  ::chmod(tools.path("plain").c_str(), 0644);
  // The directory has execute bits but is no file, and the file has mode 0644 and so no execute
  // bit. Both get the same message with the base name alone.
  for (const std::string& p : {tools.path("adir"), tools.path("plain")}) {
    auto r = ChooseApp("vnc", Picks(p));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), p.substr(p.rfind('/') + 1) + " is not an executable");
  }
  EXPECT_FALSE(testutil::Exists(Store()));
}

// The viewer receives "h::5901" for a URL with a port and "h::5900" for one without, never the URL
// itself.
TEST_F(ChosenAppsTest, VncViewerGetsHostAndPort) {
  const std::string viewer = tools.Add(tools.path("vncviewer"));
  ASSERT_TRUE(ChooseApp("vnc", Picks(viewer)));
  ASSERT_TRUE(OpenURL("vnc://h:5901"));
  ASSERT_TRUE(tools.WaitSpawns(1));
  ASSERT_TRUE(OpenURL("vnc://h"));
  ASSERT_TRUE(tools.WaitSpawns(2));
  auto calls = tools.CallsOf("vncviewer");
  std::sort(calls.begin(), calls.end());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (Argv{"vncviewer", "h::5900"}));
  EXPECT_EQ(calls[1], (Argv{"vncviewer", "h::5901"}));
  // The scheme is compared without regard to case, and a URL of another scheme is passed on whole.
  EXPECT_EQ(ExeArg("VNC://x:1"), "x::1");
  EXPECT_EQ(ExeArg("rtsp://x:1/a"), "rtsp://x:1/a");
}

TEST_F(ChosenAppsTest, SystemHandlersAndXdgOpen) {
  tools.Add("xdg-open");
  tools.Add("xdg-mime", "", 1);
  // gio knows a handler for smb only, so rtsp has to be refused, while https passes without a
  // handler because web schemes are not checked.
  tools.AddGio({{"smb", "files.desktop"}});
  // No rtsp handler: refused without xdg-open.
  auto r = OpenURL("rtsp://cam/live");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no application is registered for rtsp://");
  // gio answered (a first line without ":"), so xdg-mime is not asked.
  EXPECT_TRUE(tools.CallsOf("xdg-mime").empty());
  ASSERT_TRUE(OpenURL("smb://h"));
  ASSERT_TRUE(OpenURL("https://h"));
  // Just two starts are expected: the refused rtsp URL must not have reached xdg-open.
  ASSERT_TRUE(tools.WaitSpawns(2));
  auto opens = tools.CallsOf("xdg-open");
  std::sort(opens.begin(), opens.end());
  EXPECT_EQ(opens, (std::vector<Argv>{{"xdg-open", "https://h"}, {"xdg-open", "smb://h"}}));
}

TEST_F(ChosenAppsTest, XdgMimeWhenGioFails) {
  // gio ends with status 1, which is what sends the lookup on to xdg-mime.
  tools.Add("gio", "", 1);
  tools.Add("xdg-mime", "  viewer.desktop \n");
  // The blanks and the line break around the tool's answer are trimmed.
  EXPECT_EQ(OSHandlerFor("rdp"), "viewer.desktop");
  EXPECT_EQ(tools.CallsOf("xdg-mime").at(0), (Argv{"xdg-mime", "query", "default", "x-scheme-handler/rdp"}));
  // The second line names another handler and must be ignored.
  EXPECT_EQ(ParseGioMime("Default application for “x”: a.desktop\nmore: b.desktop\n"), "a.desktop");
  EXPECT_EQ(ParseGioMime("Default application: notadesktop\n"), "");
  EXPECT_EQ(ParseGioMime("No default applications\n"), "");
}

TEST_F(ChosenAppsTest, ServiceAppsRows) {
  tools.Add("xdg-mime", "", 1);
  // ftp has a handler here on purpose: the row must still say "builtin", as the desktop is not
  // asked for that scheme. sftp has none and falls back to the same answer.
  tools.AddGio({{"ftp", "ftpapp.desktop"}, {"rtsp", "player.desktop"}, {"http", "web.desktop"}});
  std::filesystem::create_directories(tools.home() + "/.local/share/applications");
  testutil::WriteFile(tools.home() + "/.local/share/applications/player.desktop",
                      "[Desktop Entry]\nName=  Media Player \nExec=player %U\n");
  // An entry without "Name=", so the row shows "web", the file name without its ending. The
  // player's name above has blanks around it that must be trimmed.
  testutil::WriteFile(tools.home() + "/.local/share/applications/web.desktop", "[Desktop Entry]\nExec=web\n");
  // A chosen vnc viewer that was deleted afterwards is ignored.
  const std::string viewer = tools.Add(tools.path("viewer"));
  ASSERT_TRUE(ChooseApp("vnc", Picks(viewer)));
  // The choice stays in the store but its file is gone, so the vnc row must come out empty.
  std::filesystem::remove(viewer);

  auto rows = GetServiceApps();
  ASSERT_EQ(rows.size(), 5u);
  auto row = [](std::string s, std::string n, std::string p, std::string src) {
    return std::vector<std::string>{s, n, p, src};
  };
  // Rows are turned into plain lists of texts, which can be compared in one step and are printed
  // in full on a mismatch.
  std::vector<std::vector<std::string>> got;
  for (auto& r : rows) got.push_back({r.Scheme, r.Name, r.Path, r.Source});
  EXPECT_EQ(got, (std::vector<std::vector<std::string>>{
                     row("http", "web", "web.desktop", "system"),
                     row("ftp", "File manager", "", "builtin"),
                     row("sftp", "File manager", "", "builtin"),
                     row("rtsp", "Media Player", "player.desktop", "system"),
                     row("vnc", "", "", ""),
                 }));
}

TEST_F(ChosenAppsTest, AppNames) {
  testutil::WriteFile(tools.path("abs.desktop"), "Name=Absolute\n");
  EXPECT_EQ(AppName(tools.path("abs.desktop")), "Absolute");
  // Endings are removed whatever their case. In "/opt/dir.d/tool" below, the dot belongs to a
  // directory, so the name stays "tool".
  EXPECT_EQ(AppName("/usr/bin/Viewer.EXE"), "Viewer");
  EXPECT_EQ(AppName("/opt/x.app"), "x");
  EXPECT_EQ(AppName("/opt/dir.d/tool"), "tool");
  // No such entry exists in the directories searched, so the name comes from the file name.
  EXPECT_EQ(AppName("missing-entry.desktop"), "missing-entry");
}

TEST_F(ChosenAppsTest, ResetCreatesEmptyStoreAndForgets) {
  // Resetting with no store present succeeds and writes an empty object.
  ASSERT_TRUE(ResetChosenApp("vnc"));
  EXPECT_EQ(testutil::ReadFile(Store()), "{}");
  const std::string viewer = tools.Add(tools.path("viewer"));
  ASSERT_TRUE(ChooseApp("http", Picks(viewer)));
  ASSERT_TRUE(ChooseApp("vnc", Picks(viewer)));
  // Removes the entry stored as "http" and leaves the one for vnc alone.
  ASSERT_TRUE(ResetChosenApp("HTTPS"));
  EXPECT_EQ(LoadLaunchApps(), (std::map<std::string, std::string>{{"vnc", viewer}}));
  // A damaged file reads as an empty store and raises no error.
  testutil::WriteFile(Store(), "{not json");
  EXPECT_TRUE(LoadLaunchApps().empty());
}

}  // namespace
}  // namespace palvenor::uilaunch
