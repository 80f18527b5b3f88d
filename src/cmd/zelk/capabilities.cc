/*
 * Describes what this zelk offers a driving program, either as one JSON document or as a short
 * aligned table of commands. Fixed tables in the anonymous namespace hold the commands with their
 * JSON style and vocabulary, the agent's event names, its own events and the control socket's ops.
 * CapabilityEventNames merges the flow event names with the launch kinds into one sorted list.
 * CapabilitiesJSON joins all of these with the version, the contract number and the screen
 * features, and RunCapabilities parses the flags and chooses between that document and the table.
 */
#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "base/table.h"
#include "base/text.h"
#include "caps/screen/records.h"
#include "cmd/zelk/report.h"
#include "cmd/zelk/run.h"
#include "cmd/zelk/version.h"
#include "flag/flag.h"
#include "flow/event.h"
#include "json/writer.h"

namespace zelk::cmd {

namespace {

// Shown in both the JSON "contract" field and the text header, so the two outputs always carry the
// same number.
constexpr int kContract = 1;

constexpr char kCapabilitiesUsage[] = R"(usage: zelk capabilities [--json]

What this zelk offers a program that drives it: its commands and how each one
prints JSON, the events of --json, the agent events of prompt, watch and wait,
and the control socket's ops. It reads nothing and asks no network.

  --json   print one JSON document (see README.md)
)";

// One row of the command table; json is the kind of JSON the command prints ("none", "events" or
// "document" in the rows below).
struct CommandInfo {
  const char* word;
  const char* json;
  const char* vocabulary;  // "" for none
};

// In byte order of the word.
constexpr CommandInfo kCommandTable[] = {
    {"abort", "none", ""},
    {"agents", "events", "events"},
    {"attach", "events", "events"},
    {"browsers", "document", ""},
    {"capabilities", "document", ""},
    {"default", "events", "events"},
    {"follow", "events", "events"},
    {"help", "none", ""},
    {"install", "none", ""},
    {"launch", "events", "events"},
    {"open", "events", "events"},
    {"pair", "events", "events"},
    {"prompt", "events", "agent"},
    {"tray", "document", ""},
    {"unpair", "document", ""},
    {"update", "none", ""},
    {"version", "none", ""},
    {"wait", "events", "agent"},
    {"watch", "events", "agent"},
};

// The launch command's own event kinds.
const std::vector<std::string> kLaunchKinds = {"launched", "attached", "browser-slow", "error",
                                               "exited",   "detached", "closed"};
// Published under agent.events, next to kAgentOwn under agent.own.
const std::vector<std::string> kAgentEvents = {"user",   "text",  "thinking", "tool",      "tool-result", "run",
                                               "notice", "error", "end",      "delivered", "busy",        "inventory"};
const std::vector<std::string> kAgentOwn = {"settled", "opened", "reconnecting"};
// Published under control.ops, beside the control version "v": 1.
const std::vector<std::string> kControlOps = {"status", "detach", "stop",     "revoke",
                                              "leases", "unseal", "seal-off", "seal-on"};

}  // namespace

// The result is in byte order with each name once, even when flow::Names and kLaunchKinds share a
// name.
std::vector<std::string> CapabilityEventNames() {
  std::vector<std::string> names = flow::Names();
  names.insert(names.end(), kLaunchKinds.begin(), kLaunchKinds.end());
  names.push_back("native-screen-verification");
  // Sorting must come first: std::unique only drops adjacent duplicates.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Top-level keys come out as schema, version, contract, commands, events, agent, screen, control;
// commands is keyed by word in table order.
std::string CapabilitiesJSON() {
  json::ObjectWriter commands;
  for (const auto& c : kCommandTable) {
    json::ObjectWriter info;
    info.Field("json", c.json);
    // Commands whose vocabulary is "" get no "vocabulary" key at all.
    info.FieldOmitEmpty("vocabulary", c.vocabulary);
    commands.Field(c.word, info);
  }
  json::ObjectWriter events;
  events.Field("schema", 1).Field("names", CapabilityEventNames());
  json::ObjectWriter agent;
  agent.Field("events", kAgentEvents).Field("own", kAgentOwn);
  json::ObjectWriter control;
  control.Field("v", 1).Field("ops", kControlOps);

  json::ObjectWriter doc;
  doc.Field("schema", 1)
      .Field("version", Version())
      .Field("contract", kContract)
      .Field("commands", commands)
      .Field("events", events)
      .Field("agent", agent)
      .FieldRaw("screen", caps::screen::EncodeFeatures(caps::screen::Capabilities()))
      .Field("control", control);
  return doc.Text();
}

// Returns the exit code: 0 for output or help, 2 for bad flags or a stray argument.
int RunCapabilities(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  flag::FlagSet fs("capabilities", flag::Settings{
                                       .output = [&err](std::string_view s) { err << s; },
                                       .usage = [&err] { err << kCapabilitiesUsage; },
                                   });
  bool asJSON = false;
  fs.BoolVar(&asJSON, "json", false, "");
  // Parse errors are already printed to err through Settings.output; only help goes to out and
  // counts as success.
  if (auto e = fs.Parse(args)) {
    if (base::Is(e, flag::ErrHelp)) {
      out << kCapabilitiesUsage;
      return 0;
    }
    return 2;
  }
  // Only the first stray argument is named, quoted, ahead of the usage.
  if (!fs.Args().empty()) {
    err << fmt::format("zelk capabilities: unexpected argument {}\n\n{}", base::Quote(fs.Args()[0]),
                       kCapabilitiesUsage);
    return 2;
  }
  if (asJSON) {
    out << CapabilitiesJSON() << "\n";
    return 0;
  }
  // For example "zelk <version>, contract 1" and a blank line, then the COMMAND/JSON table.
  std::string text = fmt::format("zelk {}, contract {}\n\n", Version(), kContract);
  std::string table;
  base::TableWriter tw(table);
  tw.Write("COMMAND\tJSON\n");
  for (const auto& c : kCommandTable) tw.Write(fmt::format("{}\t{}\n", c.word, c.json));
  // The writer aligns columns only once every row is in, so table is complete only after Flush.
  tw.Flush();
  out << text << table;
  return 0;
}

}  // namespace zelk::cmd
