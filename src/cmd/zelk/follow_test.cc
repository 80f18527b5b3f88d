// zelk <join-url> follow as a user runs it, against the fake tray hub over
// TLS: its flags and the words around the join URL, a failed set-up, fatal
// and retryable hub failures, the unlink from the hub, the remembered
// device certificate, and the signal-only diagnosis. The runs that link
// with a leader in a browser are follow_chromium_test.cc.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/text.h"
#include "ctl/client.h"
#include "loop/loop.h"
#include "testkit/fake_host.h"
#include "testkit/fakehub/fake_hub.h"
#include "testkit/program.h"
#include "testkit/shown_secret.h"
#include "testkit/temp_dir.h"
#include "testkit/test_ca.h"
#include "testkit/wait.h"
#include "testpeer/process.h"
#include "zelk_paths.h"

namespace zelk::cmd {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// The testing build of the program, found under the build directory.
const std::string kZelk = std::string(ZELK_BINARY_DIR) + "/src/cmd/zelk/zelk_testing";

// A file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The output of a shell-free command line, such as openssl's.
std::string Output(const std::vector<std::string>& argv) {
  // argv[0] is the program and the rest are its arguments; on a nonzero exit the exit code and
  // standard error are returned in place of the output, so the failure shows in the test's
  // message.
  auto r = testkit::RunProgram(argv[0], {argv.begin() + 1, argv.end()});
  return r.exit == 0 ? r.out : "exit " + std::to_string(r.exit) + ": " + r.err;
}

// Lines that do not parse as JSON objects are skipped, so callers can pass every output line,
// status text included.
std::vector<bj::object> Events(const std::vector<std::string>& lines) {
  std::vector<bj::object> out;
  for (const auto& l : lines) {
    boost::system::error_code ec;
    auto v = bj::parse(l, ec);
    if (!ec && v.is_object()) out.push_back(v.as_object());
  }
  return out;
}

std::vector<bj::object> OfKind(const std::vector<bj::object>& events, std::string_view kind) {
  std::vector<bj::object> out;
  for (const auto& e : events) {
    // at throws if an object lacks an "event" key, so each line passed here must carry one.
    if (e.at("event") == bj::value(kind)) out.push_back(e);
  }
  return out;
}

class FollowProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca.ok());
    // Each test gets its own fake hub that serves TLS with the test CA; the token carries
    // "secretpart", which ExpectNoSecret looks for.
    auto h = testkit::FakeHub::Start(&ca);
    ASSERT_TRUE(h.ok()) << h.error();
    hub = std::move(*h);
    url = hub->JoinURL("tok.secretpart");
  }

  std::map<std::string, std::optional<std::string>> env() const {
    // HOME and the XDG directories point into the test's temp dir, so the state files and the
    // control socket land there; SSL_CERT_FILE makes the run trust the test CA; telemetry and
    // update checks are off by default.
    return {{"HOME", dir / "home"},         {"XDG_CONFIG_HOME", dir / "config"}, {"XDG_CACHE_HOME", dir / "cache"},
            {"SSL_CERT_FILE", ca.CAFile()}, {"ZELK_NO_TELEMETRY", "1"},          {"ZELK_NO_UPDATE_CHECK", "1"},
            {"ZELK_DEBUG", std::nullopt}};
  }

  testkit::ProgramResult run(std::vector<std::string> args,
                             std::map<std::string, std::optional<std::string>> extra = {}) {
    auto e = env();
    // Entries in `extra` replace the defaults; a nullopt is how a test drops a variable, as the
    // set-up failure test does with HOME and XDG_CONFIG_HOME.
    for (auto& [k, v] : extra) e[k] = v;
    return testkit::RunProgram(kZelk, args, e, 60s);
  }

  // A run to watch as it goes.
  std::unique_ptr<testpeer::ZelkProcess> start(
      std::vector<std::string> args, testpeer::ZelkProcess::Unread unread = testpeer::ZelkProcess::Unread::kNone) {
    std::vector<std::string> e;
    // ZelkProcess takes plain NAME=value strings, so each nullopt becomes an empty value here.
    for (const auto& [k, v] : env()) e.push_back(k + "=" + v.value_or(""));
    auto p = testpeer::ZelkProcess::Start(kZelk, args, e, unread);
    EXPECT_TRUE(p.ok()) << p.error();
    return p.ok() ? std::move(*p) : nullptr;
  }

  // What no output may show: the join URL or any part of its token.
  void ExpectNoSecret(const std::string& text) {
    // The token's tail and its head are looked for apart, so text that shows only one of them
    // still fails the test.
    EXPECT_EQ(text.find("secretpart"), std::string::npos) << text;
    EXPECT_EQ(text.find("tok."), std::string::npos) << text;
  }

  // Both state files live under XDG_CONFIG_HOME, which is inside the test's temp dir.
  std::string certsPath() const { return dir / "config/zelk/tray-certs.json"; }
  std::string joinPath() const { return dir / "config/zelk/tray-join.json"; }

  testkit::TempDir dir{"zelk-follow"};
  testkit::TempDir certs{"zelk-follow-ca"};
  testkit::TestCA ca{certs.path()};
  std::unique_ptr<testkit::FakeHub> hub;
  std::string url;
};

TEST_F(FollowProgramTest, UsageAndMistakes) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string err;  // the start of standard error
  } cases[] = {
      {{url, "follow", "--json", "--signal-only"}, 2, "zelk follow: --json and --signal-only don't go together\n"},
      {{url, "follow", "--native-screen-proof", "--native-screen"},
       2,
       "zelk follow: --native-screen-proof requires --native-screen and --json\n"},
      {{url, "follow", "more"}, 2, "zelk follow: unexpected arguments\n\nusage: zelk <join-url> follow [flags]"},
      {{url, "follow", "--bogus"}, 2, "zelk follow: flag provided but not defined: -bogus\n\nusage:"},
      {{url, "follow", "--sftp"}, 2, "zelk follow: --sftp needs --runner\n\nusage:"},
      {{url, "follow", "--timeout", "soon"}, 2, "zelk follow: invalid value \"soon\" for flag -timeout"},
      {{url}, 2, "zelk: a join URL must be followed by a command: follow, prompt, watch, wait, abort or agents\n"},
      {{url, "dance"}, 2, "zelk: a join URL must be followed by a command"},
      {{"https://hub.example/x/secretpart", "follow"},
       2,
       "zelk: not a tray join URL: want https://<host>/join/<token>\n"},
      {{"-", "follow"}, 2, "zelk: no join URL on stdin\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exit, c.exit) << c.args.back() << ": " << r.err;
    // rfind at position 0 returns 0 only when standard error starts with the expected text.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    // Some rejected inputs hold the token (such as the non-tray URL ending in "secretpart"), so
    // even a usage error must not echo it.
    ExpectNoSecret(r.err + r.out);
  }
  // None of the mistakes above gets as far as a request to the hub.
  EXPECT_TRUE(hub->Take("request").empty()) << "nothing is dialed before the flags are right";

  auto help = run({url, "follow", "--help"});
  EXPECT_EQ(help.exit, 0);
  EXPECT_EQ(help.out.rfind("usage: zelk <join-url> follow [flags]\n       zelk - follow [flags]\n", 0), 0u);
  // --signal-only and --timeout are accepted but left out of the help text.
  EXPECT_EQ(help.out.find("--signal-only"), std::string::npos);
  EXPECT_EQ(help.out.find("--timeout"), std::string::npos);
}

TEST_F(FollowProgramTest, ASetUpFailureWritesAnErrorAndClosed) {
  // With neither HOME nor XDG_CONFIG_HOME there is no config directory, so set-up fails before any
  // dial, and the JSON output still ends with closed.
  auto r = run({url, "follow", "--json"}, {{"HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}});
  EXPECT_EQ(r.exit, 1) << r.err;
  EXPECT_EQ(r.err, "zelk follow: no user config directory\n");
  EXPECT_EQ(r.out,
            "{\"schema\":1,\"event\":\"error\",\"message\":\"no user config directory\",\"retryable\":false}\n"
            "{\"schema\":1,\"event\":\"closed\",\"browsers\":[]}\n");
}

TEST_F(FollowProgramTest, NativeScreenIsUnavailableWithItsProofLine) {
  auto r = run({url, "follow", "--json", "--native-screen", "--native-screen-proof"});
  EXPECT_EQ(r.exit, 1) << r.err;
  const std::string want = "zelk follow: native screen peer is untrusted or unavailable\n";
  EXPECT_TRUE(r.err.size() >= want.size() && r.err.compare(r.err.size() - want.size(), want.size(), want) == 0)
      << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  // The proof report and the error may come in either order; "closed" is
  // last.
  std::sort(lines.begin(), lines.begin() + 2);
  EXPECT_EQ(lines[0], R"({"schema":1,"event":"error","message":"native screen peer is untrusted or unavailable",)"
                      R"("retryable":false})");
  EXPECT_EQ(lines[1], R"({"tokenMatched":null,"pidAgreed":null,"uidAgreed":null,"schema":1,)"
                      R"("event":"native-screen-verification","seq":1,"stage":"complete","lost":false})");
  EXPECT_EQ(lines[2], R"({"schema":1,"event":"closed","browsers":[]})");
  EXPECT_TRUE(hub->Take("request").empty()) << "nothing is dialed for a screen that cannot start";
}

TEST_F(FollowProgramTest, AFatalCodeStopsTheRunWithOne) {
  // The hub's set-up calls are asserted false throughout; here the tray fails with a fatal code.
  ASSERT_FALSE(hub->Tray("tok.secretpart", {{"mode", "fail"}, {"code", "TRAY_EXPIRED"}, {"error", "gone"}}));
  auto r = run({url, "follow", "--json"});
  EXPECT_EQ(r.exit, 1) << r.err;
  EXPECT_NE(r.err.find("zelk: wendle's tray has expired; get a new join URL from wendle (TRAY_EXPIRED)\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("zelk: exit off\n"), std::string::npos) << r.err;
  auto events = Events({});
  std::istringstream lines(r.out);
  std::vector<std::string> all;
  for (std::string l; std::getline(lines, l);) all.push_back(l);
  // Just three lines and no reconnecting: a fatal code ends the run after the first attempt.
  ASSERT_EQ(all.size(), 3u) << r.out;
  EXPECT_EQ(all[0], R"({"schema":1,"event":"connecting","mode":"tray"})");
  EXPECT_EQ(all[1], R"({"schema":1,"event":"error","message":"wendle's tray has expired; get a new join URL from )"
                    R"(wendle","code":"TRAY_EXPIRED","retryable":false})");
  EXPECT_EQ(all[2], R"({"schema":1,"event":"closed","browsers":[]})");
  ExpectNoSecret(r.err + r.out);

  // The device certificate is stored for the hub, the owner's alone, and
  // the fingerprint the run showed is the certificate's.
  struct stat st = {};
  ASSERT_EQ(::stat(certsPath().c_str(), &st), 0);
  // The certificate file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto file = bj::parse(ReadFile(certsPath())).as_object();
  ASSERT_EQ(file.at("hubs").as_array().size(), 1u);
  const auto& entry = file.at("hubs").as_array()[0].as_object();
  EXPECT_EQ(entry.at("origin"), bj::value(hub->Origin()));
  std::string pemPath = dir / "device.pem";
  // The PEM is written to a file so that openssl can read the certificate.
  std::ofstream(pemPath) << entry.at("pem").as_string().c_str();
  std::string fp = Output({"/usr/bin/openssl", "x509", "-in", pemPath, "-noout", "-fingerprint", "-sha256"});
  ASSERT_EQ(fp.rfind("sha256 Fingerprint=", 0), 0u) << fp;
  std::string shown = fp.substr(std::strlen("sha256 Fingerprint="));
  // Drops the newline that ends openssl's output, leaving the bare fingerprint.
  shown.pop_back();
  EXPECT_NE(r.err.find("zelk: new device, fingerprint sha-256 " + shown + "\n"), std::string::npos) << r.err;
  EXPECT_NE(Output({"/usr/bin/openssl", "x509", "-in", pemPath, "-noout", "-subject"}).find("CN = zelk"),
            std::string::npos);

  // The next run knows the device.
  r = run({url, "follow"});
  EXPECT_NE(r.err.find("zelk: device, fingerprint sha-256 " + shown + "\n"), std::string::npos) << r.err;
}

TEST_F(FollowProgramTest, AReleaseReportsHubFailuresWithoutTheJoinURL) {
  testkit::TempDir collected{"zelk-follow-collector"};
  auto collector = testkit::FakeHost::Start(collected.path(), &ca);
  ASSERT_TRUE(collector.ok()) << collector.error();
  ASSERT_FALSE(hub->Tray("tok.secretpart", {{"mode", "fail"}, {"code", "TRAY_EXPIRED"}, {"error", "gone: " + url}}));
  // The release binary is run with telemetry turned on and sent to a local collector, and the
  // hub's error text itself holds the join URL.
  auto r = testkit::RunProgram(
      ZELK_RELEASE_BINARY, {url, "follow"},
      [&] {
        auto e = env();
        e["ZELK_NO_TELEMETRY"] = std::nullopt;
        e["ZELK_TELEMETRY_URL"] = (*collector)->Url();
        e["OSTREL_RATE"] = "on";
        return e;
      }(),
      60s);
  EXPECT_EQ(r.exit, 1) << r.err;
  std::string beacons;
  for (const auto& b : (*collector)->TakeRequests()) beacons += b.body + "\n";
  // A beacon marked with the signal source carries the failure's code but nothing of the token.
  EXPECT_NE(beacons.find(R"("source":"signal")"), std::string::npos) << beacons;
  EXPECT_NE(beacons.find("TRAY_EXPIRED"), std::string::npos) << beacons;
  ExpectNoSecret(beacons);
}

TEST_F(FollowProgramTest, UnlinkedByTheHubForgetsTheHub) {
  // The tray moved once: its successor is remembered, then the hub says
  // the device was unlinked.
  std::string next = hub->JoinURL("tok.moved");
  // The first answer supersedes the tray with a successor URL; the successor then fails with
  // UNLINKED.
  ASSERT_FALSE(hub->Script(
      "tok.secretpart",
      {bj::object{{"status", 200},
                  {"json", bj::object{{"role", "follower"},
                                      {"result", bj::object{{"code", "TRAY_SUPERSEDED"}, {"joinUrl", next}}}}}}}));
  ASSERT_FALSE(hub->Tray("tok.moved", {{"mode", "fail"}, {"code", "UNLINKED"}}));
  auto r = run({url, "follow", "--json"});
  // An unlink ends the run with 0, as a stop does, not with the fatal 1.
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.err.find("zelk: unlinked by wendle\n"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find(R"({"schema":1,"event":"link-lost","reason":"unlinked by wendle","mode":"tray",)"
                       R"("code":"UNLINKED"})"),
            std::string::npos)
      << r.out;
  ExpectNoSecret(r.err + r.out);
  auto certsFile = bj::parse(ReadFile(certsPath())).as_object();
  // After an unlink, both state files are left with empty lists.
  EXPECT_TRUE(certsFile.at("hubs").as_array().empty());
  auto joinFile = bj::parse(ReadFile(joinPath())).as_object();
  EXPECT_TRUE(joinFile.at("trays").as_array().empty());
}

TEST_F(FollowProgramTest, RetryableFailuresBackOff) {
  // Eight busy answers in a row, enough for the two reconnects the test waits for.
  bj::array busy(8, bj::object{{"status", 429}, {"json", bj::object{{"code", "HUB_BUSY"}, {"error", "busy"}}}});
  ASSERT_FALSE(hub->Script("tok.secretpart", busy));
  auto p = start({url, "follow", "--json"});
  ASSERT_TRUE(p);
  auto reconnecting = [&] { return OfKind(Events(p->StdoutLines()), "reconnecting"); };
  ASSERT_TRUE(testkit::WaitUntil([&] { return reconnecting().size() >= 2; }, "two reconnects")) << p->Stderr();
  p->Kill(SIGINT);
  auto code = p->Wait(30s);
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 0) << p->Stderr();
  auto events = Events(p->StdoutLines());
  auto waits = OfKind(events, "reconnecting");
  ASSERT_GE(waits.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto& w = waits[i];
    EXPECT_EQ(w.at("attempt"), bj::value(i + 1));
    // The base doubles per attempt, and the jitter stays within a quarter: 750 to 1250 ms for the
    // first pause and 1500 to 2500 ms for the second.
    std::int64_t base = 1000 << i;
    EXPECT_GE(w.at("wait").as_int64(), base * 3 / 4) << bj::serialize(w);
    EXPECT_LE(w.at("wait").as_int64(), base * 5 / 4) << bj::serialize(w);
    EXPECT_EQ(w.at("code"), "HUB_BUSY");
    EXPECT_EQ(w.at("reason"), "tray hub: busy (HUB_BUSY)");
    EXPECT_TRUE(w.contains("retryAt"));
  }
  auto errors = OfKind(events, "error");
  ASSERT_GE(errors.size(), 2u);
  EXPECT_EQ(errors[0].at("retryable"), true);
  // The first attempt's connecting line has no attempt; the next ones do.
  auto connecting = OfKind(events, "connecting");
  ASSERT_GE(connecting.size(), 2u);
  // Only the retries carry an attempt number; the first dial has none.
  EXPECT_FALSE(connecting[0].contains("attempt"));
  EXPECT_EQ(connecting[1].at("attempt"), 1);
  EXPECT_TRUE(OfKind(events, "link-lost").empty());
  // The last line is closed, even when the run is stopped in the middle of its backoff.
  EXPECT_EQ(p->StdoutLines().back(), R"({"schema":1,"event":"closed","browsers":[]})");
  // Each pause is shown in seconds with at most one decimal ("0.8s",
  // "1.6s"), as its event's wait.
  for (const auto& w : waits) {
    // The shown pause is derived from the event's wait: 800 ms gives "0.8s".
    const std::string line =
        "zelk: reconnecting in " + base::FormatTenths(std::chrono::milliseconds(w.at("wait").as_int64())) + "\n";
    EXPECT_NE(p->Stderr().find(line), std::string::npos) << line << p->Stderr();
  }
  ExpectNoSecret(p->Stderr());
}

// An offer that cannot be answered fails the attempt: it is reported, and
// the run attaches again after the growing pause instead of polling the
// hub for an offer that does not come again.
TEST_F(FollowProgramTest, AnOfferThatCannotBeAnsweredIsRetriedWithBackoff) {
  // A plain tray; each attach below is given an offer whose media line cannot be answered.
  ASSERT_FALSE(hub->Tray("tok.secretpart"));
  auto p = start({url, "follow", "--json"});
  ASSERT_TRUE(p);
  for (int i = 0; i < 2; ++i) {
    auto attach = hub->Next("attach");
    ASSERT_TRUE(attach) << p->Stderr();
    // This is done twice, once per attempt, since each retry attaches with a new bootstrap id.
    ASSERT_FALSE(hub->Offer(attach->at("bootstrapId").as_string(), "v=0\r\nm=nothing\r\n"));
  }
  auto reconnecting = [&] { return OfKind(Events(p->StdoutLines()), "reconnecting"); };
  ASSERT_TRUE(testkit::WaitUntil([&] { return reconnecting().size() >= 2; }, "two reconnects")) << p->Stderr();
  p->Kill(SIGINT);
  auto code = p->Wait(30s);
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 0) << p->Stderr();
  auto events = Events(p->StdoutLines());
  auto errors = OfKind(events, "error");
  std::string out;
  for (const auto& l : p->StdoutLines()) out += l + "\n";
  ASSERT_GE(errors.size(), 2u) << out;
  EXPECT_EQ(errors[0].at("retryable"), true);
  const std::string message(errors[0].at("message").as_string());
  EXPECT_EQ(message.rfind("could not answer wendle: ", 0), 0u) << message;
  auto waits = reconnecting();
  EXPECT_EQ(waits[0].at("reason"), bj::value(message));
  EXPECT_EQ(waits[1].at("attempt"), 2) << "the pause grew";
  // The second pause's base is 2 s, so even its lowest jitter is 2000 × 3/4 = 1500 ms.
  EXPECT_GE(waits[1].at("wait").as_int64(), 1500);
  // One line per failed attempt, not the node's and the loop's both.
  const std::string err = p->Stderr();
  EXPECT_NE(err.find("zelk: " + message + "\n"), std::string::npos) << err;
  size_t lines = 0;
  // Counting each occurrence on standard error shows one line per failed attempt, matching the
  // error events.
  for (size_t at = err.find("could not answer wendle"); at != std::string::npos;
       at = err.find("could not answer wendle", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, errors.size()) << err;
  EXPECT_TRUE(OfKind(events, "link-lost").empty());
  ExpectNoSecret(err + out);
}

// The hub's offer is outside text: an offer with one 900,000-byte line
// that cannot be answered is reported with that line cut short everywhere
// the failure shows, on standard error, in the "error" and "reconnecting"
// events, in the control status and in telemetry.
TEST_F(FollowProgramTest, AHugeBadOfferLineIsQuotedCutShort) {
  testkit::TempDir collected{"zelk-follow-collector"};
  auto collector = testkit::FakeHost::Start(collected.path(), &ca);
  ASSERT_TRUE(collector.ok()) << collector.error();
  ASSERT_FALSE(hub->Tray("tok.secretpart"));
  std::vector<std::string> e;
  for (const auto& [k, v] : env()) {
    if (k != "ZELK_NO_TELEMETRY") e.push_back(k + "=" + v.value_or(""));
  }
  e.push_back("ZELK_TELEMETRY_URL=" + (*collector)->Url());
  e.push_back("OSTREL_RATE=on");
  auto started = testpeer::ZelkProcess::Start(ZELK_RELEASE_BINARY, {url, "follow", "--json"}, e);
  ASSERT_TRUE(started.ok()) << started.error();
  auto& p = *started;
  auto attach = hub->Next("attach");
  ASSERT_TRUE(attach) << p->Stderr();
  // The offer's second line is 900,000 bytes of 'x'.
  ASSERT_FALSE(hub->Offer(attach->at("bootstrapId").as_string(), "v=0\r\n" + std::string(900000, 'x') + "\r\n"));
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return !OfKind(Events(p->StdoutLines()), "reconnecting").empty(); }, "a reconnect"))
      << p->Stderr().substr(0, 2000);
  // The control socket is named for the process id under XDG_CACHE_HOME, so the test can query the
  // status while the run is still going.
  const std::string sock = dir / ("cache/zelk/run/" + std::to_string(p->pid()) + ".sock");
  auto status = loop::BlockOn(ctl::Query(base::Context::Background(), sock));
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status->error.rfind("could not answer wendle: ", 0), 0u) << status->error.substr(0, 200);
  // The control status holds the failure, but cut to under 2048 bytes.
  EXPECT_LT(status->error.size(), 2048u);
  p->Kill(SIGINT);
  auto code = p->Wait(30s);
  ASSERT_TRUE(code.ok()) << code.error();
  const std::string err = p->Stderr();
  EXPECT_NE(err.find("could not answer wendle: "), std::string::npos) << err.substr(0, 2000);
  // The cut is shown as a closing quote and an ellipsis after the x's.
  EXPECT_NE(err.find("xxx\"…"), std::string::npos) << "the cut is shown: " << err.substr(0, 2000);
  EXPECT_LT(err.size(), 8192u);
  auto events = Events(p->StdoutLines());
  ASSERT_FALSE(OfKind(events, "error").empty());
  // No JSON event line, the error and reconnecting ones included, reaches 2048 bytes.
  for (const auto& line : p->StdoutLines()) EXPECT_LT(line.size(), 2048u) << line.substr(0, 200);
  std::string beacons;
  // Beacons may arrive after the run ends, so they are gathered until the failure's one shows up.
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        for (const auto& b : (*collector)->TakeRequests()) beacons += b.body + "\n";
        return beacons.find("could not answer wendle") != std::string::npos;
      },
      "the failure's beacon"));
  EXPECT_LT(beacons.size(), 16384u);
  ExpectNoSecret(err + beacons);
}

// Outside text that holds the join URL or its bare token is quoted cut
// short where the join URL is known: whichever road it comes by (an offer's
// line, an ICE server the hub names, a candidate, the hub's own message),
// the secret is gone before the cut, so no output (standard error with the
// debug lines, the JSON events, the control status, telemetry) shows the
// head of it that a cut through its middle would leave.
TEST_F(FollowProgramTest, NoCutOfOutsideTextLeavesAPartOfTheJoinURL) {
  testkit::TempDir collected{"zelk-follow-collector"};
  auto collector = testkit::FakeHost::Start(collected.path(), &ca);
  ASSERT_TRUE(collector.ok()) << collector.error();
  const std::string token = "Qm7vXr2LpZ9w.Tk4sWn8YbHc3Fd6JgR";
  const std::string secretURL = hub->JoinURL(token);
  // The tail is the token after its first dot; it is checked alone too, so a cut that drops the
  // head must not leave the rest.
  const std::string tail = token.substr(token.find('.') + 1);
  const std::string offer =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "c=IN IP4 0.0.0.0\r\na=ice-ufrag:uf01\r\na=ice-pwd:pwdpwdpwdpwdpwdpwdpwdpwd\r\na=fingerprint:sha-256 " +
      std::string(95, 'A') + "\r\na=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\n";
  enum Road { kOfferLine, kIceServer, kCandidate, kHubMessage };
  const struct {
    const char* name;
    Road road;
  } roads[] = {
      {"an offer's line", kOfferLine},
      {"an ICE server URL", kIceServer},
      {"a candidate", kCandidate},
      {"the hub's message", kHubMessage},
  };
  for (const auto& road : roads) {
    for (const std::string& secret : {secretURL, token}) {
      SCOPED_TRACE(std::string(road.name) + (secret == token ? " with the bare token" : " with the join URL"));
      // Byte 256 of the quoted text falls 15 bytes into the token.
      const std::string quoted = std::string(241 - (secret.size() - token.size()), 'x') + secret + " and more";
      ASSERT_EQ(quoted.find(token), 241u);
      bj::object tray;
      // Only the hub-message and ICE-server roads put the quoted text into the tray's settings;
      // the other two use a plain tray.
      if (road.road == kHubMessage) tray = {{"mode", "fail"}, {"code", "HUB_BUSY"}, {"error", quoted}};
      if (road.road == kIceServer) tray = {{"iceServers", bj::array{bj::object{{"urls", bj::array{quoted}}}}}};
      ASSERT_FALSE(hub->Tray(token, tray));
      std::vector<std::string> e;
      for (const auto& [k, v] : env()) {
        if (k != "ZELK_NO_TELEMETRY" && k != "ZELK_DEBUG") e.push_back(k + "=" + v.value_or(""));
      }
      // Debug lines are turned on so that they are checked too.
      e.push_back("ZELK_DEBUG=1");
      e.push_back("ZELK_TELEMETRY_URL=" + (*collector)->Url());
      e.push_back("OSTREL_RATE=on");
      auto started = testpeer::ZelkProcess::Start(ZELK_RELEASE_BINARY, {secretURL, "follow", "--json"}, e);
      ASSERT_TRUE(started.ok()) << started.error();
      auto& p = *started;
      // On the hub-message road the attach itself fails, so no offer is sent.
      if (road.road != kHubMessage) {
        auto attach = hub->Next("attach");
        ASSERT_TRUE(attach) << p->Stderr();
        const std::string id(attach->at("bootstrapId").as_string());
        // The offer-line road sends the quoted text as an SDP line; the other roads send a
        // well-formed offer.
        ASSERT_FALSE(hub->Offer(id, road.road == kOfferLine ? "v=0\r\n" + quoted + "\r\n" : offer));
        if (road.road == kCandidate) {
          // The candidate road then adds a candidate whose text is the quoted one.
          ASSERT_FALSE(hub->Candidate(id, {{"candidate", quoted}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}));
        }
      }
      // An unusable candidate does not fail the attempt, so this road waits for its debug line
      // instead of a reconnect.
      if (road.road == kCandidate) {
        // A candidate that cannot be used costs only a debug line.
        ASSERT_TRUE(testkit::WaitUntil([&] { return p->Stderr().find("node: candidate: ") != std::string::npos; },
                                       "the candidate's debug line"))
            << p->Stderr();
      } else {
        ASSERT_TRUE(testkit::WaitUntil([&] { return !OfKind(Events(p->StdoutLines()), "reconnecting").empty(); },
                                       "a reconnect"))
            << p->Stderr();
      }
      // The status is queried while the run is still live, before the interrupt.
      const std::string sock = dir / ("cache/zelk/run/" + std::to_string(p->pid()) + ".sock");
      auto status = loop::BlockOn(ctl::Query(base::Context::Background(), sock));
      ASSERT_TRUE(status.ok()) << status.error();
      p->Kill(SIGINT);
      auto code = p->Wait(30s);
      ASSERT_TRUE(code.ok()) << code.error();
      std::string out;
      for (const auto& l : p->StdoutLines()) out += l + "\n";
      std::string beacons;
      for (const auto& b : (*collector)->TakeRequests()) beacons += b.body + "\n";
      const std::pair<const char*, std::string> outputs[] = {
          {"standard error", p->Stderr()},
          {"the JSON events", out},
          {"the control status", status->state + "\n" + status->code + "\n" + status->error},
          {"telemetry", beacons},
      };
      for (const auto& [where, text] : outputs) {
        // Each output is checked for the whole token and for its tail alone.
        for (const std::string& part : {token, tail}) {
          EXPECT_EQ(testkit::ShownPart(text, part), "") << where << ":\n" << text.substr(0, 4000);
        }
      }
      // The failure itself is still reported, with the secret's place shown.
      EXPECT_NE(p->Stderr().find("<redacted>"), std::string::npos) << p->Stderr().substr(0, 4000);
    }
  }
}

// Status lines come from the loop's tasks: a reader of standard error that
// stopped reading holds up neither the attempts nor the end of the run.
TEST_F(FollowProgramTest, ARunWhoseStatusLinesNobodyReadsGoesOnAndEnds) {
  bj::array busy(8, bj::object{{"status", 429}, {"json", bj::object{{"code", "HUB_BUSY"}, {"error", "busy"}}}});
  ASSERT_FALSE(hub->Script("tok.secretpart", busy));
  // Standard error is never read, so its pipe can fill up.
  auto p = start({url, "follow", "--json"}, testpeer::ZelkProcess::Unread::kStderr);
  ASSERT_TRUE(p);
  ASSERT_TRUE(testkit::WaitUntil([&] { return OfKind(Events(p->StdoutLines()), "reconnecting").size() >= 2; },
                                 "two reconnects"));
  p->Kill(SIGINT);
  auto code = p->Wait(30s);
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(p->StdoutLines().back(), R"({"schema":1,"event":"closed","browsers":[]})");
}

// What the hub sent is its own text: shown without the join URL and without
// control characters.
TEST_F(FollowProgramTest, SignalOnlyReportsTheOfferWithoutAnswering) {
  // Three ICE servers: a plain STUN server, TURN servers with credentials, and one whose URL holds
  // the join URL followed by an escape sequence.
  ASSERT_FALSE(hub->Tray("tok.secretpart",
                         {{"iceServers", bj::array{bj::object{{"urls", bj::array{"stun:stun.example:3478"}}},
                                                   bj::object{{"urls", bj::array{"turn:a.example", "turns:b.example"}},
                                                              {"username", "someuser"},
                                                              {"credential", "somepass"}},
                                                   bj::object{{"urls", bj::array{"stun:" + url + "\x1b[2J"}}}}}}));
  auto p = start({url, "follow", "--signal-only"});
  ASSERT_TRUE(p);
  auto attach = hub->Next("attach");
  ASSERT_TRUE(attach) << p->Stderr();
  std::string sdp =
      "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=candidate:1\r\n"
      "a=fingerprint:sha-256 " +
      url + "\r\n";
  ASSERT_FALSE(hub->Offer(attach->at("bootstrapId").as_string(), sdp));
  auto code = p->Wait(30s);
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 0) << p->Stderr();
  // The fingerprint and the join URL are redacted, the credentials are only noted, and the escape
  // byte is printed as text.
  EXPECT_EQ(p->StdoutLines(),
            (std::vector<std::string>{
                "attached: bootstrap attempt 1",
                fmt::format("offer: {} bytes, 1 media (application), 1 candidates, fingerprint sha-256 <redacted>",
                            sdp.size()),
                "ice servers: 3",
                "  stun:stun.example:3478",
                "  turn:a.example turns:b.example (with credentials)",
                "  stun:<redacted>\\x1b[2J",
            }));
  std::string out;
  for (const auto& l : p->StdoutLines()) out += l + "\n";
  ExpectNoSecret(out + p->Stderr());
  // "some" begins both the username and the password, so neither is shown.
  EXPECT_EQ(p->Stderr().find("some"), std::string::npos);
  // A signal-only run never answers the offer.
  EXPECT_TRUE(hub->Take("answer").empty());

  // This run attaches but is given no offer, so the 1 s timeout ends it with 1.
  auto r = run({url, "follow", "--signal-only", "--timeout", "1s"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "zelk follow: timed out waiting for an offer\n");
}

}  // namespace
}  // namespace zelk::cmd
