#include "intern/firewall/nft.h"

#include <charconv>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "intern/common/clock.h"
#include "intern/config/manager.h"
#include "intern/firewall/iptables_legacy.h"
#include "intern/firewall/nft_values.h"
#include "intern/logging/logging.h"

namespace palvenor::firewall {
namespace {

std::mutex g_sleep_mu;
std::function<void(std::chrono::milliseconds)> g_sleep;

void Sleep(std::chrono::milliseconds d) {
  std::function<void(std::chrono::milliseconds)> sleep;
  {
    std::lock_guard lock(g_sleep_mu);
    sleep = g_sleep;
  }
  if (sleep) {
    sleep(d);
  } else {
    SleepFor(d);
  }
}

// The words of one listing line, split at blanks and tabs.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

TableListing ListTables() {
  auto run = RunNft({"list", "tables"});
  if (!run.ok()) return {};
  return ParseTableListing(run.result.out);
}

}  // namespace

NftRun RunNft(std::vector<std::string> args, std::optional<std::string> input) {
  system::Command cmd;
  cmd.argv.reserve(args.size() + 1);
  cmd.argv.emplace_back("nft");
  for (auto& a : args) cmd.argv.push_back(std::move(a));
  cmd.input = std::move(input);
  NftRun run;
  auto res = system::GetRunner().Run(cmd);
  if (!res) {
    run.result.exit_code = -1;
    run.error = std::unexpected(res.error());
    return run;
  }
  run.result = std::move(*res);
  run.error = run.result.status();
  return run;
}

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

TableListing ParseTableListing(std::string_view listing) {
  TableListing out;
  bool in_ip_table = false;
  size_t pos = 0;
  while (pos <= listing.size()) {
    size_t nl = listing.find('\n', pos);
    if (nl == std::string_view::npos) nl = listing.size();
    auto words = Words(listing.substr(pos, nl - pos));
    pos = nl + 1;
    if (words.empty()) continue;
    if (words[0] == "table" && words.size() >= 3) {
      in_ip_table = words[1] == "ip";
      if (in_ip_table) out.tables.push_back({std::string(words[2]), {}});
    } else if (words[0] == "chain" && words.size() >= 2 && in_ip_table) {
      out.tables.back().chains.emplace_back(words[1]);
    }
  }
  return out;
}

bool TableExists(std::string_view table) {
  if (config::IsLegacyFirewall()) return TableExistsIPTables(table);
  return ListTables().HasTable(table);
}

bool ChainExists(std::string_view table, std::string_view chain) {
  if (config::IsLegacyFirewall()) return ChainExistsIPTables(table, chain);
  if (!TableExists(table)) return false;
  auto run = RunNft({"list", "table", "ip", std::string(table)});
  if (!run.ok()) return false;
  return ParseTableListing(run.result.out).HasChain(table, chain);
}

Status AddRule(std::string_view table, std::string_view chain, std::string_view rule) {
  if (config::IsLegacyFirewall()) return AddRuleIPTables(table, chain, rule, config::GetConfigCopy().Wireguard.Network);
  if (!ChainExists(table, chain)) return Failf("chain {}.{} does not exist", table, chain);
  auto run = RunNft({"add", "rule", "ip", std::string(table), std::string(chain), std::string(rule)});
  if (!run.ok()) {
    logging::Debugf(kArea, "Failed to add rule: {}\n{}", run.ErrorText(), run.result.combined());
    return Fail(run.error.error());
  }
  return {};
}

Status FlushChain(std::string_view table, std::string_view chain) {
  if (config::IsLegacyFirewall()) return FlushChainIPTables(table, chain);
  if (!ChainExists(table, chain)) return {};
  auto run = RunNft({"flush", "chain", "ip", std::string(table), std::string(chain)});
  if (!run.ok()) return Failf("failed to flush chain {}.{}: {}", table, chain, run.ErrorText());
  return {};
}

Status DeleteTable(std::string_view table) {
  if (config::IsLegacyFirewall()) return DeleteTableIPTables(table);
  if (!TableExists(table)) return {};
  auto run = RunNft({"delete", "table", "ip", std::string(table)});
  if (!run.ok()) return Failf("failed to delete table {}: {}", table, run.ErrorText());
  return {};
}

void CreateTable(std::string_view table) {
  if (config::IsLegacyFirewall()) {
    logging::Debugf(kArea, "CreateTable called for iptables (no-op): {}", table);
    return;
  }
  if (RunNft({"list", "table", "ip", std::string(table)}).ok()) return;
  auto run = RunNft({"create", "table", "ip", std::string(table)});
  if (!run.ok()) logging::Debugf(kArea, "Failed to create table: {}\n{}", run.ErrorText(), run.result.combined());
}

void CreateChain(std::string_view table, std::string_view chain, std::string_view definition) {
  if (config::IsLegacyFirewall()) return CreateChainIPTables(table, chain, definition);
  if (ChainExists(table, chain)) return;
  auto run = RunNft({"add", "chain", "ip", std::string(table), std::string(chain), fmt::format("{{ {} }}", definition)});
  if (!run.ok()) logging::Debugf(kArea, "Failed to create chain: {}\n{}", run.ErrorText(), run.result.combined());
}

Status CreateSet(std::string_view table, std::string_view set, std::string_view type) {
  auto run = RunNft({"add", "set", "ip", std::string(table), std::string(set), fmt::format("{{ type {}; }}", type)});
  if (run.ok()) return {};
  const std::string out = run.result.combined();
  if (out.find("exists") != std::string::npos) return {};
  return Failf("failed to create set {} in table {}: {}: {}", set, table, run.ErrorText(), out);
}

bool SetExists(std::string_view table, std::string_view set) {
  return RunNft({"list", "set", "ip", std::string(table), std::string(set)}).ok();
}

Status InstallNFTRulesAtomic(const std::vector<std::string>& statements) {
  if (statements.empty()) return {};
  std::string input = fmt::format("{}\n", fmt::join(statements, "\n"));
  auto run = RunNft({"-f", "-"}, std::move(input));
  if (!run.ok()) {
    logging::Errorf(kArea, "Atomic nft failed: {}, output: {}", run.ErrorText(), run.result.combined());
    return Fail(run.error.error());
  }
  return {};
}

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
    if (!m.empty() && ec == std::errc() && end == m.data() + m.size() && NftPort(port)) {
      checked.push_back(std::to_string(port));
      continue;
    }
    logging::Warnf(kArea, "skipping member {:?} of set {}", m, set);
  }
  std::vector<std::string> out{fmt::format("flush set ip {} {}", table, set)};
  if (!checked.empty()) out.push_back(fmt::format("add element ip {} {} {{ {} }}", table, set, fmt::join(checked, ",")));
  return out;
}

bool IsNftablesInstalled() { return RunNft({"--version"}).ok(); }

Status WaitForNftablesReady() {
  if (config::IsLegacyFirewall()) {
    logging::Debug(kArea, "using legacy iptables mode, skipping nftables check");
    return {};
  }
  if (!IsNftablesInstalled()) return Fail("nftables is not installed");
  const Time deadline = Now().Add(std::chrono::seconds(5));
  for (;;) {
    auto run = RunNft({"list", "tables"});
    if (run.ok()) {
      logging::Debug(kArea, "nftables is ready and responsive");
      return {};
    }
    if (!(Now() < deadline)) {
      return Failf("nftables not responsive after 5 seconds: {} - {}", run.ErrorText(), run.result.combined());
    }
    logging::Debugf(kArea, "nftables not ready yet: {} - {}", run.ErrorText(), run.result.combined());
    Sleep(std::chrono::milliseconds(200));
  }
}

void SetNftSleepForTesting(std::function<void(std::chrono::milliseconds)> sleep) {
  std::lock_guard lock(g_sleep_mu);
  g_sleep = std::move(sleep);
}

}  // namespace palvenor::firewall
