// Tail and follow of text files for the log commands, and a parallel TCP
// port scan. Errors are printed (these serve console commands): "Error: ..."
// on a line of its own.
#pragma once

#include <chrono>
#include <iosfwd>
#include <stop_token>
#include <string>
#include <vector>

namespace palvenor::console {

// The last n lines of path, oldest first, each with its "\n" (a last line
// without one comes without). Reads backwards in 4096-byte blocks, so a big
// file costs only the part shown. Errors print and give an empty list.
std::vector<std::string> TailFile(const std::string& path, int n);
std::vector<std::string> TailFile(const std::string& path, int n, std::ostream& out);

// Prints every complete line appended to path after the call, checking
// every poll interval, until stop is requested or reading fails. A partial
// last line is held back until its line end arrives.
void FollowFile(const std::string& path);
void FollowFile(const std::string& path, std::ostream& out, std::stop_token stop,
                std::chrono::milliseconds poll = std::chrono::milliseconds(500));

// TailFile's lines, then FollowFile.
void TailAndFollow(const std::string& path, int n);

// The ports of the list that accept a TCP connection within 100 ms, sorted,
// joined with ","; "" when none does. All ports are tried at once.
std::string ScanPorts(const std::string& host, const std::vector<int>& ports);

}  // namespace palvenor::console
