/*
 * Carries out table, chain, rule and set operations by running the nft tool, with RunNft as the
 * one place where its command line is built. In legacy mode the table, chain and rule methods hand
 * over to their iptables counterparts instead; the set methods and InstallNFTRulesAtomic have no
 * such branch. Existence is asked of nft afresh each time by parsing its listings, and nothing is
 * remembered between calls. Just the "ip" family is handled.
 */
#include "intern/firewall/nft.h"

#include <charconv>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "intern/common/clock.h"
#include "intern/firewall/iptables_legacy.h"
#include "intern/firewall/nft_values.h"
#include "intern/logging/logging.h"

namespace palvenor::firewall {
namespace {


// The words of one listing line, split at blanks and tabs.
std::vector<std::string_view> Words(std::string_view line) {
  // The words are views into line and stay valid only as long as its text does.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Blanks at the end of a line leave nothing between start and i; the check keeps an empty word
    // out.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

void Nft::Sleep(std::chrono::milliseconds d) const {
  // A sleep given in the options replaces the real wait, so the retry loop in WaitForNftablesReady
  // can run without delay.
  if (options_.sleep) {
    options_.sleep(d);
  } else {
    SleepFor(d);
  }
}

// The process-wide runner is looked up at each call, so a later SetRunner takes effect on an
// existing Nft.
system::Runner& Nft::runner() const { return options_.runner ? *options_.runner : system::GetRunner(); }

NftRun Nft::Run(std::vector<std::string> args, std::optional<std::string> input) const {
  return RunNft(runner(), std::move(args), std::move(input));
}

TableListing Nft::ListTables() const {
  auto run = Run({"list", "tables"});
  // A failed run gives an empty listing, which callers cannot tell from a ruleset without tables.
  if (!run.ok()) return {};
  return ParseTableListing(run.result.out);
}

// Every argument stays a separate argv element, so a rule or a braced block with blanks and
// semicolons is passed on as it is.
NftRun RunNft(system::Runner& runner, std::vector<std::string> args, std::optional<std::string> input) {
  system::Command cmd;
  cmd.argv.reserve(args.size() + 1);
  cmd.argv.emplace_back("nft");
  for (auto& a : args) cmd.argv.push_back(std::move(a));
  cmd.input = std::move(input);
  NftRun run;
  auto res = runner.Run(cmd);
  if (!res) {
    // The runner could not deliver a result at all; -1 sets this apart from a status that nft
    // itself returned.
    run.result.exit_code = -1;
    run.error = std::unexpected(res.error());
    return run;
  }
  run.result = std::move(*res);
  // Read after the move above, since a nonzero exit turns into an error only through the stored
  // result.
  run.error = run.result.status();
  return run;
}

// The pointer leads into tables and is invalid once that vector changes; null means not found.
const TableListing::Table* TableListing::Find(std::string_view name) const {
  for (const auto& t : tables) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

bool TableListing::HasChain(std::string_view table, std::string_view chain) const {
  const Table* t = Find(table);
  if (t == nullptr) return false;
  for (const auto& c : t->chains) {
    if (c == chain) return true;
  }
  return false;
}

// Reads the output of both `list tables` and `list table`: "table ip nat {" adds a table named
// nat, and a following "chain prerouting {" adds prerouting to it. Other lines are ignored.
TableListing ParseTableListing(std::string_view listing) {
  TableListing out;
  bool in_ip_table = false;
  size_t pos = 0;
  // With <=, a text that ends in a newline, or an empty one, gets one more pass over an empty
  // line, which is skipped; pos then lies beyond the end and the loop stops.
  while (pos <= listing.size()) {
    size_t nl = listing.find('\n', pos);
    if (nl == std::string_view::npos) nl = listing.size();
    auto words = Words(listing.substr(pos, nl - pos));
    pos = nl + 1;
    if (words.empty()) continue;
    if (words[0] == "table" && words.size() >= 3) {
      // Set anew at each table line, so the chains of an ip6 or inet table are not credited to the
      // ip table before it. While it is true, tables has an entry, which back() below relies on.
      in_ip_table = words[1] == "ip";
      if (in_ip_table) out.tables.push_back({std::string(words[2]), {}});
    } else if (words[0] == "chain" && words.size() >= 2 && in_ip_table) {
      out.tables.back().chains.emplace_back(words[1]);
    }
  }
  return out;
}

bool Nft::TableExists(std::string_view table) const {
  if (Legacy()) return TableExistsIPTables(table);
  return ListTables().HasTable(table);
}

bool Nft::ChainExists(std::string_view table, std::string_view chain) const {
  if (Legacy()) return ChainExistsIPTables(table, chain);
  if (!TableExists(table)) return false;
  // `list tables` names no chains, so the table itself has to be listed.
  auto run = Run({"list", "table", "ip", std::string(table)});
  if (!run.ok()) return false;
  return ParseTableListing(run.result.out).HasChain(table, chain);
}

Status Nft::AddRule(std::string_view table, std::string_view chain, std::string_view rule) const {
  // The mesh network is asked for at the time of the call, and is empty when no source for it was
  // set.
  if (Legacy()) return AddRuleIPTables(table, chain, rule, options_.mesh_network ? options_.mesh_network() : std::string());
  // Here a missing chain is an error, while FlushChain and DeleteTable treat a missing target as
  // work already done.
  if (!ChainExists(table, chain)) return Failf("chain {}.{} does not exist", table, chain);
  auto run = Run({"add", "rule", "ip", std::string(table), std::string(chain), std::string(rule)});
  if (!run.ok()) {
    logging::Debugf(kArea, "Failed to add rule: {}\n{}", run.ErrorText(), run.result.combined());
    return Fail(run.error.error());
  }
  return {};
}

Status Nft::FlushChain(std::string_view table, std::string_view chain) const {
  if (Legacy()) return FlushChainIPTables(table, chain);
  if (!ChainExists(table, chain)) return {};
  auto run = Run({"flush", "chain", "ip", std::string(table), std::string(chain)});
  if (!run.ok()) return Failf("failed to flush chain {}.{}: {}", table, chain, run.ErrorText());
  return {};
}

Status Nft::DeleteTable(std::string_view table) const {
  if (Legacy()) return DeleteTableIPTables(table);
  if (!TableExists(table)) return {};
  auto run = Run({"delete", "table", "ip", std::string(table)});
  if (!run.ok()) return Failf("failed to delete table {}: {}", table, run.ErrorText());
  return {};
}

void Nft::CreateTable(std::string_view table) const {
  if (Legacy()) {
    logging::Debugf(kArea, "CreateTable called for iptables (no-op): {}", table);
    return;
  }
  // `create` fails on an existing table, unlike `add`, so presence is checked first. Failures are
  // merely logged, because the method returns nothing.
  if (Run({"list", "table", "ip", std::string(table)}).ok()) return;
  auto run = Run({"create", "table", "ip", std::string(table)});
  if (!run.ok()) logging::Debugf(kArea, "Failed to create table: {}\n{}", run.ErrorText(), run.result.combined());
}

void Nft::CreateChain(std::string_view table, std::string_view chain, std::string_view definition) const {
  if (Legacy()) return CreateChainIPTables(table, chain, definition);
  if (ChainExists(table, chain)) return;
  // The doubled braces are literal ones: a definition "type filter hook forward priority 0;" is
  // sent as "{ type filter hook forward priority 0; }".
  auto run = Run({"add", "chain", "ip", std::string(table), std::string(chain), fmt::format("{{ {} }}", definition)});
  if (!run.ok()) logging::Debugf(kArea, "Failed to create chain: {}\n{}", run.ErrorText(), run.result.combined());
}

Status Nft::CreateSet(std::string_view table, std::string_view set, std::string_view type) const {
  auto run = Run({"add", "set", "ip", std::string(table), std::string(set), fmt::format("{{ type {}; }}", type)});
  if (run.ok()) return {};
  const std::string out = run.result.combined();
  // A complaint that the set exists counts as success, so the call can be repeated.
  if (out.find("exists") != std::string::npos) return {};
  return Failf("failed to create set {} in table {}: {}: {}", set, table, run.ErrorText(), out);
}

bool Nft::SetExists(std::string_view table, std::string_view set) const {
  return Run({"list", "set", "ip", std::string(table), std::string(set)}).ok();
}

// All statements go to nft as one input on stdin, which it applies as a single transaction: if one
// is wrong, none takes effect. An empty list starts no process.
Status Nft::InstallNFTRulesAtomic(const std::vector<std::string>& statements) const {
  if (statements.empty()) return {};
  std::string input = fmt::format("{}\n", fmt::join(statements, "\n"));
  auto run = Run({"-f", "-"}, std::move(input));
  if (!run.ok()) {
    logging::Errorf(kArea, "Atomic nft failed: {}, output: {}", run.ErrorText(), run.result.combined());
    return Fail(run.error.error());
  }
  return {};
}

// Builds the statements that replace a set's contents; it runs nothing itself. For the port
// members "443" and "x" the result is a flush followed by an add of { 443 }. Both belong in one
// InstallNFTRulesAtomic call, so that the set is not seen empty in between.
std::vector<std::string> ReplaceSetStatements(std::string_view table, std::string_view set,
                                              const std::vector<std::string>& members) {
  std::vector<std::string> checked;
  checked.reserve(members.size());
  for (const auto& m : members) {
    if (auto prefix = NftIPv4Prefix(m)) {
      // A single address is written bare: sets without intervals take no prefix.
      if (prefix->ends_with("/32")) prefix->resize(prefix->size() - 3);
      checked.push_back(std::move(*prefix));
      continue;
    }
    int port = 0;
    auto [end, ec] = std::from_chars(m.data(), m.data() + m.size(), port);
    // The number has to take up the whole text, so "80x" is rejected. It is written back from the
    // parsed value, which turns "080" into 80.
    if (!m.empty() && ec == std::errc() && end == m.data() + m.size() && NftPort(port)) {
      checked.push_back(std::to_string(port));
      continue;
    }
    logging::Warnf(kArea, "skipping member {:?} of set {}", m, set);
  }
  std::vector<std::string> out{fmt::format("flush set ip {} {}", table, set)};
  // With no valid member the add is left out, and the flush alone empties the set.
  if (!checked.empty()) out.push_back(fmt::format("add element ip {} {} {{ {} }}", table, set, fmt::join(checked, ",")));
  return out;
}

// Shows that the tool can be run, not that the kernel answers; WaitForNftablesReady lists the
// tables for that.
bool Nft::IsNftablesInstalled() const { return Run({"--version"}).ok(); }

Status Nft::WaitForNftablesReady() const {
  if (Legacy()) {
    logging::Debug(kArea, "using legacy iptables mode, skipping nftables check");
    return {};
  }
  if (!IsNftablesInstalled()) return Fail("nftables is not installed");
  const Time deadline = Now().Add(std::chrono::seconds(5));
  for (;;) {
    auto run = Run({"list", "tables"});
    if (run.ok()) {
      logging::Debug(kArea, "nftables is ready and responsive");
      return {};
    }
    // Checked after the attempt, so nft is tried at least once. While nft keeps failing, only the
    // clock ends the loop, so a replaced sleep needs a clock that moves on.
    if (!(Now() < deadline)) {
      return Failf("nftables not responsive after 5 seconds: {} - {}", run.ErrorText(), run.result.combined());
    }
    logging::Debugf(kArea, "nftables not ready yet: {} - {}", run.ErrorText(), run.result.combined());
    Sleep(std::chrono::milliseconds(200));
  }
}


}  // namespace palvenor::firewall
