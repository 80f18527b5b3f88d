// The agent inventory: the snapshots wendle reports of the agents it runs
// (its main agent and that agent's live sub-agents) on an "agent" stream
// with the operation "inventory", once or as a watch, and the two forms the
// agents command prints.
//
// Open payload {"kind":"agent","op":"inventory",["watch":true]}; the accept
// payload carries the first snapshot, later ones arrive as event lines with
// "t" "inventory".
//
// Thread-safety: an InventoryStream is read by one task; Close may be called
// from any task. The functions are pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/link.h"
#include "agent/stream.h"
#include "base/context.h"
#include "base/result.h"
#include "loop/task.h"

namespace zelk::agent {

struct InventoryAgent {
  std::string ID;
  std::string Kind;
  std::string Parent;  // the agent that started it; empty for the main agent
  std::string Status;
  int64_t Queued = 0;  // the length of its queue
  std::string Provider;
  std::string Model;
  int64_t Since = 0;  // ms since 1970: since when it has had its status
};

struct Snapshot {
  struct Instance {
    std::string ID;
    std::string Name;
  } Instance;
  int64_t Seq = 0;
  int64_t ChangedAt = 0;                  // ms since 1970
  int64_t ReportedAt = 0;                 // ms since 1970
  std::map<std::string, int64_t> Counts;  // agents per status
  std::vector<InventoryAgent> Agents;
  // Every top-level member as received (raw JSON), except "t".
  std::map<std::string, std::string> Raw;
};

// Statuses the summary counts, in its order.
inline constexpr std::string_view kSummaryStatuses[] = {"running", "queued", "waiting", "error", "idle"};

// Decodes a snapshot: "wendle sent an inventory that isn't JSON: <reason>"
// when it does not decode into the record, "wendle sent an inventory that
// isn't a JSON object" when it is no object.
base::Result<Snapshot> ParseSnapshot(std::string_view text);

class InventoryStream {
 public:
  explicit InventoryStream(std::shared_ptr<Pipe> pipe, Snapshot first);

  // The snapshot of the accept payload.
  Snapshot First;

  // The next snapshot; lines that are not inventory events or do not parse
  // are skipped. The error that ended the stream otherwise (base::ErrEOF at
  // its end), mapped as Inventory maps an open's failure.
  loop::Task<base::Result<Snapshot>> Next(base::Context ctx = {});
  // Resets the stream with "ECANCELED".
  void Close() { lines_.Close(); }
  const base::Signal& Done() const { return lines_.Done(); }

 private:
  Stream lines_;
};

// Opens an inventory stream (a watch when `watch`). ErrRefused when the link
// is not Allowed; ErrNoInventory when wendle does not know the operation;
// an UnavailableError with wendle's reason when it cannot report now, and
// one saying so when its first snapshot is too large for the link; other
// refusals as MapError maps them. A first snapshot that does not parse
// resets the stream with "EPROTO" and is the error.
loop::Task<base::Result<std::shared_ptr<InventoryStream>>> Inventory(base::Context ctx, std::shared_ptr<Link> link,
                                                                     bool watch);

// Maps a failure of an inventory stream.
base::Error InventoryError(const base::Error& err);

// One JSON object, without a line end: "schema", "event":"inventory", the
// snapshot's members sorted by key (compacted; "event", "receivedAt" and
// "schema" left out) and "receivedAt" in RFC 3339 UTC, written as
// TerminalSafeJSON writes an event's line: what wendle put in a value
// never controls the terminal it is printed on.
std::string InventoryLine(int schema, std::chrono::system_clock::time_point receivedAt, const Snapshot& snap);

// The people's form: "<name>: <summary> (reported <ago> ago)" and a table of
// the agents, aligned in columns as wide as their widest cell; a cell shows
// at most 64 characters (a longer one is cut to 63 and "…"). WriteInventory hands it to `write` in pieces of
// about 64 KiB, so that a snapshot of many agents is never held whole, and
// stops when `write` says no (false then); RenderInventory gives it whole.
bool WriteInventory(std::chrono::system_clock::time_point now, const Snapshot& snap,
                    const std::function<bool(std::string)>& write);
std::string RenderInventory(std::chrono::system_clock::time_point now, const Snapshot& snap);

// "1 running, 2 idle"; "no agents" when no summarised status has agents.
std::string Summary(const Snapshot& snap);
// "59s", "1m", "23h", "2d": the largest whole unit, cut, never negative.
std::string Ago(std::chrono::nanoseconds d);
// The id on one line, its first 8 characters; "-" when empty.
std::string ShortID(std::string_view id);
// "provider/model", "provider", or "-" without a provider.
std::string ModelOf(const InventoryAgent& a);

}  // namespace zelk::agent
