/*
 * Turns a level and a message into one stamped line and sends it to a sink, or to a standard
 * stream plus an optional rotated file. The gates read the threshold and the area list as atomics,
 * without a lock, while the outputs are guarded by out_mu. Debug and Trace test level and area,
 * then go through Write, which tests the level again and formats before it locks. EnableLogging
 * prepares the file first and swaps the outputs under the lock, so a line goes wholly to the old
 * outputs or wholly to the new ones.
 */
#include "intern/logging/logging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "intern/common/clock.h"
#include "intern/common/fdio.h"
#include "intern/logging/rotating_writer.h"

namespace palvenor::logging {
namespace {

using AreaList = std::vector<std::string>;

struct State {
  std::atomic<int> threshold{static_cast<int>(Level::Info)};
  // nullptr: never set (no debug or trace line passes).
  std::atomic<std::shared_ptr<const AreaList>> areas;
  std::mutex out_mu;  // one line at a time
  bool to_stdout = false;  // false: standard error, before EnableLogging
  std::shared_ptr<RotatingWriter> file;
  // Warnings and errors written before the first EnableLogging (a corrupt
  // configuration found while the settings are read): the log file gets
  // them too once it is opened.
  std::vector<std::string> early;
  // Stays true even after ResetOutput, so lines are held back only before the first set-up.
  bool enabled_once = false;
  // Runs with out_mu held, which is not recursive: a sink that logs or calls SetSink would
  // deadlock.
  std::function<void(std::string_view)> sink;
};

constexpr size_t kMaxEarlyLines = 32;

State& S() {
  // Never destroyed: lines may be written while the process exits.
  static State* s = new State();
  return *s;
}

// The table is indexed by the numeric value of Level, so both must keep the same order. 0 means
// "no letter", which Format shows as "[]".
char LevelLetter(int level) {
  static constexpr char kLetters[] = {'P', 'F', 'E', 'W', 'I', 'D', 'T'};
  if (level < 0 || level > 6) return 0;
  return kLetters[level];
}

}  // namespace

// The stamp takes 24 characters for a four-digit year, so the level bracket starts at offset 25. A
// line end is added without looking at the message; one that already ends in '\n' leaves a blank
// line.
std::string TsMsgFormatter::Format(const Entry& entry) {
  auto c = entry.time.UTC().Fields();
  std::string line = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z [", c.year, c.month, c.day, c.hour,
                                 c.minute, c.second, c.nsec / 1'000'000);
  if (char letter = LevelLetter(entry.level); letter != 0) line += letter;
  line += "] ";
  line += entry.message;
  line += '\n';
  return line;
}

const std::vector<std::string>& CanonicalAreas() {
  // Never freed, so the returned reference stays good while the process exits.
  static const auto* areas = new std::vector<std::string>{
      "acl",     "proxy",   "cli",   "conn",   "daemon", "kestrova", "firewall", "install", "internet", "startup",
      "logging", "netwk",   "routes", "signal", "sync",   "timing",   "ui",       "upgrade", "wireguard"};
  return *areas;
}

Level ParseLevel(std::string_view name) {
  std::string lower;
  // The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
  // char may hold.
  for (char ch : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower == "panic") return Level::Panic;
  if (lower == "fatal") return Level::Fatal;
  if (lower == "error") return Level::Error;
  if (lower == "warn" || lower == "warning") return Level::Warning;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return Level::Info;
}

Level Threshold() { return static_cast<Level>(S().threshold.load()); }
void SetThreshold(Level level) { S().threshold.store(static_cast<int>(level)); }
// Lower numbers are graver: with the threshold at Info (4), Warning (3) passes and Debug (5) does
// not.
bool LevelEnabled(Level level) { return static_cast<int>(level) <= S().threshold.load(std::memory_order_relaxed); }

std::vector<std::string> EnabledAreas() {
  auto list = S().areas.load();
  return list ? *list : AreaList{};
}

bool AreaEnabled(std::string_view area) {
  // The loaded pointer keeps this list alive even if UpdateSettings stores another one during the
  // search. Names must match exactly, case included.
  auto list = S().areas.load();
  if (!list) return false;
  return std::find(list->begin(), list->end(), area) != list->end();
}

void Write(Level level, std::string message) {
  State& s = S();
  if (static_cast<int>(level) > s.threshold.load(std::memory_order_relaxed)) return;
  // The time is taken before the lock, so lines from two threads can come out slightly out of time
  // order.
  std::string line = TsMsgFormatter::Format(Entry{Now(), static_cast<int>(level), std::move(message)});
  std::lock_guard lock(s.out_mu);
  if (s.sink) {
    s.sink(line);
    return;
  }
  (void)WriteAll(s.to_stdout ? STDOUT_FILENO : STDERR_FILENO, line);
  if (s.file) {
    (void)s.file->Write(line);
  } else if (!s.enabled_once && level <= Level::Warning && s.early.size() < kMaxEarlyLines) {
    // Graver levels than Warning are kept too, as their numbers are lower. From the 33rd line on,
    // nothing more is held back.
    s.early.push_back(std::move(line));
  }
}

void Debug(std::string_view area, std::string_view text) {
  if (!LevelEnabled(Level::Debug) || !AreaEnabled(area)) return;
  Write(Level::Debug, fmt::format("{} - {}", area, text));
}

void Trace(std::string_view area, std::string_view text) {
  if (!LevelEnabled(Level::Trace) || !AreaEnabled(area)) return;
  Write(Level::Trace, fmt::format("{} - {}", area, text));
}

// The exit does not depend on the line being written: with the threshold at Panic, Write drops it
// and the process still ends.
void FatalLine(std::string message) {
  Write(Level::Fatal, std::move(message));
  std::exit(1);
}

void EnableLogging(const std::string& path, Level level) {
  State& s = S();
  // Areas set earlier by UpdateSettings are kept; the full list is only the default.
  if (!s.areas.load()) s.areas.store(std::make_shared<const AreaList>(CanonicalAreas()));

  std::shared_ptr<RotatingWriter> writer;
  if (!path.empty()) {
    namespace fs = std::filesystem;
    // Empty for a bare file name, in which case there is no directory to create.
    std::string dir = fs::path(path).parent_path().string();
    std::error_code ec;
    if (!dir.empty() && !fs::exists(dir, ec)) {
      // Lines of this step go to the output the logger had before.
      if (LevelEnabled(Level::Debug)) Write(Level::Debug, fmt::format("Creating {}", dir));
      // Creates missing parents as well, but the chmod below touches only the last directory.
      fs::create_directories(dir, ec);
      if (!ec) ::chmod(dir.c_str(), 0755);
      if (ec) Write(Level::Info, fmt::format("Failed to create log dir {}: {}", dir, ErrnoText(ec.value())));
    }
    writer = std::make_shared<RotatingWriter>(path);
    (void)writer->Write("");
    // On the open file: a name in a shared directory may have become a
    // link to something else.
    if (auto st = writer->Chmod(0644); !st) {
      Write(Level::Info, fmt::format("Note: Initial chmod failed, will retry: {}", st.error().text()));
    }
  }
  {
    // Write takes this same mutex, so nothing may be logged inside this block. Holding it also
    // puts the early lines into the file ahead of any new line.
    std::lock_guard lock(s.out_mu);
    s.to_stdout = true;
    s.file = writer;
    if (writer) {
      for (const std::string& line : s.early) (void)writer->Write(line);
    }
    s.early.clear();
    s.enabled_once = true;
  }
  // Set last, so the lines logged during set-up were judged by the old threshold.
  SetThreshold(level);
  if (writer) (void)writer->Chmod(0644);
}

void UpdateSettings(std::string_view level_name, const std::vector<std::string>& areas) {
  // Names are matched exactly here, unlike in ParseLevel: "WARN" gives Info.
  Level level = Level::Info;
  if (level_name == "trace") level = Level::Trace;
  else if (level_name == "debug") level = Level::Debug;
  else if (level_name == "info") level = Level::Info;
  else if (level_name == "warn" || level_name == "warning") level = Level::Warning;
  else if (level_name == "error") level = Level::Error;
  SetThreshold(level);

  const AreaList& canonical = CanonicalAreas();
  std::shared_ptr<const AreaList> list;
  if (areas.empty()) {
    list = std::make_shared<const AreaList>(canonical);
  } else if (areas.size() == 1 && areas[0] == "none") {
    // An empty list, not nullptr: EnableLogging then sees the areas as set and leaves them off.
    list = std::make_shared<const AreaList>();
  } else if (areas.size() == canonical.size() &&
             std::all_of(canonical.begin(), canonical.end(), [&](const std::string& name) {
               // Equal size plus every canonical name present means the same set in another order,
               // as the canonical names are distinct. It is stored in canonical order.
               return std::find(areas.begin(), areas.end(), name) != areas.end();
             })) {
    list = std::make_shared<const AreaList>(canonical);
  } else {
    // Stored as given, with duplicates and unknown names; "none" beside other names is just one
    // more name.
    list = std::make_shared<const AreaList>(areas);
  }
  S().areas.store(std::move(list));
}

Status ClearLogFile() {
  std::shared_ptr<RotatingWriter> writer;
  {
    std::lock_guard lock(S().out_mu);
    // The copy keeps the writer alive if ResetOutput drops it while the rotation runs.
    writer = S().file;
  }
  if (!writer) return Fail("log rotator not initialized");
  return writer->Rotate();
}

// Threshold, areas and sink stay as they are. The file is closed once the last holder of the
// writer lets go.
void ResetOutput() {
  std::lock_guard lock(S().out_mu);
  S().to_stdout = true;
  S().file.reset();
}

void SetSink(std::function<void(std::string_view)> fn) {
  std::lock_guard lock(S().out_mu);
  S().sink = std::move(fn);
}

}  // namespace palvenor::logging
