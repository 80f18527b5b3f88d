/*
 * Checks inventory decoding, error mapping and both printed forms, then runs Inventory over a
 * FakeWendle link. kSnapshot is the shared fixture: three agents whose expected table cells are
 * traced below, plus a "lost" count that the summary does not list. The text tests build Snapshots
 * with extreme values to show the table saturating, cutting cells and splitting into pieces. The
 * link tests script wendle's reply to each open and inspect what the fake recorded.
 */
#include "agent/inventory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "agent/errors.h"
#include "agent/fake_wendle_test.h"
#include "link/reset_error.h"
#include "loop/loop.h"
#include "testkit/wait.h"

namespace zelk::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeWendle;
using testing::Reply;

// r1's parent is the first agent's full id and is expected to show as its first 8 characters. r2
// has no provider, and its since equals reportedAt. The instance name holds a control character
// that the table test expects to be absent from the header.
const char* kSnapshot = R"({"instance":{"id":"w1","name":"Desk\u001b[2J wendle"},"seq":7,"changedAt":1700000000000,)"
                        R"("reportedAt":1700000100000,"counts":{"idle":2,"running":1,"lost":4},"agents":[)"
                        R"({"id":"3f2a9c1e-0000-4000-8000-1234567890ab","kind":"vornal","status":"running",)"
                        R"("queued":2,"provider":"acme","model":"m-large","since":1700000040000},)"
                        R"({"id":"r1","kind":"ruvek","parent":"3f2a9c1e-0000-4000-8000-1234567890ab",)"
                        R"("status":"idle","queued":0,"provider":"acme","since":1699990000000},)"
                        R"({"id":"r2","kind":"ruvek","parent":"3f2a9c1e","status":"idle","since":1700000100000}]})";

TEST(ParseSnapshotTest, Fields) {
  // kSnapshot + 1 skips the opening brace, so "t" becomes the first member. Raw must then hold the
  // six other top-level members and not "t".
  auto s = ParseSnapshot(std::string(R"({"t":"inventory",)") + (kSnapshot + 1));
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->Instance.ID, "w1");
  EXPECT_EQ(s->Seq, 7);
  EXPECT_EQ(s->ReportedAt, 1700000100000);
  EXPECT_EQ(s->Counts.at("lost"), 4);
  ASSERT_EQ(s->Agents.size(), 3u);
  EXPECT_EQ(s->Agents[0].Queued, 2);
  EXPECT_EQ(s->Agents[1].Parent, "3f2a9c1e-0000-4000-8000-1234567890ab");
  EXPECT_EQ(s->Raw.count("t"), 0u);
  // Raw keeps source text, so seq is stored as the string "7".
  EXPECT_EQ(s->Raw.at("seq"), "7");
  EXPECT_EQ(s->Raw.size(), 6u);
}

TEST(ParseSnapshotTest, Errors) {
  const std::string notJSON = "wendle sent an inventory that isn't JSON: ";
  struct Case {
    std::string text;
    std::string prefix;
  } cases[] = {
      {"[1,2]", notJSON + "cannot read an array"},
      {"", notJSON + "unexpected end of JSON input"},
      {"{", notJSON},
      {R"({"seq":"7"})", notJSON + "cannot read \"seq\" as an integer"},
      {R"({"counts":{"idle":"two"}})", notJSON},
      {R"({"agents":[1]})", notJSON},
      {R"({"agents":[{"queued":1.5}]})", notJSON},
      {"null", "wendle sent an inventory that isn't a JSON object"},
  };
  // Only prefixes are compared. The "{", counts and agents cases just need kNotJSON, since the
  // parser's or Fields' own text follows it; "null" alone gets the other message.
  for (const auto& c : cases) {
    auto s = ParseSnapshot(c.text);
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_EQ(s.error().Text().substr(0, c.prefix.size()), c.prefix) << c.text << ": " << s.error();
  }
}

TEST(InventoryErrorTest, Table) {
  base::Error plain = base::Error::New("boom");
  struct Case {
    std::string name;
    base::Error in;
    base::Error want;  // null: see `unavailable`, else the input unchanged
    std::string unavailable;
  } cases[] = {
      {"EINVAL", link::NewResetError("EINVAL", "unknown op", true), ErrNoInventory, ""},
      {"EOPNOTSUPP alone", link::NewResetError("EOPNOTSUPP", "", true), ErrNoInventory, ""},
      {"EOPNOTSUPP no inventory", link::NewResetError("EOPNOTSUPP", "this build has no inventory", true),
       ErrNoInventory, ""},
      {"EOPNOTSUPP other reason",
       link::NewResetError("EOPNOTSUPP", "the agent is starting", true),
       {},
       "the agent is starting"},
      {"agent reset other reason", NewResetError("EOPNOTSUPP", "locked", true), {}, "locked"},
      {"EACCES", link::NewResetError("EACCES", "no", true), ErrRefused, ""},
      {"EBUSY", link::NewResetError("EBUSY", "", true), ErrBusy, ""},
      {"local", link::NewResetError("EINVAL", "", false), {}, ""},
      {"plain", plain, {}, ""},
  };
  // Each case is checked in one of three ways. A named error is matched by base::Is, and an
  // UnavailableError by type and text. When neither is given, the input must come back as the same
  // error; this covers the reset built with false as its last argument and the plain error.
  for (const auto& c : cases) {
    base::Error got = InventoryError(c.in);
    if (c.want) {
      EXPECT_TRUE(base::Is(got, c.want)) << c.name << ": " << got;
    } else if (!c.unavailable.empty()) {
      auto* u = base::As<UnavailableError>(got);
      ASSERT_NE(u, nullptr) << c.name << ": " << got;
      EXPECT_EQ(got.Text(), c.unavailable) << c.name;
    } else {
      EXPECT_TRUE(got == c.in) << c.name << ": " << got;
    }
  }
}

TEST(InventoryTextTest, SummaryAgoAndCells) {
  Snapshot s;
  EXPECT_EQ(Summary(s), "no agents");
  // "lost" is not a summary status, and error 0 and queued -1 are skipped as not positive. That
  // leaves running and then idle, in kSummaryStatuses order.
  s.Counts = {{"idle", 2}, {"running", 1}, {"lost", 4}, {"error", 0}, {"queued", -1}};
  EXPECT_EQ(Summary(s), "1 running, 2 idle");

  struct AgoCase {
    std::chrono::nanoseconds d;
    std::string want;
  } agos[] = {
      {0s, "0s"},           {59900ms, "59s"}, {60s, "1m"}, {3599s, "59m"}, {1h, "1h"},
      {23h + 59min, "23h"}, {24h, "1d"},      {48h, "2d"}, {-5s, "0s"},    {-2h, "0s"},
  };
  // 59,900 ms is cut to 59s and 23h59m to 23h; both negative durations give 0s.
  for (const auto& c : agos) EXPECT_EQ(Ago(c.d), c.want) << c.d.count();

  EXPECT_EQ(ShortID("3f2a9c1e-0000-4000-8000-1234567890ab"), "3f2a9c1e");
  EXPECT_EQ(ShortID(""), "-");
  EXPECT_EQ(ShortID("short"), "short");
  // Nine two-byte characters go in; ShortID keeps eight of them, 16 bytes, cutting on a character
  // boundary.
  EXPECT_EQ(ShortID("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"),
            "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");
  // ShortID returns "-" only for an empty line, so OneLineFull must leave nothing of this id.
  EXPECT_EQ(ShortID("\x1b[31m"), "-");

  // A model without a provider still shows "-".
  EXPECT_EQ(ModelOf({.Provider = "", .Model = "m"}), "-");
  EXPECT_EQ(ModelOf({.Provider = "acme", .Model = "m-1"}), "acme/m-1");
  EXPECT_EQ(ModelOf({.Provider = "acme"}), "acme");
}

TEST(InventoryTextTest, JSONLine) {
  // In this input, "schema", "event" and "receivedAt" are replaced by InventoryLine's own, and the
  // decoder drops "t". Blanks between tokens are compacted away, but the one inside "a b" stays,
  // and the other members come out sorted by key.
  auto s = ParseSnapshot(R"({"t":"inventory","schema":9,"event":"x","receivedAt":"then","seq":3,)"
                         R"("counts":{ "idle" : 1 },"agents":[ {"id" : "a b"} ],"instance":{"name":"<w>"}})");
  ASSERT_TRUE(s.ok()) << s.error();
  auto at = std::chrono::system_clock::time_point(1700000000s + 250ms);
  EXPECT_EQ(InventoryLine(1, at, *s), R"({"schema":1,"event":"inventory","agents":[{"id":"a b"}],"counts":{"idle":1},)"
                                      R"("instance":{"name":"<w>"},"seq":3,"receivedAt":"2023-11-14T22:13:20Z"})");
}

// The same values as wendle sent them, but no byte a terminal acts on: C1
// controls, DEL and the line and paragraph separators as escapes.
TEST(InventoryTextTest, JSONLineHoldsNoTerminalControl) {
  // The name is built from raw bytes, not JSON escapes, so the parser reads them as literal
  // characters inside the string.
  auto s = ParseSnapshot(
      "{\"instance\":{\"name\":\"a\xc2\x9b"
      "2J\x7f\xe2\x80\xa8\xe2\x80\xa9\"}}");
  ASSERT_TRUE(s.ok()) << s.error();
  auto at = std::chrono::system_clock::time_point(1700000000s);
  EXPECT_EQ(InventoryLine(1, at, *s),
            R"({"schema":1,"event":"inventory","instance":{"name":"a\u009b2J\u007f\u2028\u2029"},)"
            R"("receivedAt":"2023-11-14T22:13:20Z"})");
}

TEST(InventoryTextTest, JSONLineIsSafeForATerminal) {
  // C1 controls (here CSI, U+009B) and bidi overrides in keys and values
  // are escaped, as in event lines.
  auto s = ParseSnapshot(
      "{\"instance\":{\"name\":\"w\xc2\x9b"
      "2J\xe2\x80\xae\"},\"x\xc2\x85\":\"\xe2\x81\xa6\"}");
  ASSERT_TRUE(s.ok()) << s.error();
  auto at = std::chrono::system_clock::time_point(1700000000s);
  // A key is escaped as well as a value, because the whole line passes through TerminalSafeJSON.
  EXPECT_EQ(InventoryLine(1, at, *s), R"({"schema":1,"event":"inventory","instance":{"name":"w\u009b2J\u202e"},)"
                                      R"("x\u0085":"\u2066","receivedAt":"2023-11-14T22:13:20Z"})");
}

TEST(InventoryTextTest, Table) {
  auto s = ParseSnapshot(kSnapshot);
  ASSERT_TRUE(s.ok()) << s.error();
  // now is 125 s after reportedAt, so the header says 2m. Row ages use reportedAt: 60,000 ms gives
  // 1m, 10,100,000 ms gives 2h (cut from 2.8), and r2's equal times give 0s. Each column is its
  // widest cell plus two blanks; for example, MODEL is as wide as acme/m-large.
  auto now = std::chrono::system_clock::time_point(1700000100000ms + 125s);
  EXPECT_EQ(RenderInventory(now, *s),
            "Desk wendle: 1 running, 2 idle (reported 2m ago)\n"
            "ID        KIND    PARENT    STATUS   QUEUED  MODEL         SINCE\n"
            "3f2a9c1e  vornal  -         running  2       acme/m-large  1m\n"
            "r1        ruvek   3f2a9c1e  idle     0       acme          2h\n"
            "r2        ruvek   3f2a9c1e  idle     0       -             0s\n");
  Snapshot empty;
  // nowMs minus INT64_MIN saturates to INT64_MAX ms, shown as 106751991167d. The agent's INT64_MIN
  // minus INT64_MAX saturates to INT64_MIN and shows as 0s.
  empty.ReportedAt = INT64_MIN;
  empty.Agents.push_back({.ID = "x", .Since = INT64_MAX});
  EXPECT_EQ(RenderInventory(now, empty),
            "wendle: no agents (reported 106751991167d ago)\n"
            "ID  KIND  PARENT  STATUS  QUEUED  MODEL  SINCE\n"
            "x         -               0       -      0s\n");
}

// Characters of UTF-8 text, for the column checks.
size_t Chars(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

TEST(InventoryTextTest, LongCellsAreCutAndTheColumnsStayAligned) {
  // A cell of 64 characters shows whole; a longer one shows its first 63
  // and "…", whatever the bytes of its characters; every row starts each
  // column where the heading does.
  const std::string e = "\xc3\xa9";  // é, two bytes
  auto times = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i++) out += s;
    return out;
  };
  struct Case {
    std::string kind, shown;
  } cases[] = {
      {std::string(64, 'k'), std::string(64, 'k')},
      {std::string(65, 'k'), std::string(63, 'k') + "…"},
      {times(e, 64), times(e, 64)},
      {times(e, 10000), times(e, 63) + "…"},
  };
  for (const auto& c : cases) {
    Snapshot s;
    // The 200-character provider is cut as well, so two cells of one row are capped at once. The
    // short agent checks that the other rows still line up.
    s.Agents.push_back({.ID = "long", .Kind = c.kind, .Status = "idle", .Provider = std::string(200, 'p')});
    s.Agents.push_back({.ID = "short", .Kind = "k", .Status = "running", .Provider = "p"});
    std::istringstream lines(RenderInventory(std::chrono::system_clock::time_point(0s), s));
    std::string summary, heading, long_, short_;
    std::getline(lines, summary);
    std::getline(lines, heading);
    std::getline(lines, long_);
    std::getline(lines, short_);
    // The ID column is 5 wide, set by "short", so "long" is followed by three blanks. The shown
    // KIND cell is followed by two blanks and PARENT's "-".
    EXPECT_NE(long_.find("   " + c.shown + "  -"), std::string::npos) << long_;
    EXPECT_NE(long_.find(std::string(63, 'p') + "…  0s"), std::string::npos) << long_;
    // Each column starts at the same character in every row.
    auto column = [](const std::string& row, const std::string& cell) { return Chars(row.substr(0, row.find(cell))); };
    EXPECT_EQ(column(heading, "STATUS"), column(long_, "idle")) << long_;
    EXPECT_EQ(column(heading, "STATUS"), column(short_, "running")) << short_;
    EXPECT_EQ(column(heading, "SINCE"), column(long_, "0s")) << long_;
    EXPECT_EQ(column(heading, "SINCE"), column(short_, "0s")) << short_;
  }
}

TEST(InventoryTextTest, ATableOfManyAgentsComesInPieces) {
  // One agent with a long kind among many empty ones: the table stays
  // small, and comes in pieces, as long as the writer wants them.
  Snapshot s;
  // The 10,000-character kind is cut to a 64-wide KIND column. Each of the 20,000 empty rows is
  // then 106 bytes (6+66+8+8+8+7+3), under the 120-byte bound checked below.
  s.Agents.push_back({.ID = "long", .Kind = std::string(10000, 'k')});
  s.Agents.resize(20001);
  auto now = std::chrono::system_clock::time_point(0s);
  std::vector<std::string> pieces;
  ASSERT_TRUE(WriteInventory(now, s, [&](std::string piece) {
    pieces.push_back(std::move(piece));
    return true;
  }));
  std::string table;
  for (const auto& p : pieces) {
    // A piece passes 64 KiB by at most one row, well within 80 KiB.
    EXPECT_LE(p.size(), 80u << 10);
    table += p;
  }
  EXPECT_GT(pieces.size(), 1u);
  // The pieces joined together must equal the whole table.
  EXPECT_EQ(table, RenderInventory(now, s));
  EXPECT_LT(table.size(), 20001u * 120);
  // A writer that says no stops the table.
  int calls = 0;
  // The writer accepts the first piece and refuses the second, so WriteInventory must return false
  // right after the second call.
  EXPECT_FALSE(WriteInventory(now, s, [&](std::string) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
}

TEST(InventoryTest, SnapshotsOverALink) {
  FakeWendle w([](const json::Value&) {
    // Of the four lines after the accept, Next skips three: another event, an inventory whose seq
    // is not an integer, and a line that is not an object. The fourth has an unknown "busy" member
    // but still decodes with seq 8. The fake then ends the stream, so the following Next gives
    // ErrEOF.
    return Reply{.accept = kSnapshot,
                 .out = {R"({"t":"text","delta":"not an inventory"})"
                         "\n",
                         R"({"t":"inventory","seq":"x"})"
                         "\n",
                         "[]\n",
                         R"({"t":"inventory","seq":8,"counts":{"idle":3},"busy":"not an event field"})"
                         "\n"}};
  });
  auto inv = loop::BlockOn(Inventory({}, w.link(), true));
  ASSERT_TRUE(inv.ok()) << inv.error();
  EXPECT_EQ((*inv)->First.Seq, 7);
  auto next = loop::BlockOn((*inv)->Next());
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next->Seq, 8);
  EXPECT_EQ(Summary(*next), "3 idle");
  EXPECT_TRUE(base::Is(loop::BlockOn((*inv)->Next()).error(), base::ErrEOF));
  auto open = w.seen()[0].open;
  EXPECT_EQ(open.Find("op")->GetString(), "inventory");
  EXPECT_TRUE(open.Find("watch")->GetBool());

  // The default Reply ends the stream with no lines, and a one-shot open omits "watch" from its
  // payload.
  FakeWendle once([](const json::Value&) { return Reply{.accept = kSnapshot}; });
  ASSERT_TRUE(loop::BlockOn(Inventory({}, once.link(), false)).ok());
  EXPECT_EQ(once.seen()[0].open.Find("watch"), nullptr);
}

TEST(InventoryTest, BrokenFirstSnapshotAndRefusals) {
  // An array as the accept payload fails the open, so the client resets the stream with EPROTO.
  FakeWendle w([](const json::Value&) { return Reply{.accept = "[1]", .end = false}; });
  auto inv = loop::BlockOn(Inventory({}, w.link(), true));
  ASSERT_FALSE(inv.ok());
  EXPECT_EQ(inv.error().Text().rfind("wendle sent an inventory that isn't JSON: ", 0), 0u) << inv.error();
  // The reset reaches the fake asynchronously, so the test waits for its handler to finish before
  // reading what it saw.
  ASSERT_TRUE(testkit::WaitUntil([&] { return w.finished() == 1; }, "wendle to see the reset"));
  EXPECT_EQ(w.seen()[0].reset, "EPROTO");

  // The text after the code is expected to arrive as the reset's message. "no inventory" maps to
  // ErrNoInventory, while "still loading" becomes an UnavailableError with that text.
  FakeWendle old([](const json::Value&) { return Reply{.reset = "EOPNOTSUPP: no inventory"}; });
  EXPECT_TRUE(loop::BlockOn(Inventory({}, old.link(), false)).error() == ErrNoInventory);
  FakeWendle later([](const json::Value&) { return Reply{.reset = "EOPNOTSUPP: still loading"}; });
  auto unavailable = loop::BlockOn(Inventory({}, later.link(), false));
  ASSERT_NE(base::As<UnavailableError>(unavailable.error()), nullptr) << unavailable.error();
  EXPECT_EQ(unavailable.error().Text(), "still loading");
  // A first snapshot larger than one answer can carry ends its stream,
  // not the link: wendle is asked again on the same link.
  std::string big = std::string(R"({"seq":1,"agents":[)");
  // 900 agents of 245 bytes each make an accept payload of 221,420 bytes, over the 65,536-byte
  // limit that the expected message names.
  for (int i = 0; i < 900; i++) big += std::string(i ? "," : "") + R"({"id":"agent-)" + std::string(230, 'a') + "\"}";
  big += "]}";
  int asked = 0;
  // Only the first open gets the oversized payload. The second open, on the same link, gets
  // kSnapshot and must succeed, so the link outlived the first failure.
  FakeWendle large([&](const json::Value&) { return Reply{.accept = ++asked == 1 ? big : kSnapshot}; });
  auto tooLarge = loop::BlockOn(Inventory({}, large.link(), false));
  ASSERT_NE(base::As<UnavailableError>(tooLarge.error()), nullptr) << tooLarge.error();
  EXPECT_EQ(tooLarge.error().Text(), "wendle's inventory is too large for the link (OPENED of " +
                                         std::to_string(big.size()) + " bytes is over the 65536-byte limit)");
  auto again = loop::BlockOn(Inventory({}, large.link(), false));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ((*again)->First.Seq, 7);

  // This wendle offers only "tcp", not "agent". Inventory must refuse before opening, so the fake
  // records no stream.
  FakeWendle closed([](const json::Value&) { return Reply{}; }, {"tcp"});
  EXPECT_TRUE(loop::BlockOn(Inventory({}, closed.link(), false)).error() == ErrRefused);
  EXPECT_TRUE(closed.seen().empty());
}

}  // namespace
}  // namespace zelk::agent
