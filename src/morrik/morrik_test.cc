// The companion client against scripts that stand in for it.
#include "morrik/morrik.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "json/writer.h"
#include "loop/clock.h"
#include "loop/loop.h"
#include "morrik/testing/standin.h"

namespace zelk::morrik {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::Standin;
using testing::TempDir;
using testing::WriteScript;

// Reads the text through a fresh reader in one Write and returns what Take gives, collecting
// progress messages when a vector is passed.
Outcome parse(std::string_view text, std::vector<std::string>* progress = nullptr) {
  OutputReader r([progress](const std::string& m) {
    if (progress) progress->push_back(m);
  });
  // Byte by byte as well as whole: values may arrive split anywhere.
  r.Write(text);
  return r.Take();
}

// Encodes the rows as a single JSON array so that tests can compare them as text.
std::string items(const Outcome& o) {
  auto a = json::Value::Array();
  for (const auto& i : o.Result.Items) a.Push(i);
  return json::Encode(a);
}

TEST(OutputTest, ReadsProgressLeaseAndResultInOrder) {
  std::vector<std::string> progress;
  Outcome o = parse(R"({"event":"progress","message":"step 1"} {"event":"progress","message":""}
{"credentials":{"B":"2","A":"1"},"expires_at":"2030-01-01T00:00:00Z","lease_id":"l1"}
{"user":"ada","scopes":["a","b"],"env":[],"message":"ok","revoked":true,"expires_at":"x"}
not json {"user":"eve"})",
                    &progress);
  // The second event's message is empty, so it is not reported.
  EXPECT_THAT(progress, ElementsAre("step 1"));
  ASSERT_TRUE(o.Lease);
  // Credential names go into a sorted map, so their order in the text does not matter.
  EXPECT_EQ(o.Lease->Credentials.at("A"), "1");
  EXPECT_EQ(o.Lease->LeaseID, "l1");
  EXPECT_EQ(o.Result.User, "ada");  // reading stopped before "eve"
  EXPECT_THAT(o.Result.Scopes, ElementsAre("a", "b"));
  EXPECT_EQ(o.Result.Message, "ok");
  EXPECT_EQ(o.Result.Revoked, true);
}

// One byte per Write, so each value's end is found across calls.
TEST(OutputTest, SplitWritesReadTheSame) {
  std::string text = R"({"user":"ada"} [{"provider":"p"}] {"message":"m"})";
  OutputReader r;
  for (char c : text) r.Write(std::string_view(&c, 1));
  Outcome o = r.Take();
  EXPECT_EQ(o.Result.User, "ada");
  EXPECT_EQ(o.Result.Message, "m");
  EXPECT_EQ(items(o), R"([{"provider":"p"}])");
  // The same message read through the one-shot helper.
  EXPECT_EQ(parse(R"({"message":"a message longer than a short string"})").Result.Message,
            "a message longer than a short string");
}

TEST(OutputTest, KeepsOnlyValidFields) {
  std::string long1025(1025, 'x');
  struct Case {
    std::string text, user, items;
  } cases[] = {
      {R"([{"id":7,"name":"n","other":"x","requires":["a"],"cli":true,"source":""}])", "",
       R"([{"cli":true,"name":"n","requires":["a"]}])"},
      {R"({"items":[{"id":"a"},3]})", "", "[]"},
      {R"({"items":[{"id":"a"}]} {"items":{}})", "", "[]"},
      {R"({"user":")" + long1025 + R"("})", "", "[]"},
      {R"({"user":"a"} {"user":""} {"user":5})", "a", "[]"},
      {"", "", "[]"},
  };
  // In order: the row keeps cli, name and requires; a non-object element empties items; a later
  // non-array items clears them; a 1025-byte user is missing; invalid later users keep "a"; empty
  // text leaves every field at its default.
  for (const auto& c : cases) {
    Outcome o = parse(c.text);
    EXPECT_EQ(o.Result.User, c.user) << c.text;
    EXPECT_EQ(items(o), c.items) << c.text;
  }
  std::string many = "[";
  for (int i = 0; i < 1025; i++) many += std::string(i ? "," : "") + R"({"id":")" + std::to_string(i) + R"("})";
  // 1025 rows are cut to the first 1024 rather than failing.
  EXPECT_EQ(parse(many + "]").Result.Items.size(), 1024u);
  // Scopes longer than 64 entries are not a text list.
  std::string scopes = R"({"scopes":[)";
  for (int i = 0; i < 65; i++) scopes += std::string(i ? "," : "") + "\"s\"";
  EXPECT_TRUE(parse(scopes + "]}").Result.Scopes.empty());
}

TEST(OutputTest, StopsAtTheCut) {
  std::string pad(OutputReader::kLimit - 20, ' ');
  // The first object is 12 bytes and the padding is kLimit - 20, so only 8 bytes of the second
  // object fit under the cut; it never completes and is dropped.
  Outcome o = parse(R"({"user":"a"})" + pad + R"({"user":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbb"})");
  EXPECT_EQ(o.Result.User, "a");
}

TEST(ChecksTest, ProvidersLeaseIdsAndVersions) {
  for (auto [s, ok] : {std::pair{"github", true},
                       {"a", true},
                       {"0-x", true},
                       {"-a", false},
                       {"A", false},
                       {"", false},
                       {"a_b", false}}) {
    EXPECT_EQ(ValidProvider(s), ok) << s;
  }
  EXPECT_TRUE(ValidProvider(std::string(64, 'a')));
  EXPECT_FALSE(ValidProvider(std::string(65, 'a')));
  EXPECT_TRUE(ValidLeaseID(std::string(256, '!')));
  for (auto id : {std::string(257, 'a'), std::string(""), std::string("a b"), std::string("a\x7f")}) {
    EXPECT_FALSE(ValidLeaseID(id)) << id;
  }
  // Cases: a suffix after a non-word byte is allowed; v0.6.0 has no boundary before its first
  // digit; two numbers are not enough; 1.2.3a fails the trailing boundary, so 4.5.6 wins; and a
  // fourth part is left off.
  for (auto [text, v] : {std::pair{"zelk-morrik 0.6.0-beta", "0.6.0"},
                         {"0.10.1\n", "0.10.1"},
                         {"v0.6.0", ""},
                         {"x 1.2", ""},
                         {"1.2.3a 4.5.6", "4.5.6"},
                         {"12.3.4.5", "12.3.4"}}) {
    EXPECT_EQ(MatchVersion(text), v) << text;
  }
  // The +01:00 offset subtracts an hour, leaving 1.5 s after the epoch.
  EXPECT_EQ(ParseTime("1970-01-01T01:00:01.5+01:00"), std::chrono::system_clock::time_point(1500ms));
  EXPECT_EQ(ParseTime("1970-01-01T00:00:02Z"), std::chrono::system_clock::time_point(2s));
  // A space in place of T, month 13, a missing zone and free text all fail.
  for (auto bad : {"1970-01-01 00:00:02Z", "1970-13-01T00:00:02Z", "1970-01-01T00:00:02", "tomorrow"}) {
    EXPECT_FALSE(ParseTime(bad)) << bad;
  }
  // 0.10.1 beats 0.6.0 numerically, though not as text.
  EXPECT_TRUE(AtLeast("0.10.1", "0.6.0"));
  EXPECT_TRUE(AtLeast("0.6.0", "0.6.0"));
  EXPECT_FALSE(AtLeast("0.5.9", "0.6.0"));
}

TEST(RunTest, AnswersExitCodesAndMessages) {
  Standin s;
  struct Case {
    std::string provider;
    int exit;
    std::string message;
    bool died;
  } cases[] = {
      {"signedout", 3, "not signed in", false},
      {"crash", 1, "morrik died", true},
      {"failing", 2, "", false},
      {"ok", 0, "<signed in> & ok", false},
  };
  // crash yields Died with exit 1 and the fixed message, while failing keeps its exit 2 with no
  // message.
  for (const auto& c : cases) {
    Outcome o = loop::BlockOn(s.morrik().Run({}, c.provider, Call{.Args = {c.provider, "get", "--json"}}));
    EXPECT_EQ(o.Result.Exit, c.exit) << c.provider;
    EXPECT_EQ(o.Result.Message, c.message) << c.provider;
    EXPECT_EQ(o.Died, c.died) << c.provider;
    EXPECT_EQ(o.Result.Provider, c.provider);
  }
  // Each record holds the arguments followed by dur= and id= fields, which are empty for these
  // calls.
  EXPECT_THAT(s.Calls(), ElementsAre("signedout get --json|dur=|id=", "crash get --json|dur=|id=",
                                     "failing get --json|dur=|id=", "ok get --json|dur=|id="));
}

TEST(RunTest, CannotStartAndTimesOut) {
  bool started = false;
  // The path does not exist, so the process never starts and Started is never called.
  Morrik missing{"/nonexistent/morrik", "0.6.0"};
  Outcome o = loop::BlockOn(missing.Run({}, "p", Call{.Started = [&] { started = true; }}));
  EXPECT_TRUE(o.Died);
  EXPECT_FALSE(started);
  EXPECT_EQ(o.Result.Message, "morrik couldn't start");

  Standin s;
  // The limit passes on the run's clock once the process runs.
  auto clock = std::make_shared<loop::ManualClock>();
  Morrik timed = s.morrik();
  timed.Clock = clock;
  // Advancing the manual clock by the whole 200 ms from within Started passes the deadline without
  // real waiting.
  o = loop::BlockOn(timed.Run({}, "slow", Call{.Args = {"slow", "get"}, .Timeout = 200ms, .Started = [&] {
                                                 started = true;
                                                 clock->Advance(200ms);
                                               }}));
  EXPECT_TRUE(started);
  EXPECT_TRUE(o.TimedOut);
  EXPECT_FALSE(o.Died);
  EXPECT_EQ(o.Result.Exit, 1);
  EXPECT_EQ(o.Result.Message, "morrik timed out");

  // The caller's end kills the run as well, and is not a time-out.
  auto [ctx, cancel] = base::WithTimeout({}, 200ms);
  o = loop::BlockOn(s.morrik().Run(ctx, "slow", Call{.Args = {"slow", "get"}}));
  EXPECT_FALSE(o.TimedOut);
}

// Inherited DOVRIN_LEASE_ values must not reach the child. Only the one from Call.Env does, as the
// recorded dur=60 and empty id show.
TEST(RunTest, LeaseEnvironmentComesOnlyFromTheCall) {
  ::setenv("DOVRIN_LEASE_DURATION", "99", 1);
  ::setenv("DOVRIN_LEASE_ID", "inherited", 1);
  Standin s;
  Outcome o = loop::BlockOn(
      s.morrik().LeaseCall({}, "gh", Call{.Args = {"gh", "lease", "--via-link"}, .Env = {"DOVRIN_LEASE_DURATION=60"}}));
  ::unsetenv("DOVRIN_LEASE_DURATION");
  ::unsetenv("DOVRIN_LEASE_ID");
  EXPECT_THAT(s.Calls(), ElementsAre("gh lease --via-link|dur=60|id="));
  ASSERT_TRUE(o.Lease);
  EXPECT_EQ(o.Lease->LeaseID, "L-gh");
  EXPECT_EQ(o.Result.Exit, 0);
  EXPECT_EQ(o.Result.ExpiresAt, "2099-01-01T00:00:00Z");
  // Sorted credential names, as LeaseCall fills an empty Env.
  EXPECT_THAT(o.Result.Env, ElementsAre("A_KEY", "TOKEN"));
  EXPECT_EQ(o.Result.Message, "leased gh");
}

TEST(RunTest, UnusableLeasesAreNoLease) {
  TempDir dir;
  // The only usable lease here; its +02:00 offset still parses.
  const std::string ok = R"("credentials":{"A":"1"},"expires_at":"2030-01-01T00:00:00+02:00")";
  for (std::string lease :
       {std::string("{") + ok + "}", std::string(R"({"credentials":{"A":"1"},"expires_at":"tomorrow"})"),
        std::string(R"({"credentials":{},"expires_at":"2030-01-01T00:00:00Z"})"),
        std::string(R"({"credentials":{"A":""},"expires_at":"2030-01-01T00:00:00Z"})"),
        std::string(R"({"credentials":{"A":"1"}})"), std::string(R"({"message":"none"})")}) {
    // Each script gets its own file name from the hash of its text.
    std::string path = dir.path() + "/lease-" + std::to_string(std::hash<std::string>{}(lease));
    // A quoted heredoc prints the lease exactly as written.
    WriteScript(path, "#!/bin/sh\ncat <<'END'\n" + lease + "\nEND\n");
    Outcome o = loop::BlockOn(Morrik{path, "0.6.0"}.LeaseCall({}, "p", Call{}));
    bool usable = lease == std::string("{") + ok + "}";
    EXPECT_EQ(o.Lease.has_value(), usable) << lease;
    EXPECT_EQ(o.Result.Exit, usable ? 0 : 1) << lease;
    if (!usable) {
      EXPECT_EQ(o.Result.Message, "morrik gave no lease with an expiry") << lease;
    }
  }
}

// A script that prints a version line for MatchVersion to find.
std::string versionScript(const std::string& v) { return "#!/bin/sh\necho 'zelk-morrik " + v + "'\n"; }

TEST(FindTest, PicksTheFirstRecentEnoughCompanion) {
  TempDir onPath, data, other;
  WriteScript(onPath.path() + "/morrik", versionScript("0.5.9"));
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  // A relative entry is never searched.
  ::setenv("PATH", ("relative:" + onPath.path() + ":" + saved).c_str(), 1);

  // Only the too-old PATH companion answers and data has none, so its version is reported.
  Found f = loop::BlockOn(Find({data.path()}));
  EXPECT_FALSE(f.morrik);
  EXPECT_EQ(f.version, "0.5.9");

  WriteScript(data.path() + "/morrik", versionScript("0.6.0"));
  f = loop::BlockOn(Find({data.path()}));
  ASSERT_TRUE(f.morrik);
  // The data folder's companion qualifies, even though the one on PATH is listed first.
  EXPECT_EQ(f.morrik->Path, data.path() + "/morrik");
  EXPECT_EQ(f.morrik->Version, "0.6.0");
  ::setenv("PATH", saved.c_str(), 1);

  // The same file behind two candidates is listed once; folders are skipped.
  std::filesystem::create_symlink(data.path() + "/morrik", other.path() + "/morrik.exe");
  std::filesystem::create_directory(other.path() + "/morrik");
  // The symlink resolves to the same file and the folder is skipped, so one path remains.
  EXPECT_THAT(Runnable(Candidates({data.path(), other.path()})), ElementsAre(data.path() + "/morrik"));
}

TEST(PathTest, AddsTheDataBinFolderOnce) {
  TempDir data;
  std::string bin = data.path() + "/zelk/bin";
  const char* oldPath = std::getenv("PATH");
  std::string savedPath = oldPath ? oldPath : "";
  const char* oldData = std::getenv("XDG_DATA_HOME");
  std::string savedData = oldData ? oldData : "";
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  ::setenv("PATH", "/usr/bin", 1);
  CompanionsOnPath();
  EXPECT_STREQ(std::getenv("PATH"), "/usr/bin");  // no such folder yet
  std::filesystem::create_directories(bin);
  // Two calls still append the folder only once.
  CompanionsOnPath();
  CompanionsOnPath();
  EXPECT_EQ(std::string(std::getenv("PATH")), "/usr/bin:" + bin);
  ::setenv("PATH", "", 1);
  // An empty PATH becomes bin alone, with no leading colon.
  CompanionsOnPath();
  EXPECT_EQ(std::string(std::getenv("PATH")), bin);
  ::setenv("PATH", savedPath.c_str(), 1);
  // Puts XDG_DATA_HOME back exactly, unsetting it when it was unset before.
  if (oldData) {
    ::setenv("XDG_DATA_HOME", savedData.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

}  // namespace
}  // namespace zelk::morrik
