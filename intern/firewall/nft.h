// The nft primitives: the one layer through which the firewall package
// reads and changes the host's nftables state.
//
// Every primitive runs `nft` through the process runner with an argument
// vector (no shell) and reads what the tool prints; none keeps state of its
// own. All tables and sets live in the address family `ip`. Table, chain and
// set names are the package's own constants; rule texts are built by the
// callers from values that were checked and re-printed first (nft_values.h),
// because nft treats ";" and newlines as statement separators.
//
// Existence tests match whole names: a table "forwards" does not make a
// table "forward" exist.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/error.h"
#include "intern/system/runner.h"

namespace palvenor::firewall {

// The log area of the firewall package.
inline constexpr std::string_view kArea = "firewall";

// A finished run of nft (or of another tool): the start error or the exit
// status as `error` (no error on success), and the captured output.
struct NftRun {
  system::CommandResult result;
  Status error;
  bool ok() const { return error.has_value(); }
  // The run error's text for messages: "exit status 1", or why the tool
  // could not be started.
  std::string ErrorText() const { return error ? std::string() : error.error().text(); }
};
// Runs `nft` with these arguments (and optional standard input) through
// runner.
NftRun RunNft(system::Runner& runner, std::vector<std::string> args, std::optional<std::string> input = std::nullopt);

// The names in a `nft list tables` / `nft list chains` listing: family "ip"
// tables only, each with the chains listed under it.
struct TableListing {
  struct Table {
    std::string name;
    std::vector<std::string> chains;
  };
  std::vector<Table> tables;
  const Table* Find(std::string_view name) const;
  bool HasTable(std::string_view name) const { return Find(name) != nullptr; }
  bool HasChain(std::string_view table, std::string_view chain) const;
};
TableListing ParseTableListing(std::string_view listing);

// The two statements that replace a set's members in one transaction.
// Members are IPv4 addresses or prefixes, or ports; each is checked and
// printed canonically, and one that is neither is left out with a warning
// (area firewall), so no member text can end the statement.
std::vector<std::string> ReplaceSetStatements(std::string_view table, std::string_view set,
                                              const std::vector<std::string>& members);

// What the primitives are built from.
struct NftOptions {
  // Every nft run; none: the process runner (system::GetRunner).
  std::shared_ptr<system::Runner> runner;
  // Whether the legacy iptables firewall is in force (iptables_legacy.h);
  // asked on every call, since the configuration may change. None: never.
  std::function<bool()> legacy_firewall;
  // The mesh range(s) the iptables translation of a port forward
  // masquerades (the configuration's Wireguard.Network).
  std::function<std::string()> mesh_network;
  // The pause between the tries of WaitForNftablesReady; none: a real sleep.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The primitives over one runner. With the legacy firewall in force the
// table and chain primitives hand their work to the iptables counterparts.
class Nft {
 public:
  explicit Nft(NftOptions options) : options_(std::move(options)) {}

  NftRun Run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) const;
  bool Legacy() const { return options_.legacy_firewall && options_.legacy_firewall(); }
  system::Runner& runner() const;

  bool TableExists(std::string_view table) const;
  bool ChainExists(std::string_view table, std::string_view chain) const;
  // "chain <table>.<chain> does not exist" when the chain is missing.
  Status AddRule(std::string_view table, std::string_view chain, std::string_view rule) const;
  // A missing chain counts as flushed; "failed to flush chain %s.%s: %v".
  Status FlushChain(std::string_view table, std::string_view chain) const;
  // A missing table counts as deleted; "failed to delete table %s: %v".
  Status DeleteTable(std::string_view table) const;
  // Failures leave a debug line only.
  void CreateTable(std::string_view table) const;
  // `definition` is the text between the braces; empty makes a regular
  // chain. Failures leave a debug line only.
  void CreateChain(std::string_view table, std::string_view chain, std::string_view definition) const;
  // An existing set counts as created.
  Status CreateSet(std::string_view table, std::string_view set, std::string_view type) const;
  bool SetExists(std::string_view table, std::string_view set) const;
  // Applies the statements, one per line, as one transaction through
  // `nft -f -`: all take effect or none. An empty list runs nothing.
  Status InstallNFTRulesAtomic(const std::vector<std::string>& statements) const;
  bool IsNftablesInstalled() const;
  // Waits up to 5 seconds (on the process clock) for `nft list tables` to
  // succeed, trying every 200 ms.
  Status WaitForNftablesReady() const;

 private:
  TableListing ListTables() const;
  void Sleep(std::chrono::milliseconds d) const;

  NftOptions options_;
};

}  // namespace palvenor::firewall
