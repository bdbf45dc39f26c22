// `alerts [clear|search]` and `alerts-webhook [help|enable|disable|add|
// remove|delete ...]`: the daemon's recent alerts and the webhook settings
// it posts them to. A change the daemon refused ends the command with
// status 1 after its printed line.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <iostream>

#include "intern/client/methods.h"
#include "cmd/palvenor/handlers/commands.h"
#include "cmd/palvenor/handlers/parts.h"
#include "cmd/palvenor/handlers/more_commands.h"
#include "cmd/palvenor/handlers/screen_commands.h"
#include "cmd/palvenor/screens/text.h"
#include "intern/logging/logging.h"
#include "intern/stores/alerts.h"

namespace palvenor::handlers {
namespace {

// Zero-padded to a fixed width, as in "2031-04-05 06:07:08", so the times under one another line
// up.
std::string AlertTime(Time t) {
  auto f = t.Fields();
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", f.year, f.month, f.day, f.hour, f.minute, f.second);
}

// An unset webhook list and an empty one print the same "none configured" line. Padding to 8 fits
// "Webhooks" exactly and gives "Enabled" one space, which keeps the colons in one column.
void ShowWebhooks(std::ostream& out, const models::Alerts& alerts) {
  out << "Alerts Webhook Config\n";
  out << "  " << screens::PadRight("Enabled", 8) << ": " << (alerts.Enabled ? "true" : "false") << "\n";
  const auto& hooks = alerts.Webhooks;
  if (!hooks || hooks->empty()) {
    out << "  " << screens::PadRight("Webhooks", 8) << ": none configured\n";
    return;
  }
  out << "  " << screens::PadRight("Webhooks", 8) << ":\n";
  for (size_t i = 0; i < hooks->size(); ++i) {
    // The number printed is i + 1, the same count that `remove` and `delete` take. The mask has a
    // fixed length, so it tells that a key is set but not how long it is.
    const auto& w = (*hooks)[i];
    // The key itself is never shown.
    out << fmt::format("    {:2d}  ", i + 1) << screens::PadRight(w.URL, 40) << " " << screens::PadRight(w.NodeTypes, 20)
        << " " << (w.APIKey.empty() ? "" : "********") << "\n";
  }
}

void WebhookHelp() {
  std::cerr << "Alerts Webhook Config\n"
               "usage: palvenor <commands> ... where <commands> are:\n"
               "  alerts-webhook enable,disable        Enable/Disable the feature ...\n"
               "  alerts-webhook add <url> <types> [apikey]\n"
               "                                       Add a webhook destination. <types> is the\n"
               "                                       device type(s) it receives, e.g. Client\n"
               "  alerts-webhook remove|delete <number>\n"
               "                                       Remove a webhook destination, by the\n"
               "                                       number shown against it in the list\n"
               "  alerts-webhook help                  This help\n"
               "\n"
            << std::flush;
}

}  // namespace

// Only an exact lower-case "clear" as the first word clears; any other first word, "Clear"
// included, is a search text. Words after the first are ignored.
Status HandleAlert(const CommandParts& parts, const std::vector<std::string>& words) {
  screens::Env env = parts.Env();
  std::ostream& out = *env.out;
  if (!words.empty() && words[0] == "clear") {
    auto r = client::Call(*env.rpc, client::Method::ClearAlerts, {});
    // Printed once, by the entry point: "Error: could not clear alerts".
    if (!r) return Fail("could not clear alerts");
    out << "Alerts cleared\n";
    return {};
  }
  const std::string search = words.empty() ? "" : words[0];
  auto r = client::Call(*env.rpc, client::Method::GetAlerts, {});
  // A failed call, a reply without "Alerts" and a value of another type all end as a null list.
  // That path returns success with just a debug line; when the cause is an unreachable agent,
  // RouteCommand turns it into the error the user sees.
  const rpc::Value* v = r ? rpc::Find(r.reply, "Alerts") : nullptr;
  const auto* list = v != nullptr ? v->As<std::vector<stores::Alert>>() : nullptr;
  if (list == nullptr) {
    logging::Debug("cli", "Error: could not get alerts");
    return {};
  }
  // The reply is reachable only through a const pointer, so sorting needs a copy.
  std::vector<stores::Alert> alerts = *list;
  // Newest first: the arguments are swapped in the comparison. The sort is stable, so alerts with
  // equal times keep the order the daemon sent them in.
  std::stable_sort(alerts.begin(), alerts.end(),
                   [](const stores::Alert& a, const stores::Alert& b) { return b.Created < a.Created; });
  for (const auto& a : alerts) {
    // A plain, case-sensitive substring test on the short text: "peer" does not find "Peer lost".
    // With no search word every alert passes.
    if (a.Short.find(search) == std::string::npos) continue;
    out << screens::PadRight(a.Short, 60) << " " << AlertTime(a.Created) << "\n";
  }
  return {};
}

// Reads the alert settings from the local configuration, changes a copy, and sends the whole
// Alerts value back in one call. Fields that the subcommand does not touch therefore travel along
// unchanged.
Status HandleAlertsWebhook(const CommandParts& parts, const std::vector<std::string>& words) {
  screens::Env env = parts.Env();
  std::ostream& out = *env.out;
  models::Alerts alerts = screens::LocalConfig(env).Alerts;
  std::string sub = words.empty() ? "" : words[0];
  // The cast matters: std::tolower is undefined for negative values, which a plain char can hold
  // for non-ASCII bytes. Only the subcommand is lowered; URL, types and key stay as typed.
  for (auto& c : sub) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<models::Webhook> hooks = alerts.Webhooks.value_or(std::vector<models::Webhook>{});

  if (sub == "help") {
    WebhookHelp();
    return {};
  }
  if (sub == "enable" || sub == "disable") {
    alerts.Enabled = sub == "enable";
  } else if (sub == "add" && words.size() >= 3) {
    // Without a fourth word the key is empty, and the list then shows no mask for it.
    hooks.push_back({.URL = words[1], .NodeTypes = words[2], .APIKey = words.size() > 3 ? words[3] : ""});
  } else if ((sub == "remove" || sub == "delete") && words.size() >= 2) {
    int n = 0;
    const std::string& w = words[1];
    auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), n);
    // The whole word must be a number in the list. With two webhooks, "2" passes, "2x" stops
    // before the end, "0" is below 1, "3" is past the list, and an overflowing number sets ec.
    // Testing n < 1 first keeps a negative n out of the cast to size_t.
    if (ec != std::errc() || p != w.data() + w.size() || n < 1 || static_cast<size_t>(n) > hooks.size()) {
      out << "No such webhook: " << w << ". Run 'palvenor alerts-webhook' for the list.\n";
      return {};
    }
    // Number 2 erases index 1. Later entries move down by one, so their numbers change for the
    // next removal.
    hooks.erase(hooks.begin() + (n - 1));
  } else {
    // Also reached by an unknown subcommand and by `add` or `remove` with too few words: they show
    // the list and send nothing.
    ShowWebhooks(out, alerts);
    return {};
  }
  alerts.Webhooks = std::move(hooks);
  auto r = client::Call(*env.rpc, client::Method::UpdateAlerts, {{"Alerts", rpc::Value::Of(alerts)}});
  if (!r) {
    out << "calling Agent.RunUpdateAlerts: " << r.text() << "\n";
    return Fail(r.error ? *r.error : Error("calling Agent.RunUpdateAlerts"));
  }
  return {};
}

}  // namespace palvenor::handlers
