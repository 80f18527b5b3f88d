/*
 * Decodes the inventory snapshots wendle sends on an "agent" stream and turns them into two
 * printed forms. Inventory opens the stream and decodes the first snapshot from the accept
 * payload. It then returns an InventoryStream whose Next skips every line that is not a decodable
 * inventory event. snapshotOf decodes both kinds of input, and it also keeps each member's source
 * JSON in Raw. InventoryError maps remote resets to the library's errors. InventoryLine rebuilds a
 * JSON line from Raw, while WriteInventory renders a header and a column table from the decoded
 * fields, in pieces, with every text cell cut so that one row stays bounded.
 */
#include "agent/inventory.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "agent/errors.h"
#include "agent/event.h"
#include "agent/render.h"
#include "base/text.h"
#include "json/fields.h"
#include "json/parse.h"
#include "json/writer.h"
#include "link/reset_error.h"

namespace zelk::agent {

namespace {

// Every decode failure except a null root starts with this prefix, and the tests compare against
// it.
constexpr std::string_view kNotJSON = "wendle sent an inventory that isn't JSON: ";

// This gives the article form used in "cannot read an array as an inventory". Kinds not listed
// fall back to KindName, without an article.
std::string kindArticle(json::Kind k) {
  switch (k) {
    case json::Kind::kArray:
      return "an array";
    case json::Kind::kBool:
      return "a boolean";
    case json::Kind::kNumber:
      return "a number";
    case json::Kind::kString:
      return "a string";
    default:
      return std::string(json::KindName(k));
  }
}

base::Error notJSON(std::string reason) { return base::Error::New(std::string(kNotJSON) + reason); }

// Reads the record's members; the first problem's text, empty when none.
std::string readSnapshot(const json::Value& root, Snapshot& snap) {
  // The loops below check f.ok() after each item, so an item that failed is never stored and
  // reading stops there.
  json::Fields f;
  if (const json::Value* inst = f.Object(root, "instance")) {
    f.String(*inst, "id", snap.Instance.ID);
    f.String(*inst, "name", snap.Instance.Name);
  }
  f.Int64(root, "seq", snap.Seq);
  f.Int64(root, "changedAt", snap.ChangedAt);
  f.Int64(root, "reportedAt", snap.ReportedAt);
  if (const json::Value* counts = f.Object(root, "counts")) {
    // A "counts" member that is present but is not an object fails with kObject instead of being
    // walked.
    if (!counts->IsObject()) {
      f.Fail("counts", json::Fields::Want::kObject);
    } else {
      // Each member must be an integer. For example, {"idle":"two"} stops the walk at "idle" with
      // the Int64 error.
      for (const json::Member& m : counts->Members()) {
        int64_t n = 0;
        f.Int64(*counts, m.key, n);
        if (!f.ok()) break;
        snap.Counts[m.key] = n;
      }
    }
  }
  if (const json::Value* agents = f.Array(root, "agents")) {
    for (const json::Value& a : agents->Items()) {
      // A null entry still yields a row: a default agent whose fields are all empty or zero.
      if (a.IsNull()) {
        snap.Agents.emplace_back();
        continue;
      }
      // Any other non-object item, such as the 1 in [1], fails the whole snapshot instead of being
      // skipped.
      if (!a.IsObject()) {
        f.Fail("agents", json::Fields::Want::kObjectList);
        break;
      }
      InventoryAgent ag;
      f.String(a, "id", ag.ID);
      f.String(a, "kind", ag.Kind);
      f.String(a, "parent", ag.Parent);
      f.String(a, "status", ag.Status);
      f.Int64(a, "queued", ag.Queued);
      f.String(a, "provider", ag.Provider);
      f.String(a, "model", ag.Model);
      f.Int64(a, "since", ag.Since);
      // An agent with a bad field, such as "queued":1.5, is not added, and the walk ends here.
      if (!f.ok()) break;
      snap.Agents.push_back(std::move(ag));
    }
  }
  return f.ok() ? std::string() : f.Text();
}

// `raw` (valid JSON) without white space between tokens.
std::string compact(std::string_view raw) {
  // Bytes inside strings are copied unchanged, while spaces, tabs and line ends between tokens are
  // dropped. The esc flag makes the byte after a backslash part of the string, so an escaped quote
  // does not end it. For example, { "idle" : 1 } becomes {"idle":1}.
  std::string out;
  out.reserve(raw.size());
  bool str = false, esc = false;
  for (char c : raw) {
    if (str) {
      out.push_back(c);
      if (esc) {
        esc = false;
      } else if (c == '\\') {
        esc = true;
      } else if (c == '"') {
        str = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') str = true;
    out.push_back(c);
  }
  return out;
}

}  // namespace

namespace {

base::Result<Snapshot> snapshotOf(const json::Document& doc) {
  const json::Value& root = doc.root();
  Snapshot snap;
  // A null root gets its own message, which carries no kNotJSON prefix.
  if (root.IsNull()) return base::Error::New("wendle sent an inventory that isn't a JSON object");
  // For example, [1,2] gives "...isn't JSON: cannot read an array as an inventory".
  if (!root.IsObject()) return notJSON("cannot read " + kindArticle(root.kind()) + " as an inventory");
  if (std::string problem = readSnapshot(root, snap); !problem.empty()) return notJSON(problem);
  // Raw holds the source text of each member, so InventoryLine can pass on members this record
  // does not decode. "t" is dropped, so a snapshot read from the accept payload and one read from
  // an event line store the same members.
  for (const json::Member& m : root.Members()) snap.Raw[m.key] = std::string(doc.Raw(m.value));
  snap.Raw.erase("t");
  return snap;
}

}  // namespace

base::Result<Snapshot> ParseSnapshot(std::string_view text) {
  auto doc = json::Parse(std::string(text), {.allowDuplicateKeys = true});
  if (!doc.ok()) return notJSON(doc.error().Text());
  return snapshotOf(*doc);
}

base::Error InventoryError(const base::Error& err) {
  // Only a reset that FindRemoteReset finds is mapped. Any other error, including base::ErrEOF at
  // a stream's end, comes back unchanged.
  RemoteReset rr = FindRemoteReset(err, true);
  if (!rr.found) return err;
  if (rr.code == "EINVAL") return ErrNoInventory;
  if (rr.code == "EOPNOTSUPP") {
    // An empty message, or one containing "no inventory", means the operation is unknown. Any
    // other message, such as "the agent is starting", becomes an UnavailableError carrying that
    // message.
    if (rr.message.empty() || rr.message.find("no inventory") != std::string::npos) return ErrNoInventory;
    return NewUnavailableError(rr.message);
  }
  // Other codes go to MapError; the tests expect EACCES to give ErrRefused and EBUSY to give
  // ErrBusy.
  return MapError(err);
}

InventoryStream::InventoryStream(std::shared_ptr<Pipe> pipe, Snapshot first)
    : First(std::move(first)), lines_(std::move(pipe)) {}

loop::Task<base::Result<Snapshot>> InventoryStream::Next(base::Context ctx) {
  for (;;) {
    // A read failure ends the loop, and the error is mapped by InventoryError.
    auto read = lines_.readLine(ctx);
    base::Result<std::string> line = co_await std::move(read);
    if (!line.ok()) co_return InventoryError(line.error());
    if (line->find_first_not_of(" \t\r") == std::string::npos) continue;
    auto doc = json::Parse(std::move(*line), {.allowDuplicateKeys = true});
    // Lines that are not JSON objects, have no string "t" equal to "inventory", or fail snapshotOf
    // are dropped, so a watch carries on past a malformed line.
    if (!doc.ok() || !doc->root().IsObject()) continue;
    const json::Value* t = doc->root().Find("t");
    if (!t || !t->IsString() || t->GetString() != "inventory") continue;
    base::Result<Snapshot> snap = snapshotOf(*doc);
    if (!snap.ok()) continue;
    co_return std::move(*snap);
  }
}

loop::Task<base::Result<std::shared_ptr<InventoryStream>>> Inventory(base::Context ctx, std::shared_ptr<Link> link,
                                                                     bool watch) {
  // The refusal happens before anything is opened, so wendle never sees a stream.
  if (!link->Allowed()) co_return ErrRefused;
  json::ObjectWriter w;
  w.Field("kind", kKind).Field("op", "inventory");
  // When watch is false, "watch" is left out of the payload entirely.
  w.FieldOmitEmpty("watch", watch);
  auto open = link->Open(ctx, w.Text());
  base::Result<std::shared_ptr<Pipe>> pipe = co_await std::move(open);
  if (!pipe.ok()) {
    // A first snapshot larger than the link carries in one answer: the
    // link ended this stream alone. Another try may find it smaller.
    const auto* rr = base::As<link::ResetError>(pipe.error());
    // Only a reset made on this side with EMSGSIZE gets this message. rr->Message() supplies the
    // size detail, such as "OPENED of N bytes is over the 65536-byte limit".
    if (rr && !rr->Remote() && rr->Code() == "EMSGSIZE") {
      co_return NewUnavailableError("wendle's inventory is too large for the link (" + rr->Message() + ")");
    }
    co_return InventoryError(pipe.error());
  }
  // The first snapshot is decoded here, so a broken one fails the open instead of the first Next.
  base::Result<Snapshot> first = ParseSnapshot((*pipe)->Opened());
  // A snapshot that does not decode resets the stream with EPROTO so that wendle sees it dropped,
  // and the decode error is returned.
  if (!first.ok()) {
    (void)(*pipe)->Reset("EPROTO");
    co_return first.error();
  }
  (void)(*pipe)->CloseWrite();
  // The write side was closed just above because nothing is sent after the open. The test fake
  // writes its lines only after it sees that end.
  co_return std::make_shared<InventoryStream>(*pipe, std::move(*first));
}

std::string InventoryLine(int schema, std::chrono::system_clock::time_point receivedAt, const Snapshot& snap) {
  // Raw members named "schema", "event" or "receivedAt" are skipped below, so none of these keys
  // appears twice.
  std::string out = fmt::format(R"({{"schema":{},"event":"inventory")", schema);
  // Raw is a std::map, so members come out sorted by key.
  for (const auto& kv : snap.Raw) {
    if (kv.first == "event" || kv.first == "receivedAt" || kv.first == "schema") continue;
    std::string value = compact(kv.second);
    // A value that is empty, or that does not parse after compacting, is dropped instead of
    // breaking the line.
    if (value.empty() || !json::ParseValue(value, {.allowDuplicateKeys = true}).ok()) continue;
    out.push_back(',');
    json::AppendString(out, kv.first);
    out.push_back(':');
    out += value;
  }
  out += R"(,"receivedAt":)";
  json::AppendString(out, base::FormatRFC3339(receivedAt));
  out.push_back('}');
  // The values are wendle's, compacted as they came: no control of theirs
  // reaches a terminal.
  return TerminalSafeJSON(out);
}

std::string Summary(const Snapshot& snap) {
  std::string out;
  // The fixed order of kSummaryStatuses puts running before idle. Missing statuses and counts of
  // zero or less are left out, so {idle 2, running 1, lost 4} gives "1 running, 2 idle".
  for (std::string_view status : kSummaryStatuses) {
    auto it = snap.Counts.find(std::string(status));
    if (it == snap.Counts.end() || it->second <= 0) continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", it->second, status);
  }
  return out.empty() ? "no agents" : out;
}

namespace {

// Ago of `ms` milliseconds.
std::string agoMillis(int64_t ms) {
  // Each unit is cut towards zero: 59,900 ms is 59s, 3,599,000 ms is 59m, and 86,399,999 ms is
  // 23h. Every negative value is below 60,000, so it is shown as 0s.
  if (ms < 60'000) return fmt::format("{}s", ms < 0 ? 0 : ms / 1000);
  if (ms < 3'600'000) return fmt::format("{}m", ms / 60'000);
  if (ms < 86'400'000) return fmt::format("{}h", ms / 3'600'000);
  return fmt::format("{}d", ms / 86'400'000);
}

// a - b milliseconds, held within int64: the times come from wendle.
int64_t minus(int64_t a, int64_t b) {
  int64_t d;
  // On overflow the result saturates towards the true difference. Subtracting a negative b
  // overflows upward and gives INT64_MAX; otherwise the result is INT64_MIN. For example, nowMs
  // minus INT64_MIN gives INT64_MAX, which agoMillis shows as 106751991167d.
  if (__builtin_sub_overflow(a, b, &d)) return b < 0 ? INT64_MAX : INT64_MIN;
  return d;
}

}  // namespace

std::string Ago(std::chrono::nanoseconds d) {
  // Cut towards zero; a negative age is 0s.
  return agoMillis(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string ShortID(std::string_view id) {
  // Characters are counted by UTF-8 lead bytes, so a multi-byte character is never split. Nine
  // two-byte characters keep their first 16 bytes.
  std::string s = OneLineFull(id);
  if (s.empty()) return "-";
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); i++) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (chars == 8) return s.substr(0, i);
    chars++;
  }
  return s;
}

std::string ModelOf(const InventoryAgent& a) {
  std::string provider = OneLineFull(a.Provider);
  std::string model = OneLineFull(a.Model);
  // Without a provider, the model is not shown at all.
  if (provider.empty()) return "-";
  if (!model.empty()) return provider + "/" + model;
  return provider;
}

namespace {

// A cell shows at most this many characters; a longer one is cut and ends
// in "…", so that the columns stay aligned. Without the cap one long cell
// would widen every row of a snapshot, and a page could make a table of
// gigabytes from one event line of empty agents.
constexpr size_t kMaxColumn = 64;
// The table is handed on in pieces of about this size.
constexpr size_t kPiece = 64 * 1024;

using Row = std::array<std::string, 7>;

// Characters of UTF-8 text.
size_t chars(std::string_view s) {
  size_t n = 0;
  // This counts the bytes that are not UTF-8 continuation bytes (10xxxxxx).
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// `cell` in at most kMaxColumn characters: a longer one keeps its first
// kMaxColumn - 1 and ends in "…".
std::string fit(std::string cell) {
  // The loop stops at the lead byte of character number kMaxColumn, so exactly kMaxColumn - 1
  // whole characters remain: 65 'k' become 63 and "…", while 64 are kept whole.
  if (chars(cell) <= kMaxColumn) return cell;
  size_t kept = 0, i = 0;
  for (; i < cell.size(); i++) {
    if ((static_cast<unsigned char>(cell[i]) & 0xC0) == 0x80) continue;
    if (kept++ == kMaxColumn - 1) break;
  }
  cell.resize(i);
  return cell + "…";
}

Row rowOf(const InventoryAgent& a, int64_t reportedAt) {
  // Every text cell goes through fit. QUEUED is a decimal int64 and SINCE an agoMillis string, so
  // each row stays bounded. SINCE is measured against the snapshot's ReportedAt, not against now.
  return {fit(ShortID(a.ID)),
          fit(OneLineFull(a.Kind)),
          fit(ShortID(a.Parent)),
          fit(OneLineFull(a.Status)),
          std::to_string(a.Queued),
          fit(ModelOf(a)),
          agoMillis(minus(reportedAt, a.Since))};
}

}  // namespace

bool WriteInventory(std::chrono::system_clock::time_point now, const Snapshot& snap,
                    const std::function<bool(std::string)>& write) {
  using std::chrono::milliseconds;
  std::string name = OneLineFull(snap.Instance.Name);
  // An instance name that OneLineFull leaves empty falls back to "wendle".
  if (name.empty()) name = "wendle";
  int64_t nowMs = std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count();
  // The report's own age is measured from now: a ReportedAt 125 s before now shows "2m".
  std::string piece =
      fmt::format("{}: {} (reported {} ago)\n", name, Summary(snap), agoMillis(minus(nowMs, snap.ReportedAt)));
  // Left-aligned cells filled with blanks to their column's width and two
  // more; the last column is not filled. The rows are made twice (widths
  // first) rather than held: a snapshot may list a great many agents.
  const Row heading{"ID", "KIND", "PARENT", "STATUS", "QUEUED", "MODEL", "SINCE"};
  std::array<size_t, 6> width{};
  auto widen = [&](const Row& r) {
    for (size_t i = 0; i < width.size(); i++) width[i] = std::max(width[i], chars(r[i]));
  };
  widen(heading);
  // In this first pass, rowOf is called for each agent only to widen the columns. The second pass
  // builds every row again.
  for (const InventoryAgent& a : snap.Agents) widen(rowOf(a, snap.ReportedAt));
  auto add = [&](const Row& r) {
    for (size_t i = 0; i < width.size(); i++) {
      size_t n = chars(r[i]);
      piece += r[i];
      // Cells are padded to the column width plus two blanks. The guard keeps the count from
      // wrapping when a cell is wider than its width.
      piece.append((n < width[i] ? width[i] - n : 0) + 2, ' ');
    }
    piece += r.back();
    piece += '\n';
  };
  add(heading);
  for (const InventoryAgent& a : snap.Agents) {
    add(rowOf(a, snap.ReportedAt));
    // A piece is handed on only after a whole row, once it reaches kPiece. It therefore never
    // splits a row and passes kPiece by at most one row.
    if (piece.size() < kPiece) continue;
    // A false from write stops the table at once, and that false is returned.
    if (!write(std::exchange(piece, std::string()))) return false;
  }
  return write(std::move(piece));
}

std::string RenderInventory(std::chrono::system_clock::time_point now, const Snapshot& snap) {
  std::string out;
  // This writer always accepts, so WriteInventory's result is ignored.
  WriteInventory(now, snap, [&](std::string piece) {
    out += piece;
    return true;
  });
  return out;
}

}  // namespace zelk::agent
