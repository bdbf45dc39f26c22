// Test helpers: a private PATH of stand-in desktop tools (gio, xdg-mime,
// xdg-open, terminals, file managers, ssh viewers) that record the
// argument vector they were started with, and a private HOME and
// XDG_CONFIG_HOME. The environment is restored when the value goes away.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "intern/testutil/testutil.h"

namespace palvenor::uilaunch::testing {

class StandInTools {
 public:
  StandInTools() {
    for (const char* name : {"PATH", "HOME", "XDG_CONFIG_HOME", "TERMINAL", "USER", "USERNAME"}) {
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    std::filesystem::create_directories(bin());
    std::filesystem::create_directories(calls_dir());
    std::filesystem::create_directories(home());
    ::setenv("PATH", bin().c_str(), 1);
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home() + "/.config").c_str(), 1);
    ::unsetenv("TERMINAL");
  }
  ~StandInTools() {
    for (const auto& [name, v] : saved_) {
      if (v) {
        ::setenv(name.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  std::string bin() const { return dir_.path() + "/bin"; }
  std::string home() const { return dir_.path() + "/home"; }
  std::string calls_dir() const { return dir_.path() + "/calls"; }
  std::string path(std::string_view name) const { return dir_.file(name); }

  // A program on the private PATH (or at an absolute path) that records its
  // arguments, prints out and exits with code.
  std::string Add(const std::string& name, const std::string& out = "", int code = 0) {
    std::string body;
    if (!out.empty()) body += "printf '%s' '" + out + "'\n";
    body += "exit " + std::to_string(code) + "\n";
    return AddScript(name, body);
  }
  // The same with a shell body of the test's own after the recording.
  std::string AddScript(const std::string& name, const std::string& body) {
    std::string file = name.find('/') != std::string::npos ? name : bin() + "/" + name;
    std::string script = "#!/bin/sh\n";
    script += "{ printf '%s\\n' '" + Base(name) + "'; for a in \"$@\"; do printf '%s\\n' \"$a\"; done;"
              " printf '%s\\n' '--end--'; } > \"" + calls_dir() + "/$$\"\n";
    script += body;
    testutil::WriteFile(file, script);
    ::chmod(file.c_str(), 0755);
    return file;
  }
  // gio answering "mime x-scheme-handler/<scheme>" with handlers[scheme],
  // and a first line without ":" for the other schemes.
  void AddGio(const std::map<std::string, std::string>& handlers) {
    std::string body = "case \"$2\" in\n";
    for (const auto& [scheme, handler] : handlers)
      body += "  x-scheme-handler/" + scheme + ") printf 'Default application for x-scheme-handler/" + scheme +
              ": %s\\nRegistered applications:\\n' '" + handler + "';;\n";
    body += "  *) printf 'No default applications for %s\\n' \"$2\";;\nesac\nexit 0\n";
    AddScript("gio", body);
  }

  // Every finished record: the program's name and then its arguments.
  std::vector<std::vector<std::string>> Calls() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& e : std::filesystem::directory_iterator(calls_dir())) {
      if (e.path().extension() == ".part") continue;
      std::string text = testutil::ReadFile(e.path().string());
      std::vector<std::string> lines;
      size_t pos = 0;
      while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) break;
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
      }
      if (lines.empty() || lines.back() != "--end--") continue;
      lines.pop_back();
      out.push_back(lines);
    }
    return out;
  }
  // The records of one program.
  std::vector<std::vector<std::string>> CallsOf(const std::string& name) const {
    std::vector<std::vector<std::string>> out;
    for (auto& c : Calls())
      if (!c.empty() && c[0] == name) out.push_back(c);
    return out;
  }
  // Waits until n records of programs that are not queries exist.
  bool WaitSpawns(size_t n, std::chrono::milliseconds t = std::chrono::seconds(5)) const {
    return testutil::WaitUntil([&] { return Spawns().size() >= n; }, t);
  }
  // Records of everything but gio and xdg-mime (the queries).
  std::vector<std::vector<std::string>> Spawns() const {
    std::vector<std::vector<std::string>> out;
    for (auto& c : Calls())
      if (!c.empty() && c[0] != "gio" && c[0] != "xdg-mime") out.push_back(c);
    return out;
  }
  void ClearCalls() {
    for (const auto& e : std::filesystem::directory_iterator(calls_dir())) std::filesystem::remove(e.path());
  }

 private:
  static std::string Base(const std::string& name) { return name.substr(name.rfind('/') + 1); }

  testutil::TempDir dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace palvenor::uilaunch::testing
