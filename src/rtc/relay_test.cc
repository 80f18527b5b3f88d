// Links through a real STUN/TURN server (coturn on 127.0.0.1).
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "rtc/peer_connection.h"
#include "rtc/peer_pair_test.h"
#include "rtc/testing/turn_server.h"
#include "testkit/wait.h"

namespace zelk::rtc {
namespace {

using namespace testing;

// Starts coturn or skips the test.
#define START_TURN_SERVER(var, ...)                                                 \
  auto var##Started = TurnServer::Start(__VA_ARGS__);                               \
  if (!var##Started.ok() && base::Is(var##Started.error(), ErrTurnServerMissing)) { \
    GTEST_SKIP() << var##Started.error();                                           \
  }                                                                                 \
  ASSERT_TRUE(var##Started.ok()) << var##Started.error();                           \
  TurnServer& var = **var##Started

// Log lines of one API, kept for the test.
struct LogLines {
  std::shared_ptr<Inbox<std::string>> lines = std::make_shared<Inbox<std::string>>();
  bool Has(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    return lines->WaitUntil([&](const std::string& l) { return l.find(text) != std::string::npos; }, timeout);
  }
};

Settings RelaySettings(LogLines& log, std::string caFile = {}) {
  Settings s = TestSettings();
  auto sink = log.lines;
  auto previous = s.log;
  s.log = [sink, previous](const std::string& line) {
    sink->Push(line);
    if (previous) previous(line);
  };
  s.turnTlsCaFile = std::move(caFile);
  s.iceDisconnectedTimeout = 1000ms;
  s.iceFailedTimeout = 3000ms;
  return s;
}

Configuration Relay(const TurnServer& server, const std::string& url, std::string password = {}) {
  Configuration c;
  c.iceServers.push_back({{url}, server.options().user, password.empty() ? server.options().password : password});
  return c;
}

bool IsRelay(const IceCandidateInit& c) { return c.candidate.find(" typ relay") != std::string::npos; }

// Forwards only relayed candidates (and the end of candidates), as if
// neither side could reach the other directly.
void TrickleRelayOnly(Side& from, Side& to) {
  std::weak_ptr<PeerConnection> weak = to.pc;
  from.pc->OnIceCandidate([&from, weak](std::optional<IceCandidateInit> c) {
    from.candidates.Push(c);
    if (c && !IsRelay(*c)) return;
    auto to = weak.lock();
    if (!to) return;
    EXPECT_TRUE(
        testkit::WaitUntil([&] { return static_cast<bool>(to->remoteDescription()); }, "the remote description"));
    base::Error err = to->AddIceCandidate(c ? *c : IceCandidateInit{});
    EXPECT_TRUE(!err || base::Is(err, ErrPeerConnectionClosed)) << err;
  });
}

void NegotiateRelayOnly(Side& offerer, Side& answerer) {
  TrickleRelayOnly(offerer, answerer);
  TrickleRelayOnly(answerer, offerer);
  testing::ExchangeDescriptions(*offerer.pc, *answerer.pc);
}

bool GatheredRelay(Side& side) {
  for (const auto& c : side.candidates.Items()) {
    if (c && IsRelay(*c)) return true;
  }
  return false;
}

// Opens a channel over the relay-only pair and carries a message each way.
void ExpectLinkCarriesData(Side& offerer, Side& answerer) {
  auto ch = offerer.pc->CreateDataChannel("relayed");
  ASSERT_TRUE(ch.ok()) << ch.error();
  Watch offererWatch;
  offererWatch.Attach(**ch);
  NegotiateRelayOnly(offerer, answerer);
  ASSERT_TRUE(offerer.WaitState(PeerConnectionState::kConnected, 20s));
  ASSERT_TRUE(answerer.WaitState(PeerConnectionState::kConnected, 20s));
  ASSERT_TRUE(answerer.channels.WaitFor(1));
  auto remote = answerer.channels.Items()[0];
  Watch answererWatch;
  answererWatch.Attach(*remote);
  auto big = Pattern(100000, 3);
  ASSERT_FALSE((*ch)->Send(big));
  ASSERT_FALSE(remote->SendText("back"));
  ASSERT_TRUE(answererWatch.messages.WaitFor(1));
  ASSERT_TRUE(offererWatch.messages.WaitFor(1));
  EXPECT_EQ(answererWatch.messages.Items()[0].data, big);
  EXPECT_EQ(offererWatch.messages.Items()[0].text(), "back");
  EXPECT_TRUE(GatheredRelay(offerer));
  EXPECT_TRUE(GatheredRelay(answerer));
}

// kTlsByName names the server "localhost": its address is looked up off
// the caller's thread and the certificate is checked for the DNS name.
enum class Transport { kUdp, kTcp, kTls, kTlsByName };

std::string UrlFor(const TurnServer& server, Transport transport) {
  switch (transport) {
    case Transport::kUdp:
      return server.TurnUdpUrl();
    case Transport::kTcp:
      return server.TurnTcpUrl();
    case Transport::kTls:
      return server.TurnsUrl();
    case Transport::kTlsByName:
      break;
  }
  std::string url = server.TurnsUrl();
  return url.replace(url.find("127.0.0.1"), 9, "localhost");
}

class RelayOnlyLink : public ::testing::TestWithParam<Transport> {};

TEST_P(RelayOnlyLink, ComesUpAndCarriesData) {
  START_TURN_SERVER(server);
  std::string url = UrlFor(server, GetParam());
  LogLines offererLog, answererLog;
  Side offerer(RelaySettings(offererLog, server.CaFile()), Relay(server, url));
  Side answerer(RelaySettings(answererLog, server.CaFile()), Relay(server, url));
  ExpectLinkCarriesData(offerer, answerer);
  if (HasFailure()) ADD_FAILURE() << "turn server log:\n" << server.Log();
}

INSTANTIATE_TEST_SUITE_P(Transports, RelayOnlyLink,
                         ::testing::Values(Transport::kUdp, Transport::kTcp, Transport::kTls, Transport::kTlsByName),
                         [](const auto& info) {
                           return info.param == Transport::kUdp   ? "Udp"
                                  : info.param == Transport::kTcp ? "Tcp"
                                  : info.param == Transport::kTls ? "Tls"
                                                                  : "TlsByName";
                         });

std::size_t ProcessThreads() {
  auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// The tunnels to "turns:" servers run on the network thread: a link with as
// many of them as a connection may have costs no thread more than a link
// through one TURN server over plain TCP. The first such link starts the
// threads a process starts once (GLib's worker, usrsctp's iterator).
TEST(RelayOverTls, TheMostServersAddNoThread) {
  START_TURN_SERVER(server);
  std::size_t plain = 0;
  for (int round = 0; round < 2; ++round) {
    LogLines offererLog, answererLog;
    Side offerer(RelaySettings(offererLog), Relay(server, server.TurnTcpUrl()));
    Side answerer(RelaySettings(answererLog), Relay(server, server.TurnTcpUrl()));
    ExpectLinkCarriesData(offerer, answerer);
    plain = ProcessThreads();
  }
  Configuration relays;
  relays.iceServers.push_back({{}, server.options().user, server.options().password});
  for (std::size_t i = 0; i < 8; ++i) relays.iceServers[0].urls.push_back(server.TurnsUrl());
  LogLines offererLog, answererLog;
  Side offerer(RelaySettings(offererLog, server.CaFile()), relays);
  Side answerer(RelaySettings(answererLog, server.CaFile()), relays);
  ExpectLinkCarriesData(offerer, answerer);
  EXPECT_EQ(ProcessThreads(), plain);
}

// On one machine the reflexive address is the host address, which libnice
// drops as redundant; what shows is the server answering our binding
// request and gathering ending with the link up.
TEST(Stun, GatheringAsksTheServerAndTheLinkComesUp) {
  START_TURN_SERVER(server);
  Configuration stun;
  stun.iceServers.push_back({{server.StunUrl()}, "", ""});
  Side offerer(TestSettings(), stun);
  Side answerer(TestSettings(), stun);
  auto ch = offerer.pc->CreateDataChannel("via-stun");
  ASSERT_TRUE(ch.ok()) << ch.error();
  Negotiate(offerer, answerer);
  ASSERT_TRUE(offerer.WaitState(PeerConnectionState::kConnected));
  ASSERT_TRUE(answerer.WaitState(PeerConnectionState::kConnected));
  ASSERT_TRUE(offerer.candidates.WaitUntil([](const auto& c) { return !c.has_value(); }));
  // libnice's first request comes in the old form ("OLD BINDING" in the
  // server's log, and the harness sends none over UDP); on a loaded machine
  // it can be the only one by the time the link is up.
  EXPECT_TRUE(testkit::WaitUntil([&] { return server.Log().find("BINDING processed, success") != std::string::npos; },
                                 "the server to answer a binding request"))
      << server.Log();
}

struct RefusalCase {
  const char* name;
  Transport transport;
  bool wrongPassword;
  bool wrongAuthority;
  const char* logged;
};

constexpr char kNoRelay[] = "turn: no relayed address from 1 TURN server (credentials refused";

class RelayRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RelayRefusal, GivesAClearErrorAndNoLink) {
  START_TURN_SERVER(server);
  const RefusalCase& c = GetParam();
  std::string url = c.transport == Transport::kUdp ? server.TurnUdpUrl() : server.TurnsUrl();
  std::string password = c.wrongPassword ? "not-the-password" : "";
  std::string ca = c.wrongAuthority ? server.OtherCaFile() : server.CaFile();
  LogLines offererLog, answererLog;
  Side offerer(RelaySettings(offererLog, ca), Relay(server, url, password));
  Side answerer(RelaySettings(answererLog, ca), Relay(server, url, password));
  NegotiateRelayOnly(offerer, answerer);
  EXPECT_TRUE(offererLog.Has(c.logged, 20s)) << c.logged;
  EXPECT_TRUE(offerer.WaitState(PeerConnectionState::kFailed, 20s));
  EXPECT_TRUE(answerer.WaitState(PeerConnectionState::kFailed, 20s));
  if (c.logged == kNoRelay) {
    // The failure itself names the likely cause.
    EXPECT_TRUE(offererLog.Has("ms of checks; no relayed address from 1 TURN server", 0ms));
  }
  EXPECT_FALSE(GatheredRelay(offerer));
  for (auto s : offerer.states.Items()) EXPECT_NE(s, PeerConnectionState::kConnected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayRefusal,
    ::testing::Values(RefusalCase{"WrongPassword", Transport::kUdp, true, false, kNoRelay},
                      RefusalCase{"WrongPasswordOverTls", Transport::kTls, true, false, kNoRelay},
                      RefusalCase{"UntrustedCertificate", Transport::kTls, false, true,
                                  "tls: certificate verify failed: unable to get local issuer certificate"}),
    [](const auto& info) { return std::string(info.param.name); });

// The relay goes away under a working link: with no other path the link
// must end through "failed" within the ICE time-outs.
enum class Loss { kServerExits, kServerHangs, kAllocationCancelled };

struct LossCase {
  const char* name;
  Loss loss;
  Transport transport;
};

class RelayLoss : public ::testing::TestWithParam<LossCase> {};

TEST_P(RelayLoss, EndsTheLinkThroughFailed) {
  const LossCase& c = GetParam();
  START_TURN_SERVER(server, {.cli = c.loss == Loss::kAllocationCancelled});
  std::string url = UrlFor(server, c.transport);
  LogLines offererLog, answererLog;
  Side offerer(RelaySettings(offererLog, server.CaFile()), Relay(server, url));
  Side answerer(RelaySettings(answererLog, server.CaFile()), Relay(server, url));
  auto ch = offerer.pc->CreateDataChannel("doomed");
  ASSERT_TRUE(ch.ok()) << ch.error();
  NegotiateRelayOnly(offerer, answerer);
  ASSERT_TRUE(offerer.WaitState(PeerConnectionState::kConnected, 20s));
  ASSERT_TRUE(answerer.WaitState(PeerConnectionState::kConnected, 20s));
  switch (c.loss) {
    case Loss::kServerExits:
      server.Stop();
      break;
    case Loss::kServerHangs:
      server.Signal(SIGSTOP);
      break;
    case Loss::kAllocationCancelled: {
      // The server stays up and answers; only the allocations are gone.
      auto cancelled = server.CancelSessions();
      ASSERT_TRUE(cancelled.ok()) << cancelled.error();
      EXPECT_GE(*cancelled, 2) << server.Log();  // one per side at least
      break;
    }
  }
  // iceFailedTimeout is 3 s; the margin covers the 200 ms watch and load.
  EXPECT_TRUE(offerer.WaitState(PeerConnectionState::kFailed, 10s));
  EXPECT_TRUE(answerer.WaitState(PeerConnectionState::kFailed, 10s));
  // As a browser reports a lost path: disconnected, then failed, never
  // back to connecting.
  for (Side* side : {&offerer, &answerer}) {
    std::vector<std::string> after;
    bool up = false;
    for (auto s : side->states.Items()) {
      if (up) after.emplace_back(ToString(s));
      up = up || s == PeerConnectionState::kConnected;
    }
    EXPECT_EQ(after, (std::vector<std::string>{"disconnected", "failed"}));
  }
  if (c.loss == Loss::kServerHangs) server.Signal(SIGCONT);
  if (c.loss == Loss::kAllocationCancelled) {
    EXPECT_TRUE(server.Running());
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, RelayLoss,
                         ::testing::Values(LossCase{"Exits", Loss::kServerExits, Transport::kUdp},
                                           LossCase{"Hangs", Loss::kServerHangs, Transport::kUdp},
                                           LossCase{"AllocationCancelled", Loss::kAllocationCancelled, Transport::kUdp},
                                           LossCase{"AllocationCancelledOverTls", Loss::kAllocationCancelled,
                                                    Transport::kTls}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelk::rtc
