/*
 * Turns a process's memory files under /proc into one printable string. The smaps text is parsed
 * into a vector of mappings, and thread stack pointers are then matched to it by index, so the
 * vector must keep its order from that lookup until the rows are summed. Mappings with the same
 * label merge into one row, rows are sorted by resident size, and those past the limit are added
 * up in a closing row. An unopenable file reads as an empty string, which is how failure reaches
 * the report.
 */
#include "bench/smaps_report.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace palvenor::bench {
namespace {

struct Mapping {
  unsigned long long start = 0;
  unsigned long long end = 0;
  std::string perms;
  std::string name;  // the path, "[heap]", "[stack]", ... or "" when anonymous
  long size_kb = 0;
  long rss_kb = 0;
  long pss_kb = 0;
  long anon_kb = 0;
  long dirty_kb = 0;  // Private_Dirty
};

// Gives an empty string when the file cannot be opened, so callers test for emptiness. The buffer
// is streamed to its end without asking for a length, because files in /proc report a size of 0.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "Rss:   123 kB" -> 123 when the line starts with key.
bool Field(std::string_view line, std::string_view key, long& out) {
  // The colon must follow the key at once, which keeps "Pss" from matching "Pss_Anon: 12 kB",
  // where index 3 holds an underscore. The size test comes first so that this index is in range.
  // On a mismatch out keeps its value.
  if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') return false;
  out = std::atol(std::string(line.substr(key.size() + 1)).c_str());
  return true;
}

std::vector<Mapping> ReadSmaps(pid_t pid) {
  std::vector<Mapping> maps;
  std::istringstream in(ReadAll(fmt::format("/proc/{}/smaps", pid)));
  for (std::string line; std::getline(in, line);) {
    // A mapping's header: "start-end perms offset dev inode [name]"; the
    // field lines that follow start with a capital letter and a colon.
    const auto dash = line.find('-');
    const auto space = line.find(' ');
    // The first character that is not a lowercase hex digit must be the dash: "7f00-8000 r-xp"
    // passes, while "Rss: 4 kB" has no dash and is left for the field code.
    if (dash != std::string::npos && space != std::string::npos && dash < space &&
        line.find_first_not_of("0123456789abcdef") == dash) {
      Mapping m;
      m.start = std::stoull(line.substr(0, dash), nullptr, 16);
      m.end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
      std::istringstream head(line.substr(space + 1));
      std::string offset, dev, inode;
      head >> m.perms >> offset >> dev >> inode;
      // Takes the rest of the line after the padding, so a path with spaces stays whole. With
      // nothing left the name stays empty, which marks the mapping as anonymous.
      std::getline(head >> std::ws, m.name);
      maps.push_back(std::move(m));
      continue;
    }
    if (maps.empty()) continue;
    // Fetched again for each line, since a push_back may move the elements. Field lines belong to
    // the latest header.
    Mapping& m = maps.back();
    // The chain stops at the first key that matches; lines with other keys change nothing.
    Field(line, "Size", m.size_kb) || Field(line, "Rss", m.rss_kb) || Field(line, "Pss", m.pss_kb) ||
        Field(line, "Anonymous", m.anon_kb) || Field(line, "Private_Dirty", m.dirty_kb);
  }
  return maps;
}

// Each thread's stack pointer (from /proc/<pid>/task/<tid>/syscall, whose
// second-to-last field it is while the thread waits in a system call) with
// the thread's name.
std::vector<std::pair<unsigned long long, std::string>> ThreadStackPointers(pid_t pid) {
  std::vector<std::pair<unsigned long long, std::string>> out;
  std::error_code ec;
  // With ec given, a task directory that cannot be opened yields an end iterator, and the result
  // is empty instead of an exception.
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::istringstream sc(ReadAll(task.path() / "syscall"));
    std::vector<std::string> words;
    for (std::string w; sc >> w;) words.push_back(w);
    if (words.size() < 3) continue;  // "running": no stack pointer to read
    std::string comm = ReadAll(task.path() / "comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    // Counted from the end because the line's length varies: a system call line has nine words
    // with the stack pointer at index 7, and "-1 sp pc" has three with it at index 1. Base 16
    // accepts the 0x prefix.
    out.emplace_back(std::stoull(words[words.size() - 2], nullptr, 16), comm);
  }
  return out;
}

}  // namespace

std::string SmapsReport(pid_t pid, size_t top) {
  std::string out;
  const std::string rollup = ReadAll(fmt::format("/proc/{}/smaps_rollup", pid));
  std::vector<Mapping> maps = ReadSmaps(pid);
  if (rollup.empty() || maps.empty()) return fmt::format("smaps of {}: cannot be read\n", pid);

  out += fmt::format("smaps_rollup of {}:\n", pid);
  std::istringstream in(rollup);
  for (std::string line; std::getline(in, line);) {
    // Output follows the order of the lines in the file, not of this list.
    for (std::string_view key : {"Rss", "Pss", "Pss_Anon", "Pss_File", "Shared_Clean", "Private_Clean",
                                 "Private_Dirty", "Anonymous", "Swap"}) {
      long kb = 0;
      if (Field(line, key, kb)) out += fmt::format("  {:<14} {:>8} kB\n", key, kb);
    }
  }

  // Thread stacks: the anonymous mapping a thread's stack pointer lies in.
  std::map<size_t, std::string> stack_of;  // index into maps -> thread names
  for (const auto& [sp, comm] : ThreadStackPointers(pid)) {
    for (size_t i = 0; i < maps.size(); ++i) {
      // end is exclusive: a pointer equal to it belongs to the next mapping, if one starts there.
      // Mappings do not overlap, so the first hit is the only one.
      if (sp >= maps[i].start && sp < maps[i].end) {
        std::string& names = stack_of[i];
        names += names.empty() ? comm : "," + comm;
        break;
      }
    }
  }

  struct Row {
    std::string what;
    int mappings = 0;
    long size_kb = 0, rss_kb = 0, pss_kb = 0, anon_kb = 0, dirty_kb = 0;
  };
  std::map<std::string, Row> rows;
  std::vector<std::string> stacks;
  for (size_t i = 0; i < maps.size(); ++i) {
    const Mapping& m = maps[i];
    // Files by segment (text, read-only data, relocated data, ...).
    std::string what = m.name.empty() ? "[anonymous]" : m.name.starts_with('/') ? m.name + " " + m.perms : m.name;
    // The main stack keeps its own row under the name [stack]. Other mappings that hold a stack
    // pointer share one row and are also listed singly.
    if (auto s = stack_of.find(i); s != stack_of.end() && m.name != "[stack]") {
      what = "[thread stacks]";
      stacks.push_back(fmt::format("  {:>7} kB of {:>6} kB  {}", m.rss_kb, m.size_kb, s->second));
    }
    // A new label starts from a zeroed row. One file mapped as r-xp and as r--p gives two labels,
    // hence two rows.
    Row& r = rows[what];
    r.what = what;
    ++r.mappings;
    r.size_kb += m.size_kb;
    r.rss_kb += m.rss_kb;
    r.pss_kb += m.pss_kb;
    r.anon_kb += m.anon_kb;
    r.dirty_kb += m.dirty_kb;
  }
  std::vector<Row> sorted;
  for (auto& [_, r] : rows) sorted.push_back(r);
  std::ranges::sort(sorted, [](const Row& a, const Row& b) { return a.rss_kb > b.rss_kb; });

  out += fmt::format("resident memory by mapping (kB), {} of {} rows:\n", std::min(top, sorted.size()), sorted.size());
  out += fmt::format("  {:>8} {:>8} {:>8} {:>8} {:>8} {:>4}  {}\n", "Rss", "Pss", "Anon", "Dirty", "Size", "maps",
                     "mapping");
  for (size_t i = 0; i < sorted.size() && i < top; ++i) {
    const Row& r = sorted[i];
    out += fmt::format("  {:>8} {:>8} {:>8} {:>8} {:>8} {:>4}  {}\n", r.rss_kb, r.pss_kb, r.anon_kb, r.dirty_kb,
                       r.size_kb, r.mappings, r.what);
  }
  // With 40 rows and top 25, the loop above prints 25 and this row sums the other 15, so the table
  // still adds up to the whole.
  if (sorted.size() > top) {
    Row rest{.what = fmt::format("the other {} rows", sorted.size() - top)};
    for (size_t i = top; i < sorted.size(); ++i) {
      rest.mappings += sorted[i].mappings;
      rest.size_kb += sorted[i].size_kb;
      rest.rss_kb += sorted[i].rss_kb;
      rest.pss_kb += sorted[i].pss_kb;
      rest.anon_kb += sorted[i].anon_kb;
      rest.dirty_kb += sorted[i].dirty_kb;
    }
    out += fmt::format("  {:>8} {:>8} {:>8} {:>8} {:>8} {:>4}  {}\n", rest.rss_kb, rest.pss_kb, rest.anon_kb,
                       rest.dirty_kb, rest.size_kb, rest.mappings, rest.what);
  }
  out += fmt::format("thread stacks (resident of mapped), {} of the threads waiting in a system call:\n",
                     stacks.size());
  for (const std::string& s : stacks) out += s + "\n";
  return out;
}

}  // namespace palvenor::bench
