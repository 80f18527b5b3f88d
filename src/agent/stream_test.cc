/*
 * Tests the prompt checks and payload forms, event parsing and its terminal-safe Line, the way
 * MapError maps resets, and the Tracker's replay filtering and bounds. Whole prompt, watch and
 * abort exchanges run against a fake peer that answers each open with a scripted Reply. The
 * exchange tests block on each coroutine with loop::BlockOn, then read the fake's record of each
 * open payload, the data it received and the reset it saw, through seen(). Tests that depend on
 * timing wait on finished() with testkit::WaitUntil.
 */
#include "agent/stream.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "agent/errors.h"
#include "agent/fake_wendle_test.h"
#include "json/parse.h"
#include "link/limits.h"
#include "link/reset_error.h"
#include "loop/loop.h"
#include "testkit/heap.h"
#include "testkit/wait.h"

namespace zelk::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeWendle;
using testing::Reply;

// Gives "<absent>" for a missing key, a marker the tests compare against to tell a missing "since"
// apart.
std::string str(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m ? m->GetString() : "<absent>";
}

// Reads every event until the stream ends; the error that ended it.
base::Error drain(Stream& s, std::vector<Event>& out) {
  for (;;) {
    auto ev = loop::BlockOn(s.Next());
    if (!ev.ok()) return ev.error();
    out.push_back(*ev);
  }
}

TEST(CheckPromptTest, FirstProblemInOrder) {
  std::string big(kMaxPrompt, 'a');
  std::string tooBig(kMaxPrompt + 1, 'a');
  // The cases are chosen so that each check wins over the later ones: an oversized text with a bad
  // first byte still reports ErrPromptTooLong, and exactly kMaxPrompt bytes passes.
  std::string tooBigAndBad = tooBig;
  tooBigAndBad[0] = '\xff';
  struct Case {
    std::string name;
    std::string text;
    base::Error want;
  } cases[] = {
      {"empty", "", ErrEmptyPrompt},
      {"one byte", "a", {}},
      {"exactly the limit", big, {}},
      {"one byte over", tooBig, ErrPromptTooLong},
      {"over and not text", tooBigAndBad, ErrPromptTooLong},
      {"invalid byte", "caf\xe9", ErrPromptNotText},
      {"cut character", "\xe2\x82", ErrPromptNotText},
      {"surrogate", "\xed\xa0\x80", ErrPromptNotText},
      {"multi-byte text", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", {}},
  };
  for (const auto& c : cases) {
    base::Error got = CheckPrompt(c.text);
    EXPECT_TRUE(got == c.want) << c.name << ": " << got;
  }
  // Pins the exact message of ErrPromptTooLong.
  EXPECT_EQ(ErrPromptTooLong.Text(), "the prompt is longer than 16 MiB");
}

TEST(PromptPayloadTest, InlineOnlyWhenSmall) {
  // A text whose escaped form brings the payload to `size` bytes.
  size_t overhead = PromptPayload("a", "", false).payload.size() - 1;
  // A '"' is written as two bytes, so k/2 quotes plus one 'a' when k is odd escape to exactly k
  // bytes, which brings the payload to size bytes. The raw text is about half of k, far under
  // kMaxInlinePrompt, so only the payload bound decides these cases.
  auto escapedTo = [&](size_t size) {
    size_t k = size - overhead;
    return std::string(k / 2, '"') + std::string(k % 2, 'a');
  };
  struct Case {
    std::string name;
    std::string text;
    bool inlined;
  } cases[] = {
      {"at the inline limit", std::string(kMaxInlinePrompt, 'a'), true},
      {"one byte over it", std::string(kMaxInlinePrompt + 1, 'a'), false},
      // Escaped, these no longer fit the payload.
      {"escapes past the payload limit", std::string(kMaxInlinePrompt, '<'), false},
      {"payload one byte under its limit", escapedTo(kMaxInlinePayload - 1), true},
      {"payload at its limit", escapedTo(kMaxInlinePayload), false},
  };
  // Every payload must decode as JSON. Inline ones carry the text and no length; the others carry
  // a length equal to the raw byte count and no text.
  for (const auto& c : cases) {
    PromptOpening o = PromptPayload(c.text, "", false);
    EXPECT_EQ(o.inline_, c.inlined) << c.name;
    auto v = json::ParseValue(o.payload);
    ASSERT_TRUE(v.ok()) << c.name;
    if (c.inlined) {
      // The check is EXPECT_LT because kMaxInlinePayload is an exclusive bound.
      EXPECT_LT(o.payload.size(), kMaxInlinePayload) << c.name;
      EXPECT_EQ(str(*v, "text"), c.text) << c.name;
      EXPECT_EQ(v->Find("length"), nullptr) << c.name;
    } else {
      EXPECT_EQ(v->Find("text"), nullptr) << c.name;
      ASSERT_NE(v->Find("length"), nullptr) << c.name;
      EXPECT_EQ(v->Find("length")->Int64(), static_cast<int64_t>(c.text.size())) << c.name;
    }
  }
}

TEST(PromptPayloadTest, Form) {
  // Pins the exact bytes and key order: "thinking" appears only when true, the default whenBusy is
  // followUp, and a text of kMaxInlinePrompt + 1 = 61441 bytes goes as "length".
  EXPECT_EQ(PromptPayload("hi", "", false).payload,
            R"({"kind":"agent","op":"prompt","text":"hi","whenBusy":"followUp"})");
  EXPECT_EQ(PromptPayload("hi", "steer", true).payload,
            R"({"kind":"agent","op":"prompt","text":"hi","whenBusy":"steer","thinking":true})");
  EXPECT_EQ(PromptPayload(std::string(kMaxInlinePrompt + 1, 'a'), "reject", false).payload,
            R"({"kind":"agent","op":"prompt","length":61441,"whenBusy":"reject"})");
  // Watch options that are empty or false are left out of the payload.
  EXPECT_EQ(WatchPayload("", false, false), R"({"kind":"agent","op":"watch"})");
  EXPECT_EQ(WatchPayload("e7", true, true),
            R"({"kind":"agent","op":"watch","since":"e7","thinking":true,"busy":true})");
}

TEST(ParseEventTest, SkipsWhatIsNoEvent) {
  // Each line fails for a different reason: it is blank, not an object, has no "t" or an empty or
  // non-string "t", has a field of the wrong type, is a cut-off object, or is a JSON value that is
  // not an object.
  const char* skipped[] = {
      "",
      "   ",
      "[1,2]",
      R"({"id":"x"})",
      R"({"t":""})",
      R"({"t":1})",
      R"({"t":"text","delta":5})",
      R"({"t":"tool","ok":"yes"})",
      R"({"t":"text")",
      "null",
      "\"t\"",
  };
  for (const char* line : skipped) EXPECT_FALSE(ParseEvent(line)) << line;
}

TEST(ParseEventTest, Fields) {
  std::string line =
      R"({"t":"tool-result","id":"e1","text":"x","delta":"d","delivered":"p1","call":"c1","name":"grep",)"
      R"("summary":"2 hits","ok":false,"state":"end","reason":"stop","message":"m","detail":"dd","busy":true,"extra":[1]})";
  // Every known field is read, the unknown "extra" member is ignored, and Line keeps the line as
  // it was received.
  auto ev = ParseEvent(line);
  ASSERT_TRUE(ev);
  Event want{.T = "tool-result",
             .ID = "e1",
             .Text = "x",
             .Delta = "d",
             .Delivered = "p1",
             .Call = "c1",
             .Name = "grep",
             .Summary = "2 hits",
             .OK = false,
             .State = "end",
             .Reason = "stop",
             .Message = "m",
             .Detail = "dd",
             .Busy = true,
             .Line = line};
  EXPECT_EQ(*ev, want);
  // An "ok" of null reads as no value rather than as false.
  auto noOK = ParseEvent(R"({"t":"tool-result","ok":null})");
  ASSERT_TRUE(noOK);
  EXPECT_FALSE(noOK->OK.has_value());
  // Encoding gives the same event back.
  auto again = ParseEvent(EncodeEvent(want));
  ASSERT_TRUE(again);
  again->Line = line;
  EXPECT_EQ(*again, want);
}

TEST(ParseEventTest, LineIsSafeForATerminal) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"{\"t\":\"text\",\"delta\":\"a\xc2\x9b"
       "2J\xe2\x80\xa8\xff\x7f\xc3\xa9\"}",
       "{\"t\":\"text\",\"delta\":\"a\\u009b2J\\u2028\\ufffd\\u007f\xc3\xa9\"}"},
      {"{\"t\":\"x\",\r\t\"id\":\"\xe2\x80\xa9\"}", R"({"t":"x",  "id":"\u2029"})"},
      // Bidi embeddings, overrides and isolates would reorder the line.
      {"{\"t\":\"x\",\"text\":\"a\xe2\x80\xaa\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9\xe2\x80\x8f\"}",
       R"({"t":"x","text":"a\u202a\u202e\u2066\u2069)"
       "\xe2\x80\x8f\"}"},
      {R"({"t":"x","text":"\\\"\u009b"})", R"({"t":"x","text":"\\\"\u009b"})"},
  };
  // Each input's Line must equal the escaped form written in the case, and reparsing that Line
  // must give the same event, so the escaping changes no value. In the second case, the "\r\t"
  // between tokens comes back as two spaces.
  for (const auto& c : cases) {
    auto ev = ParseEvent(c.in);
    ASSERT_TRUE(ev) << c.in;
    EXPECT_EQ(ev->Line, c.want) << c.in;
    // The same event, read from the safe line.
    auto again = ParseEvent(ev->Line);
    ASSERT_TRUE(again) << ev->Line;
    again->Line = ev->Line;
    EXPECT_EQ(*again, *ev) << c.in;
  }
  // A replay's rewritten line stays safe as well.
  Tracker t;
  ASSERT_TRUE(t.Filter(*ParseEvent(R"({"t":"text","id":"m","delta":"ab"})")));
  t.Reconnected();
  auto shown = t.Filter(*ParseEvent(R"({"t":"text","id":"m","delta":"ab\u009bc"})"));
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->Line, R"({"t":"text","id":"m","delta":"\u009bc"})");
}

TEST(MapErrorTest, Table) {
  // plain is not a reset at all and shows that MapError leaves such an error as it is.
  base::Error plain = base::Error::New("boom");
  struct Case {
    std::string name;
    base::Error in;
    base::Error want;  // null: the input unchanged
    std::string refusal;
  } cases[] = {
      {"link EBUSY", link::NewResetError("EBUSY", "", true), ErrBusy, ""},
      {"link EACCES drops the message", link::NewResetError("EACCES", "not from here", true), ErrRefused, ""},
      {"link EOPNOTSUPP", link::NewResetError("EOPNOTSUPP", "", true), ErrRefused, ""},
      {"agent EACCES keeps the message", NewResetError("EACCES", "ask the owner", true), ErrRefused, "ask the owner"},
      {"agent EOPNOTSUPP without a message", NewResetError("EOPNOTSUPP", "", true), ErrRefused, ""},
      {"agent EBUSY", base::Wrap(NewResetError("EBUSY", "later", true), "open"), ErrBusy, ""},
      {"local reset", link::NewResetError("EACCES", "", false), {}, ""},
      {"other code", link::NewResetError("EIO", "disk", true), {}, ""},
      {"not a reset", plain, {}, ""},
  };
  // With no want, the result must be the very input; otherwise it must wrap the wanted error.
  // Refusal gives a message only for the agent's own EACCES resets, and then the error's Text is
  // that message alone. A wrapped EBUSY still maps, and the local reset passes through.
  for (const auto& c : cases) {
    base::Error got = MapError(c.in);
    if (!c.want) {
      EXPECT_TRUE(got == c.in) << c.name << ": " << got;
    } else {
      EXPECT_TRUE(base::Is(got, c.want)) << c.name << ": " << got;
    }
    EXPECT_EQ(Refusal(got), c.refusal) << c.name;
    if (!c.refusal.empty()) {
      EXPECT_EQ(got.Text(), c.refusal) << c.name;
    }
  }
  // An agent reset's Text is "message (CODE)", or just the code when the message is empty.
  EXPECT_EQ(NewResetError("EIO", "disk full", true).Text(), "disk full (EIO)");
  EXPECT_EQ(NewResetError("EIO", "", true).Text(), "EIO");
}

TEST(TrackerTest, ReconnectShowsOnlyNewBytes) {
  Tracker t;
  // Builds a text event whose Line is encoded from its fields, so a rewritten Line can be compared
  // byte for byte.
  auto text = [](std::string id, std::string delta) {
    Event ev{.T = "text", .ID = std::move(id), .Delta = std::move(delta)};
    ev.Line = EncodeEvent(ev);
    return ev;
  };
  ASSERT_TRUE(t.Filter(text("m1", "Hel")));
  ASSERT_TRUE(t.Filter(text("m1", "lo")));
  // Since follows the id of the newest event.
  EXPECT_EQ(t.Since(), "m1");
  t.Reconnected();
  // The replay repeats the 5 bytes shown and adds 3.
  auto shown = t.Filter(text("m1", "Hello, w"));
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->Delta, ", w");
  EXPECT_EQ(shown->Line, R"({"t":"text","id":"m1","delta":", w"})");
  // Wholly repeated deltas are not shown; later ones are, as they are.
  t.Reconnected();
  EXPECT_FALSE(t.Filter(text("m1", "Hello")));
  EXPECT_FALSE(t.Filter(text("m1", ", w")));
  auto next = t.Filter(text("m1", "orld"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Delta, "orld");
}

TEST(TrackerTest, CutInsideACharacterDropsItsRest) {
  Tracker t;
  // Events are built by hand here; the first needs no Line.
  ASSERT_TRUE(t.Filter({.T = "thinking", .ID = "k", .Delta = "abc"}));
  t.Reconnected();
  // "€" is three bytes; the 3 bytes shown end inside it.
  auto shown = t.Filter({.T = "thinking",
                         .ID = "k",
                         .Delta = "ab\xe2\x82\xac"
                                  "d",
                         .Line = "not json"});
  // 3 bytes were printed, and the replay's byte 3 is the second byte of "€", so its two
  // continuation bytes are skipped and "d" remains. Line "not json" does not decode, so it is left
  // unchanged.
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->Delta, "d");
  EXPECT_EQ(shown->Line, "not json");
}

TEST(TrackerTest, OtherEventsShowOncePerID) {
  Tracker t;
  Event tool{.T = "tool", .ID = "t1", .Name = "grep"};
  // A non-text event shows once per id, and Reconnected does not clear that.
  EXPECT_TRUE(t.Filter(tool));
  EXPECT_FALSE(t.Filter(tool));
  t.Reconnected();
  EXPECT_FALSE(t.Filter(tool));
  // Events without an id show every time and leave Since at "t1".
  Event noID{.T = "notice", .Text = "hi"};
  EXPECT_TRUE(t.Filter(noID));
  EXPECT_TRUE(t.Filter(noID));
  EXPECT_EQ(t.Since(), "t1");
  // Resume with a short id replaces Since.
  t.Resume("e9");
  EXPECT_EQ(t.Since(), "e9");
}

TEST(TrackerTest, ARewrittenLineKeepsThePagesObject) {
  struct Case {
    std::string name, first, replay, want;
  } cases[] = {
      {"key order, spacing and number spellings", R"({"id":"m","delta":"ab","t":"text"})",
       R"({"id":"m", "delta" : "abc","n":1.50,"t":"text","x":{"b":1,"a":2e0}})",
       R"({"id":"m", "delta" : "c","n":1.50,"t":"text","x":{"b":1,"a":2e0}})"},
      {"escapes elsewhere stay as sent", R"({"t":"thinking","id":"k","delta":"ab"})",
       R"({"t":"thinking","text":"\u0041\/","id":"k","delta":"abc<d"})",
       R"({"t":"thinking","text":"\u0041\/","id":"k","delta":"c<d"})"},
      {"a twice-named delta is cut in both places", R"({"t":"text","id":"m","delta":"ab"})",
       R"({"delta":"zz","t":"text","id":"m","delta":"abc"})", R"({"delta":"c","t":"text","id":"m","delta":"c"})"},
  };
  // Each case prints "ab", then replays a longer delta. The rewritten Line must differ from the
  // replay only in its delta values, and reparsing it must give the same Delta; in the third case
  // the earlier "zz" member becomes "c" as well.
  for (const auto& c : cases) {
    Tracker t;
    ASSERT_TRUE(t.Filter(*ParseEvent(c.first))) << c.name;
    t.Reconnected();
    auto shown = t.Filter(*ParseEvent(c.replay));
    ASSERT_TRUE(shown) << c.name;
    EXPECT_EQ(shown->Line, c.want) << c.name;
    EXPECT_EQ(ParseEvent(shown->Line)->Delta, shown->Delta) << c.name;
  }
}

TEST(TrackerTest, LongIDsHoldNoMoreThanShortOnes) {
  // Ids of a megabyte each, as a page may send them (lines go up to 4 MiB).
  constexpr size_t kIDs = 64, kIDSize = size_t{1} << 20;
  // The numeric suffix after the long run of 'i' makes the ids differ only at their ends, so the
  // keys must tell ids apart by more than a prefix.
  auto id = [](size_t i) { return std::string(kIDSize, 'i') + std::to_string(i); };
  const int64_t before = testkit::HeapInUse();
  {
    Tracker t;
    for (size_t i = 0; i < kIDs; i++) {
      ASSERT_TRUE(t.Filter({.T = "tool", .ID = id(i)}));
      ASSERT_TRUE(t.Filter({.T = "text", .ID = id(i) + "m", .Delta = "x"}));
    }
    // None can go back to wendle as the next watch's "since".
    EXPECT_LT(testkit::HeapInUse() - before, 8 << 20);
    // No id fits a watch payload, so Since stays empty and LeftOut is set.
    EXPECT_EQ(t.Since(), "");
    EXPECT_TRUE(t.LeftOut());
    // Long ids are still told apart and recognised.
    for (size_t i = 0; i < kIDs; i++) EXPECT_FALSE(t.Filter({.T = "tool", .ID = id(i)})) << i;
    EXPECT_TRUE(t.Filter({.T = "tool", .ID = id(0) + "x"}));
    // After Reconnected, recv is 0 and printed is 1, so the replayed one-byte delta is dropped.
    t.Reconnected();
    EXPECT_FALSE(t.Filter({.T = "text", .ID = id(3) + "m", .Delta = "x"}));
  }
}

TEST(TrackerTest, AnIDThatCannotGoBackIsNotTakenAsSince) {
  // Measured as the id will be in the watch's open payload, escapes and
  // every option included: one that fills the frame exactly still goes.
  const size_t room = link::kMaxPayload - (WatchPayload("x", true, true).size() - 1);
  struct Case {
    std::string name, id;
    bool taken;
  } cases[] = {
      {"short", "e2", true},
      {"fills the frame", std::string(room, 'i'), true},
      {"one byte over", std::string(room + 1, 'i'), false},
      {"quotes, escaped to two bytes each", std::string(room / 2 + 1, '"'), false},
      {"controls, escaped to six bytes each", std::string(room / 6 + 1, '\x01'), false},
      {"a megabyte", std::string(size_t{1} << 20, 'i'), false},
  };
  // SinceFits must agree with measuring the payload directly: room/2 + 1 quotes escape to more
  // than room bytes at two bytes each, and room/6 + 1 control bytes do the same at six bytes each.
  for (const auto& c : cases) {
    EXPECT_EQ(SinceFits(c.id), c.taken) << c.name;
    EXPECT_EQ(WatchPayload(c.id, true, true).size() <= link::kMaxPayload, c.taken) << c.name;
    // "e1" is taken first, so an id that cannot go back leaves Since at "e1". That id is still
    // held back as shown after Reconnected.
    Tracker t;
    ASSERT_TRUE(t.Filter({.T = "tool", .ID = "e1"}));
    ASSERT_TRUE(t.Filter({.T = "tool", .ID = c.id}));
    EXPECT_EQ(t.Since(), c.taken ? c.id : "e1") << c.name;
    EXPECT_EQ(t.LeftOut(), !c.taken) << c.name;
    // What a watch from the earlier id replays is still held back.
    t.Reconnected();
    EXPECT_FALSE(t.Filter({.T = "tool", .ID = c.id})) << c.name;
    // On a fresh tracker, Resume leaves Since empty when the id does not fit.
    Tracker resumed;
    resumed.Resume(c.id);
    EXPECT_EQ(resumed.Since(), c.taken ? c.id : "") << c.name;
    EXPECT_EQ(resumed.LeftOut(), !c.taken) << c.name;
  }
}

TEST(TrackerTest, ForgetsTheOldestIDsPastItsBound) {
  Tracker t;
  // Feeds kMaxTrackedIDs + 1 distinct ids, so inserting the last one evicts "id0", the first
  // inserted.
  for (size_t i = 0; i <= Tracker::kMaxTrackedIDs; i++) {
    ASSERT_TRUE(t.Filter({.T = "tool", .ID = "id" + std::to_string(i)}));
  }
  // The newest are still known; the first one has been forgotten.
  EXPECT_FALSE(t.Filter({.T = "tool", .ID = "id" + std::to_string(Tracker::kMaxTrackedIDs)}));
  EXPECT_TRUE(t.Filter({.T = "tool", .ID = "id0"}));
}

// ---- over a link ----

TEST(PromptTest, InlineEventsAndDelivered) {
  // The fake accepts with delivered "p1" and writes a text event, a blank line, an array, an
  // object without "t", a line that is not JSON, a delivered event ending in "\r\n", and an end
  // event with no line end.
  FakeWendle w([](const json::Value&) {
    return Reply{
        .accept = R"({"delivered":"p1"})",
        .out = {"{\"t\":\"text\",\"id\":\"m1\",\"delta\":\"Hi\"}\n", "\n", "[1]\n", "{\"id\":\"x\"}\n", "garbage\n",
                "{\"t\":\"delivered\",\"delivered\":\"p2\"}\r\n", "{\"t\":\"end\",\"reason\":\"done\"}"}};
  });
  auto s = loop::BlockOn(Prompt({}, w.link(), "hello", "", true));
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ((*s)->Delivered, "p1");
  std::vector<Event> evs;
  EXPECT_TRUE(base::Is(drain(**s, evs), base::ErrEOF));
  // Only the text, delivered and end events come through. The delivered line's "\r\n" is trimmed
  // from Line, and its id replaces "p1".
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0].Delta, "Hi");
  EXPECT_EQ(evs[1].T, "delivered");
  EXPECT_EQ(evs[1].Line, R"({"t":"delivered","delivered":"p2"})");
  EXPECT_EQ(evs[2].T, "end");  // the last line, without a line end
  EXPECT_EQ((*s)->Delivered, "p2");
  // The inline prompt went in the open payload, so no stream data arrived.
  auto seen = w.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(str(seen[0].open, "text"), "hello");
  EXPECT_EQ(str(seen[0].open, "whenBusy"), "followUp");
  EXPECT_TRUE(seen[0].open.Find("thinking")->GetBool());
  EXPECT_EQ(seen[0].data, "");
}

TEST(PromptTest, LargePromptsFollowAsData) {
  // Uses one size just past the inline limit and one at kMaxPrompt, both of which travel as stream
  // data.
  for (size_t size : {kMaxInlinePrompt + 1, kMaxPrompt}) {
    FakeWendle w([](const json::Value&) { return Reply{.accept = R"({"delivered":"p"})"}; });
    std::string text(size, 'x');
    // A different last byte shows that the tail arrived.
    text.back() = 'y';
    auto s = loop::BlockOn(Prompt({}, w.link(), text, "steer", false));
    ASSERT_TRUE(s.ok()) << s.error();
    std::vector<Event> evs;
    EXPECT_TRUE(base::Is(drain(**s, evs), base::ErrEOF));
    auto seen = w.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].open.Find("length")->Int64(), static_cast<int64_t>(size));
    EXPECT_EQ(seen[0].open.Find("text"), nullptr);
    // Comparing with EXPECT_TRUE prints only the sizes on failure, not the two texts.
    EXPECT_TRUE(seen[0].data == text) << "got " << seen[0].data.size() << " bytes of " << size;
  }
}

TEST(PromptTest, RefusalsAndChecks) {
  struct Case {
    std::string name;
    std::string reset;
    std::vector<std::string> caps;
    base::Error want;
  } cases[] = {
      {"EACCES", "EACCES: not from this device", {"agent"}, ErrRefused},
      {"EOPNOTSUPP", "EOPNOTSUPP", {"agent"}, ErrRefused},
      {"EBUSY", "EBUSY: busy", {"agent"}, ErrBusy},
      {"no agent capability", "", {"tcp"}, ErrRefused},
  };
  // EACCES, EOPNOTSUPP and EBUSY resets map to agent errors with no refusal text. Without the
  // "agent" capability the link is not Allowed, so Prompt fails before opening and the fake sees
  // nothing.
  for (const auto& c : cases) {
    FakeWendle w([&](const json::Value&) { return Reply{.reset = c.reset}; }, c.caps);
    auto s = loop::BlockOn(Prompt({}, w.link(), "hello", "reject", false));
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_TRUE(base::Is(s.error(), c.want)) << c.name << ": " << s.error();
    EXPECT_EQ(Refusal(s.error()), "") << c.name;
    EXPECT_EQ(w.seen().size(), c.caps[0] == "agent" ? 1u : 0u) << c.name;
  }
  // Other resets come back as they are.
  FakeWendle w([](const json::Value&) { return Reply{.reset = "EIO: disk"}; });
  auto s = loop::BlockOn(Prompt({}, w.link(), "hello", "", false));
  ASSERT_FALSE(s.ok());
  // An EIO reset is no refusal, so it comes back as the link's ResetError with its code.
  auto* rr = base::As<link::ResetError>(s.error());
  ASSERT_NE(rr, nullptr) << s.error();
  EXPECT_EQ(rr->Code(), "EIO");
  // A bad prompt opens nothing.
  auto bad = loop::BlockOn(Prompt({}, w.link(), "", "", false));
  EXPECT_TRUE(bad.error() == ErrEmptyPrompt);
  EXPECT_EQ(w.seen().size(), 1u);
}

TEST(StreamTest, EventLineLimit) {
  // A line of exactly the limit, its line end included, is read; one byte
  // more resets the stream.
  std::string atLimit = R"({"t":"text","delta":")" + std::string(kMaxLine - 24, 'a') + "\"}\n";
  ASSERT_EQ(atLimit.size(), kMaxLine);
  std::string over = R"({"t":"text","delta":")" + std::string(kMaxLine - 23, 'a') + "\"}\n";
  // .end = false keeps the fake's side open, so the reset it records can only come from the
  // reader.
  FakeWendle w([&](const json::Value&) { return Reply{.out = {atLimit, over, "{\"t\":\"end\"}\n"}, .end = false}; });
  auto s = loop::BlockOn(Watch({}, w.link(), "", false, false));
  ASSERT_TRUE(s.ok()) << s.error();
  auto first = loop::BlockOn((*s)->Next());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->Delta.size(), kMaxLine - 24);
  auto second = loop::BlockOn((*s)->Next());
  EXPECT_TRUE(second.error() == ErrLineTooLong) << second.error();
  // The reset reaches the fake asynchronously, so the test waits for finished() before reading its
  // code.
  ASSERT_TRUE(testkit::WaitUntil([&] { return w.finished() == 1; }, "wendle to see the reset"));
  EXPECT_EQ(w.seen()[0].reset, "EMSGSIZE");
}

TEST(StreamTest, LinesAcrossManySmallWrites) {
  // Each byte goes as its own write, three lines over, so every line is assembled across many
  // reads.
  std::vector<std::string> out;
  std::string line = R"({"t":"text","id":"m","delta":"piece by piece"})"
                     "\n";
  for (int i = 0; i < 3; i++) {
    for (char c : line) out.emplace_back(1, c);
  }
  FakeWendle w([&](const json::Value&) { return Reply{.out = out}; });
  auto s = loop::BlockOn(Watch({}, w.link(), "", false, false));
  ASSERT_TRUE(s.ok()) << s.error();
  std::vector<Event> evs;
  EXPECT_TRUE(base::Is(drain(**s, evs), base::ErrEOF));
  ASSERT_EQ(evs.size(), 3u);
  for (const auto& ev : evs) EXPECT_EQ(ev.Delta, "piece by piece");
}

TEST(WatchTest, PayloadAndAccept) {
  struct Case {
    std::string accept;
    std::string head;
    bool gap;
    std::optional<bool> busy;
  } cases[] = {
      {R"({"head":"e9","gap":true,"busy":false})", "e9", true, false},
      {R"({"head":"e3","busy":true})", "e3", false, true},
      {R"({"head":"e3"})", "e3", false, std::nullopt},
      {"[1]", "", false, std::nullopt},
      {R"({"head":5,"busy":true})", "", false, true},
  };
  // The cases are all three fields; busy with no gap; no busy, which stays nullopt; a non-object
  // accept, which leaves every default; and a "head" that is not a string, which drops head and
  // gap but keeps busy.
  for (const auto& c : cases) {
    FakeWendle w([&](const json::Value&) { return Reply{.accept = c.accept}; });
    auto s = loop::BlockOn(Watch({}, w.link(), "e1", true, true));
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ((*s)->Head, c.head) << c.accept;
    EXPECT_EQ((*s)->Gap, c.gap) << c.accept;
    EXPECT_EQ((*s)->Busy, c.busy) << c.accept;
    auto open = w.seen()[0].open;
    EXPECT_EQ(str(open, "op"), "watch");
    EXPECT_EQ(str(open, "since"), "e1");
    // The watch asked for busy reports, so "busy" is in its open payload.
    EXPECT_TRUE(open.Find("busy")->GetBool());
  }
}

TEST(WatchTest, ReconnectWithoutRepeatedText) {
  // The first stream ends mid-message; the second replays from the last
  // event shown.
  FakeWendle w([](const json::Value& open) {
    // The first open has no "since" and gets the first page; any later open gets the replay, which
    // starts over from the tool event.
    if (str(open, "since") == "<absent>") {
      return Reply{.out = {R"({"t":"tool","id":"t1","name":"grep"})"
                           "\n",
                           R"({"t":"text","id":"m1","delta":"Hello, "})"
                           "\n",
                           R"({"t":"text","id":"m1","delta":"wor"})"
                           "\n"}};
    }
    return Reply{.out = {R"({"t":"tool","id":"t1","name":"grep"})"
                         "\n",
                         R"({"t":"text","id":"m1","delta":"Hello, wor"})"
                         "\n",
                         R"({"t":"text","id":"m1","delta":"ld"})"
                         "\n"}};
  });
  Tracker t;
  std::string shown;
  int tools = 0;
  // Round one shows the tool and 10 text bytes and leaves Since at "m1". Round two drops the tool,
  // as already shown, and "Hello, wor" (0..10, all printed), then shows "ld" whole.
  for (int round = 0; round < 2; round++) {
    // Reconnected before the first round does nothing harmful, since the tracker holds nothing
    // yet.
    t.Reconnected();
    auto s = loop::BlockOn(Watch({}, w.link(), t.Since(), false, false));
    ASSERT_TRUE(s.ok()) << s.error();
    std::vector<Event> evs;
    base::Error end = drain(**s, evs);
    EXPECT_TRUE(base::Is(end, base::ErrEOF)) << end;
    for (const auto& ev : evs) {
      auto f = t.Filter(ev);
      if (!f) continue;
      if (f->T == "tool") tools++;
      shown += f->Delta;
    }
  }
  EXPECT_EQ(shown, "Hello, world");
  EXPECT_EQ(tools, 1);
  // The second open's since is the newest id from the first round.
  EXPECT_EQ(str(w.seen()[1].open, "since"), "m1");
}

TEST(StreamTest, CloseAndCancelEndAWaitingRead) {
  // .end = false keeps the stream open with nothing to read, so each Next waits.
  FakeWendle w([](const json::Value&) { return Reply{.end = false}; });
  auto s = loop::BlockOn(Watch({}, w.link(), "", false, false));
  ASSERT_TRUE(s.ok()) << s.error();
  // A read given up at its context's end leaves the stream as it was.
  for (bool cancel : {true, false}) {
    // One round cancels from another thread and the other lets a 50 ms deadline pass; both must
    // end Next with the context's own error.
    std::pair<base::Context, base::Canceler> c = cancel ? base::WithCancel({}) : base::WithTimeout({}, 50ms);
    std::jthread canceler([&] {
      if (cancel) c.second.Cancel();
    });
    auto ev = loop::BlockOn((*s)->Next(c.first));
    EXPECT_TRUE(base::Is(ev.error(), cancel ? base::ErrCanceled : base::ErrDeadlineExceeded)) << ev.error();
  }
  // After both abandoned reads, the stream still delivers a pushed line, so neither lost state.
  w.Push(R"({"t":"notice","text":"still here"})"
         "\n");
  auto ev = loop::BlockOn((*s)->Next());
  ASSERT_TRUE(ev.ok()) << ev.error();
  EXPECT_EQ(ev->Text, "still here");
  // Close from another thread ends a read that waits.
  std::jthread closer([&] { (*s)->Close(); });
  auto last = loop::BlockOn((*s)->Next());
  EXPECT_FALSE(last.ok());
  closer.join();
  ASSERT_TRUE(testkit::WaitUntil([&] { return w.finished() == 1; }, "wendle to see the reset"));
  EXPECT_EQ(w.seen()[0].reset, "ECANCELED");
}

TEST(AbortTest, ReadsToTheEnd) {
  for (bool aborted : {true, false}) {
    // The accept carries the answer; Abort reads and drops the run-end event that follows.
    FakeWendle w([&](const json::Value&) {
      return Reply{.accept = aborted ? R"({"aborted":true})" : R"({"aborted":false})",
                   .out = {R"({"t":"run","state":"end","reason":"aborted"})"
                           "\n"}};
    });
    auto got = loop::BlockOn(Abort({}, w.link()));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, aborted);
    EXPECT_EQ(str(w.seen()[0].open, "op"), "abort");
  }
  // An EACCES reset of the abort's open maps to ErrRefused.
  FakeWendle refused([](const json::Value&) { return Reply{.reset = "EACCES"}; });
  EXPECT_TRUE(loop::BlockOn(Abort({}, refused.link())).error() == ErrRefused);
}

}  // namespace
}  // namespace zelk::agent
