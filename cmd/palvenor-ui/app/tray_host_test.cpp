/*
 * Checks desktop recognition and the exact commands EnsureTrayHost issues, with no real desktop
 * involved. A RecordingRunner answers the get with prepared text and status and keeps each call as
 * one line of text, while the lambdas in TrayHostEnv decide which tools and directories exist.
 */
#include "cmd/palvenor-ui/app/tray_host.h"

#include <gtest/gtest.h>

namespace palvenor::ui {
namespace {

TEST(TrayHostTest, GnomeLikeDesktops) {
  struct Case {
    std::string desktop;
    bool gnome;
  };
  // The match is by substring and case-sensitive: "pop:GNOME-Flashback" counts, "gnome" does not.
  const Case cases[] = {{"GNOME", true},          {"ubuntu:GNOME", true}, {"Unity", true}, {"Pantheon", true},
                        {"KDE", false},           {"gnome", false},       {"", false},     {"X-Cinnamon", false},
                        {"pop:GNOME-Flashback", true}};
  for (const auto& c : cases) EXPECT_EQ(IsGnomeLike(c.desktop), c.gnome) << c.desktop;
}

TEST(TrayHostTest, EnablesTheExtensionOnlyWhenNeeded) {
  const std::string id(kAppIndicatorExtension);
  struct Case {
    std::string name;
    bool gsettings = true;
    bool installed = true;
    std::string listed;  // what "gsettings get" prints
    int get_status = 0;
    std::vector<std::string> calls;  // after the get
  };
  // A failed get or a list that already has the identifier must lead to no further command;
  // otherwise the set comes before the enable, with the identifier last.
  const std::vector<Case> cases = {
      {"no gsettings", false, true, "", 0, {}},
      {"not installed", true, false, "", 0, {}},
      {"get fails", true, true, "", 1, {}},
      {"already enabled", true, true, "['a@b', '" + id + "']\n", 0, {}},
      {"empty typed list", true, true, "@as []\n", 0,
       {"gsettings set org.gnome.shell enabled-extensions ['" + id + "']", "gnome-extensions enable " + id}},
      {"others kept in order", true, true, "['x@y', 'a@b']\n", 0,
       {"gsettings set org.gnome.shell enabled-extensions ['x@y', 'a@b', '" + id + "']",
        "gnome-extensions enable " + id}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    system::RecordingRunner runner;
    runner.OnOutput({"gsettings", "get"}, c.listed, c.get_status);
    // Programs other than gsettings are reported as present, so gnome-extensions is expected
    // whenever the list was written.
    TrayHostEnv env{.on_path = [&](const std::string& p) { return p == "gsettings" ? c.gsettings : true; },
                    .dir_exists = [&](const std::string& d) { return c.installed && d.find(id) != std::string::npos; },
                    .home = "/home/u"};
    EnsureTrayHost(runner, env);
    auto calls = runner.call_texts();
    // Without the tool or the extension not even the get may run.
    if (!c.gsettings || !c.installed) {
      EXPECT_TRUE(calls.empty());
      continue;
    }
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], "gsettings get org.gnome.shell enabled-extensions");
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 1, calls.end()), c.calls);
  }
}

}  // namespace
}  // namespace palvenor::ui
