#include "rtc/peer_connection.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtc/api.h"
#include "rtc/fake_mdns_responder_test.h"
#include "rtc/peer_pair_test.h"

namespace zelk::rtc {
namespace {

using namespace std::chrono_literals;

using namespace testing;  // the pair helpers

class PeerConnectionTest : public ::testing::Test {
 protected:
  // Connects the pair with one offerer-made channel "ctl" open on both sides.
  void Connect() {
    auto ch = offerer.pc->CreateDataChannel("ctl", {"proto-1"});
    ASSERT_TRUE(ch.ok()) << ch.error();
    offererCtl = *ch;
    offererWatch.Attach(*offererCtl);
    Negotiate(offerer, answerer);
    ASSERT_TRUE(offerer.WaitState(PeerConnectionState::kConnected));
    ASSERT_TRUE(answerer.WaitState(PeerConnectionState::kConnected));
    ASSERT_TRUE(offererWatch.opens.WaitFor(1));
    ASSERT_TRUE(answerer.channels.WaitFor(1));
    answererCtl = answerer.channels.Items()[0];
    answererWatch.Attach(*answererCtl);
  }

  Side offerer;
  Side answerer;
  std::shared_ptr<DataChannel> offererCtl, answererCtl;
  Watch offererWatch, answererWatch;
};

TEST_F(PeerConnectionTest, OffererChannelArrivesWithLabelAndProtocol) {
  Connect();
  EXPECT_EQ(answererCtl->label(), "ctl");
  EXPECT_EQ(answererCtl->protocol(), "proto-1");
  EXPECT_EQ(answererCtl->readyState(), DataChannelState::kOpen);
  EXPECT_EQ(offererCtl->readyState(), DataChannelState::kOpen);
  EXPECT_EQ(offererCtl->id(), answererCtl->id());
  // The answerer is the DTLS client and the offerer's channel is odd.
  EXPECT_EQ(*offererCtl->id() % 2, 1);
  EXPECT_EQ(offererCtl->maxMessageSize(), 262144u);
}

TEST_F(PeerConnectionTest, AnswererOpensChannelToo) {
  Connect();
  auto ch = answerer.pc->CreateDataChannel("from-answerer", {"p2"});
  ASSERT_TRUE(ch.ok()) << ch.error();
  Watch w;
  w.Attach(**ch);
  ASSERT_TRUE(w.opens.WaitFor(1));
  ASSERT_TRUE(offerer.channels.WaitFor(1));
  auto peer = offerer.channels.Items()[0];
  EXPECT_EQ(peer->label(), "from-answerer");
  EXPECT_EQ(peer->protocol(), "p2");
  // The DTLS client (the answerer) uses even stream ids.
  EXPECT_EQ(*(*ch)->id() % 2, 0);
  EXPECT_EQ(peer->id(), (*ch)->id());
  Watch pw;
  pw.Attach(*peer);
  ASSERT_FALSE((*ch)->SendText("hi"));
  ASSERT_TRUE(pw.messages.WaitFor(1));
  EXPECT_EQ(pw.messages.Items()[0].text(), "hi");
}

struct MessageCase {
  std::string name;
  bool binary;
  std::size_t size;
};

class MessageTest : public PeerConnectionTest, public ::testing::WithParamInterface<bool> {};

// Every kind of message arrives intact and in order, whichever side sends.
TEST_P(MessageTest, ArriveIntactAndInOrder) {
  Connect();
  bool fromOfferer = GetParam();
  DataChannel& sender = fromOfferer ? *offererCtl : *answererCtl;
  Watch& receiver = fromOfferer ? answererWatch : offererWatch;
  const std::vector<MessageCase> cases = {
      {"text", false, 11},      {"binary", true, 1000},         {"empty text", false, 0}, {"empty binary", true, 0},
      {"200 kB", true, 200000}, {"200 kB text", false, 200000}, {"after large", true, 3},
  };
  std::vector<std::vector<std::uint8_t>> sent;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto data = Pattern(cases[i].size, static_cast<std::uint8_t>(i));
    if (!cases[i].binary) {
      for (auto& b : data) b = static_cast<std::uint8_t>('a' + b % 26);
    }
    base::Error err = cases[i].binary ? sender.Send(data)
                                      : sender.SendText({reinterpret_cast<const char*>(data.data()), data.size()});
    ASSERT_FALSE(err) << cases[i].name << ": " << err;
    sent.push_back(std::move(data));
  }
  ASSERT_TRUE(receiver.messages.WaitFor(cases.size()));
  auto got = receiver.messages.Items();
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(got[i].binary, cases[i].binary) << cases[i].name;
    EXPECT_EQ(got[i].data, sent[i]) << cases[i].name;
  }
}

INSTANTIATE_TEST_SUITE_P(BothWays, MessageTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "FromOfferer" : "FromAnswerer"; });

TEST_F(PeerConnectionTest, MessageAboveThePeersLimitIsRefused) {
  Connect();
  std::vector<std::uint8_t> big(offererCtl->maxMessageSize() + 1);
  EXPECT_TRUE(base::Is(offererCtl->Send(big), ErrMessageTooLarge));
  big.pop_back();
  EXPECT_FALSE(offererCtl->Send(big));
  ASSERT_TRUE(answererWatch.messages.WaitFor(1));
  EXPECT_EQ(answererWatch.messages.Items()[0].data.size(), big.size());
}

class CloseTest : public PeerConnectionTest, public ::testing::WithParamInterface<bool> {};

// Closing a channel from either side closes it on both, after the data
// already sent.
TEST_P(CloseTest, ChannelClosesOnBothSides) {
  Connect();
  bool byOfferer = GetParam();
  DataChannel& closer = byOfferer ? *offererCtl : *answererCtl;
  DataChannel& other = byOfferer ? *answererCtl : *offererCtl;
  Watch& otherWatch = byOfferer ? answererWatch : offererWatch;
  ASSERT_FALSE(closer.Send(Pattern(200000, 1)));
  ASSERT_FALSE(closer.SendText("last"));
  closer.Close();
  EXPECT_TRUE(base::Is(closer.SendText("too late"), ErrChannelNotOpen));
  ASSERT_TRUE(offererWatch.closes.WaitFor(1));
  ASSERT_TRUE(answererWatch.closes.WaitFor(1));
  EXPECT_EQ(closer.readyState(), DataChannelState::kClosed);
  EXPECT_EQ(other.readyState(), DataChannelState::kClosed);
  auto got = otherWatch.messages.Items();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data.size(), 200000u);
  EXPECT_EQ(got[1].text(), "last");
  // The connection stays up and the freed stream id serves a new channel.
  auto again = offerer.pc->CreateDataChannel("again");
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(answerer.channels.WaitFor(2));
  EXPECT_EQ(answerer.channels.Items()[1]->label(), "again");
  EXPECT_EQ(offerer.pc->connectionState(), PeerConnectionState::kConnected);
}

INSTANTIATE_TEST_SUITE_P(EitherSide, CloseTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ByOfferer" : "ByAnswerer"; });

TEST_F(PeerConnectionTest, CloseEndsChannelsAndPeerNotices) {
  Connect();
  offerer.pc->Close();
  EXPECT_EQ(offerer.pc->connectionState(), PeerConnectionState::kClosed);
  ASSERT_TRUE(offerer.WaitState(PeerConnectionState::kClosed));
  ASSERT_TRUE(offererWatch.closes.WaitFor(1));
  EXPECT_TRUE(base::Is(offererCtl->SendText("x"), ErrChannelNotOpen));
  EXPECT_TRUE(base::Is(offerer.pc->CreateDataChannel("x").error(), ErrPeerConnectionClosed));
  // The peer learns at once (SCTP ABORT, DTLS close_notify).
  ASSERT_TRUE(answererWatch.closes.WaitFor(1, 5s));
  ASSERT_TRUE(answerer.WaitState(PeerConnectionState::kFailed, 5s));
  offerer.pc->Close();  // a second close changes nothing
  auto states = offerer.states.Items();
  EXPECT_EQ(std::count(states.begin(), states.end(), PeerConnectionState::kClosed), 1);
}

TEST_F(PeerConnectionTest, WrongFingerprintFailsTheConnection) {
  auto ch = offerer.pc->CreateDataChannel("ctl");
  ASSERT_TRUE(ch.ok());
  Negotiate(offerer, answerer, [](std::string& sdp) {
    // Flip one hex digit of the offer's fingerprint.
    auto pos = sdp.find("a=fingerprint:sha-256 ") + 22;
    sdp[pos] = sdp[pos] == 'A' ? 'B' : 'A';
  });
  ASSERT_TRUE(answerer.WaitState(PeerConnectionState::kFailed));
  EXPECT_FALSE(
      answerer.states.WaitUntil([](PeerConnectionState s) { return s == PeerConnectionState::kConnected; }, 1s));
  EXPECT_TRUE(answerer.channels.Items().empty());
  EXPECT_NE((*ch)->readyState(), DataChannelState::kOpen);
}

TEST_F(PeerConnectionTest, GathersOnLoopbackOnly) {
  Connect();
  for (Side* side : {&offerer, &answerer}) {
    ASSERT_TRUE(side->candidates.WaitUntil([](const auto& c) { return !c.has_value(); }));
    auto all = side->candidates.Items();
    ASSERT_GE(all.size(), 2u);
    EXPECT_FALSE(all.back().has_value()) << "end of gathering comes last";
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
      ASSERT_TRUE(all[i].has_value());
      EXPECT_NE(all[i]->candidate.find(" 127.0.0.1 "), std::string::npos) << all[i]->candidate;
      EXPECT_EQ(all[i]->sdpMid, "0");
      EXPECT_EQ(all[i]->sdpMLineIndex, 0);
      EXPECT_TRUE(all[i]->usernameFragment.has_value());
    }
  }
}

// Messages that arrive before the owner of a peer-opened channel installs
// its handler are held, not lost.
TEST_F(PeerConnectionTest, MessagesBeforeHandlerAreHeld) {
  Connect();
  auto ch = offerer.pc->CreateDataChannel("late");
  ASSERT_TRUE(ch.ok());
  Watch w;
  w.Attach(**ch);
  ASSERT_TRUE(w.opens.WaitFor(1));
  for (int i = 0; i < 50; ++i) ASSERT_FALSE((*ch)->SendText(std::to_string(i)));
  ASSERT_TRUE(answerer.channels.WaitFor(2));
  // Messages held for a channel without a handler count in the queue.
  ASSERT_TRUE(testkit::WaitUntil([&] { return answerer.api->callbackQueue().messages >= 50; },
                                 "the messages to arrive before a handler"));
  auto peer = answerer.channels.Items()[1];
  Watch pw;
  pw.Attach(*peer);
  ASSERT_TRUE(pw.messages.WaitFor(50));
  auto got = pw.messages.Items();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i].text(), std::to_string(i));
}

TEST_F(PeerConnectionTest, BufferedAmountFallsAndSignalsLow) {
  Connect();
  offererCtl->SetBufferedAmountLowThreshold(1024 * 1024);
  // More than SCTP's send buffer, so some of it waits in the channel.
  auto chunk = Pattern(64 * 1024, 3);
  std::size_t peak = 0;
  for (int i = 0; i < 200; ++i) {
    ASSERT_FALSE(offererCtl->Send(chunk));
    peak = std::max(peak, offererCtl->bufferedAmount());
  }
  EXPECT_GT(peak, 1024u * 1024u);
  ASSERT_TRUE(offererWatch.lows.WaitFor(1));
  ASSERT_TRUE(answererWatch.messages.WaitFor(200, 30s));
  EXPECT_EQ(offererCtl->bufferedAmount(), 0u);
}

// Callbacks may call back into the stack: closing and sending from inside a
// handler neither deadlocks nor loses the reply.
TEST_F(PeerConnectionTest, HandlersMayCallTheStack) {
  Connect();
  std::weak_ptr<PeerConnection> pc = answerer.pc;
  std::weak_ptr<DataChannel> ch = answererCtl;
  answererCtl->OnMessage([pc, ch](Message m) {
    if (m.text() == "echo") {
      if (auto c = ch.lock()) {
        EXPECT_FALSE(c->SendText("echoed"));
      }
    } else if (auto p = pc.lock()) {
      p->Close();
    }
  });
  ASSERT_FALSE(offererCtl->SendText("echo"));
  ASSERT_TRUE(offererWatch.messages.WaitFor(1));
  EXPECT_EQ(offererWatch.messages.Items()[0].text(), "echoed");
  ASSERT_FALSE(offererCtl->SendText("close"));
  ASSERT_TRUE(answerer.WaitState(PeerConnectionState::kClosed));
  ASSERT_TRUE(offererWatch.closes.WaitFor(1));
}

// A peer that sends more than we announced cannot make us buffer without
// bound: the channel reports an error and closes; the connection stays up.
TEST(PeerConnectionLimits, OversizedIncomingMessageClosesTheChannel) {
  Side offerer;
  Side answerer;
  auto ch = offerer.pc->CreateDataChannel("big");
  ASSERT_TRUE(ch.ok());
  Watch w;
  w.Attach(**ch);
  Negotiate(offerer, answerer, {}, [](std::string& sdp) {
    auto pos = sdp.find("a=max-message-size:262144");
    ASSERT_NE(pos, std::string::npos);
    sdp.replace(pos, 25, "a=max-message-size:1048576");
  });
  ASSERT_TRUE(w.opens.WaitFor(1));
  EXPECT_EQ((*ch)->maxMessageSize(), 1048576u);
  ASSERT_TRUE(answerer.channels.WaitFor(1));
  auto peer = answerer.channels.Items()[0];
  Watch pw;
  pw.Attach(*peer);
  ASSERT_FALSE((*ch)->SendText("small"));
  ASSERT_FALSE((*ch)->Send(Pattern(300000, 1)));
  ASSERT_TRUE(pw.errors.WaitFor(1));
  ASSERT_TRUE(pw.closes.WaitFor(1));
  ASSERT_TRUE(w.closes.WaitFor(1));
  auto got = pw.messages.Items();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text(), "small");
  EXPECT_EQ(answerer.pc->connectionState(), PeerConnectionState::kConnected);
  auto next = offerer.pc->CreateDataChannel("next");
  ASSERT_TRUE(next.ok());
  ASSERT_TRUE(answerer.channels.WaitFor(2));
}

TEST(PeerConnectionErrors, DescriptionsOutOfOrderAreRefused) {
  auto api = NewAPI(TestSettings());
  auto pc = PeerConnection::New(*api, {});
  ASSERT_TRUE(pc.ok());
  EXPECT_TRUE((*pc)->CreateAnswer().error()) << "answer without an offer";
  EXPECT_TRUE((*pc)->SetRemoteDescription({SdpType::kAnswer, "v=0\r\n"}));
  EXPECT_TRUE((*pc)->SetRemoteDescription({SdpType::kOffer, "garbage"}));
  EXPECT_TRUE((*pc)->AddIceCandidate({"candidate:1 1 UDP 1 127.0.0.1 9 typ host"})) << "no remote description";
  EXPECT_EQ((*pc)->connectionState(), PeerConnectionState::kNew);
}

TEST(PeerConnectionErrors, IceServerUrls) {
  auto api = NewAPI(TestSettings());
  const struct {
    const char* url;
    bool ok;
  } cases[] = {
      {"stun:stun.example.test:3478", true},
      {"stun:192.0.2.1", true},
      {"turn:[::1]:3478?transport=tcp", true},
      {"turn:relay.example.test?transport=udp", true},
      {"turns:relay.example.test", true},
      {"turns:relay.example.test?transport=tcp", true},
      {"turns:relay.example.test?transport=udp", false},
      {"http://example.test", false},
      {"stun:", false},
      {"turn:127.0.0.1:99999", false},
      {"turn:127.0.0.1:0", false},
      {"turn:relay.example.test?transport=sctp", false},
      {"turn:[::1", false},
      {"nohost", false},
  };
  for (const auto& c : cases) {
    Configuration config;
    config.iceServers.push_back({{c.url}, "user", "secret"});
    EXPECT_EQ(PeerConnection::New(*api, config).ok(), c.ok) << c.url;
  }
}

// A redaction that hides every whole `secret`.
base::Redaction Hiding(const std::string& secret) {
  return [secret](std::string_view text, size_t) {
    std::string out(text);
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret)) {
      out.replace(at, secret.size(), base::kRedacted);
    }
    return out;
  };
}

// The peer's text the connection quotes in its errors (an ICE server's URL,
// a candidate, a username fragment) is cut short with the secrets of the
// settings' redaction hidden first, never cut through one of them.
TEST(PeerConnectionErrors, QuotedTextLosesTheSecretsBeforeTheCut) {
  const std::string secret = "join/Qm7vXr2LpZ9wTk4sWn8Y";
  Settings settings = TestSettings();
  settings.redact = Hiding(secret);
  auto api = NewAPI(settings);
  // Quoted text that starts with `prefix`, the cut at 256 bytes falling 10
  // bytes into the secret.
  auto at = [&](std::string prefix) { return prefix + std::string(246 - prefix.size(), 'x') + secret + " more"; };
  auto expectHidden = [&](const base::Error& err, std::string_view what) {
    ASSERT_TRUE(err) << what;
    EXPECT_NE(err.Text().find("<redacted>"), std::string::npos) << what << ": " << err;
    EXPECT_EQ(err.Text().find(secret.substr(0, 4)), std::string::npos) << what << ": " << err;
  };

  Configuration config;
  config.iceServers.push_back({{at("")}, "", ""});
  auto refused = PeerConnection::New(*api, config);
  expectHidden(refused.ok() ? base::Error() : refused.error(), "ICE server URL");

  Side offerer;
  auto pc = PeerConnection::New(*api, {});
  ASSERT_TRUE(pc.ok()) << pc.error();
  ASSERT_TRUE(offerer.pc->CreateDataChannel("ctl").ok());
  auto offer = offerer.pc->CreateOffer();
  ASSERT_TRUE(offer.ok()) << offer.error();
  ASSERT_FALSE((*pc)->SetRemoteDescription(*offer));
  expectHidden((*pc)->AddIceCandidate({at("")}), "a line that is no candidate");
  expectHidden((*pc)->AddIceCandidate({at("candidate:")}), "a candidate that does not parse");
  expectHidden((*pc)->AddIceCandidate({"candidate:1 1 udp 1 127.0.0.1 9 typ host", std::nullopt, std::nullopt, at("")}),
               "a username fragment");
  (*pc)->Close();
}

// The peer's and the hub's text the stack quotes in its log lines (a
// candidate of the remote description, an ICE server's URL and the lookup
// error that names it, a channel's label) is cut short, however long, with
// the secrets of the settings' redaction hidden before the cut.
TEST(PeerConnectionLog, QuotedTextLosesTheSecretsBeforeTheCut) {
  const std::string secret = "join/Qm7vXr2LpZ9wTk4sWn8Y";
  auto lines = std::make_shared<Inbox<std::string>>();
  Settings settings = TestSettings();
  settings.log = [lines](const std::string& line) { lines->Push(line); };
  settings.redact = Hiding(secret);
  // `size` bytes of text that starts with `prefix`, the cut at 256 bytes
  // falling 10 bytes into the secret.
  auto at = [&](const std::string& prefix, size_t size) {
    std::string text = prefix + std::string(246 - prefix.size(), 'x') + secret;
    return text + std::string(size - text.size(), 'y');
  };
  constexpr size_t kHuge = 900000;

  // The sides of the case under way, kept until its line is written.
  std::unique_ptr<Side> first, second;
  const struct {
    const char* what;
    const char* line;  // how the line starts
    std::function<void()> cause;
  } cases[] = {
      {"a remote description's candidate", "rtc ice warn: cannot use remote candidate ",
       [&] {
         first = std::make_unique<Side>();
         ASSERT_TRUE(first->pc->CreateDataChannel("ctl").ok());
         auto offer = first->pc->CreateOffer();
         ASSERT_TRUE(offer.ok()) << offer.error();
         offer->sdp += "a=" + at("candidate:", kHuge) + "\r\n";
         second = std::make_unique<Side>(settings);
         ASSERT_FALSE(second->pc->SetRemoteDescription(*offer));
       }},
      {"an ICE server whose name does not resolve", "rtc ice warn: ice server ",
       [&] {
         // Only a connection that leaves this machine looks a server's
         // name up.
         Settings wide = settings;
         wide.loopbackOnly = false;
         Configuration config;
         config.iceServers.push_back({{at("stun:", kHuge)}, "", ""});
         first = std::make_unique<Side>(wide, config);
       }},
      {"a channel the peer opened", "rtc sctp info: peer opened channel ",
       [&] {
         first = std::make_unique<Side>();
         second = std::make_unique<Side>(settings);
         ASSERT_TRUE(first->pc->CreateDataChannel(at("", 65535)).ok());
         Negotiate(*first, *second);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(c.cause());
    std::string line;
    ASSERT_TRUE(lines->WaitUntil([&](const std::string& l) {
      if (!l.starts_with(c.line)) return false;
      line = l;
      return true;
    }));
    EXPECT_LT(line.size(), 1024u) << line.substr(0, 1024);
    EXPECT_NE(line.find("<redacted>"), std::string::npos) << line.substr(0, 1024);
    EXPECT_EQ(line.find(secret.substr(0, 4)), std::string::npos) << line.substr(0, 1024);
    second.reset();
    first.reset();
  }
}

// The answerer learns the offerer's host candidate only under a ".local"
// name and the offerer never hears of the answerer's candidates, so the two
// connect only if the answerer resolves the name.
TEST(PeerConnectionMdns, LocalCandidatesAreResolved) {
  const std::string name = "3b2f0e4c-6d1a-4e7f-9a58-0c1d2e3f4a5b.local";
  testing::FakeMdnsResponder responder(name, "127.0.0.1");
  Settings settings = TestSettings();
  settings.mdnsQueryAddress = responder.Address();
  Side offerer;
  Side answerer(settings);
  std::weak_ptr<PeerConnection> to = answerer.pc;
  offerer.pc->OnIceCandidate([to, name](std::optional<IceCandidateInit> c) {
    auto pc = to.lock();
    if (!pc) return;
    EXPECT_TRUE(
        testkit::WaitUntil([&] { return static_cast<bool>(pc->remoteDescription()); }, "the remote description"));
    if (c) {
      auto pos = c->candidate.find(" 127.0.0.1 ");
      ASSERT_NE(pos, std::string::npos);
      c->candidate.replace(pos + 1, 9, name);
    }
    EXPECT_FALSE(pc->AddIceCandidate(c ? *c : IceCandidateInit{}));
  });
  answerer.pc->OnIceCandidate([](std::optional<IceCandidateInit>) {});
  ASSERT_TRUE(offerer.pc->CreateDataChannel("x").ok());
  auto offer = offerer.pc->CreateOffer();
  ASSERT_TRUE(offer.ok());
  ASSERT_FALSE(answerer.pc->SetRemoteDescription(*offer));
  auto answer = answerer.pc->CreateAnswer();
  ASSERT_TRUE(answer.ok());
  ASSERT_FALSE(answerer.pc->SetLocalDescription(*answer));
  ASSERT_FALSE(offerer.pc->SetLocalDescription(*offer));
  ASSERT_FALSE(offerer.pc->SetRemoteDescription(*answer));
  ASSERT_TRUE(answerer.WaitState(PeerConnectionState::kConnected));
  ASSERT_TRUE(answerer.channels.WaitFor(1));
  EXPECT_GE(responder.queries(), 1);
}

TEST(PeerConnectionLog, StackLinesReachTheLogFunction) {
  auto lines = std::make_shared<Inbox<std::string>>();
  Settings settings = TestSettings();
  settings.log = [lines](const std::string& line) { lines->Push(line); };
  Side offerer(settings);
  Side answerer;
  ASSERT_TRUE(offerer.pc->CreateDataChannel("x").ok());
  Negotiate(offerer, answerer);
  ASSERT_TRUE(offerer.WaitState(PeerConnectionState::kConnected));
  EXPECT_TRUE(lines->WaitUntil([](const std::string& l) { return l == "rtc pc info: connection state connected"; }));
  for (const auto& l : lines->Items()) {
    EXPECT_EQ(l.rfind("rtc ", 0), 0u) << l;
    EXPECT_EQ(l.find(" debug: "), std::string::npos) << l;
    EXPECT_EQ(l.find('\n'), std::string::npos) << l;
  }
}

TEST(PeerConnectionLiveness, ChecksThatNeverSucceedFail) {
  Settings settings = TestSettings();
  settings.iceFailedTimeout = 1000ms;
  Side offerer(settings);
  Side answerer(settings);
  // No candidates travel, so neither side has anything to check.
  offerer.pc->OnIceCandidate([](std::optional<IceCandidateInit>) {});
  answerer.pc->OnIceCandidate([](std::optional<IceCandidateInit>) {});
  ASSERT_TRUE(offerer.pc->CreateDataChannel("x").ok());
  auto offer = offerer.pc->CreateOffer();
  ASSERT_TRUE(offer.ok());
  ASSERT_FALSE(answerer.pc->SetRemoteDescription(*offer));
  auto answer = answerer.pc->CreateAnswer();
  ASSERT_TRUE(answer.ok());
  ASSERT_FALSE(answerer.pc->SetLocalDescription(*answer));
  ASSERT_FALSE(offerer.pc->SetLocalDescription(*offer));
  ASSERT_FALSE(offerer.pc->SetRemoteDescription(*answer));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(offerer.WaitState(PeerConnectionState::kFailed, 5s));
  ASSERT_TRUE(answerer.WaitState(PeerConnectionState::kFailed, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms);
  auto states = offerer.states.Items();
  EXPECT_EQ(std::count(states.begin(), states.end(), PeerConnectionState::kDisconnected), 0);
}

// --- a peer in a child process, so that a test can freeze or kill it ------

// Liveness counts what arrives over DTLS, and while idle that is SCTP
// heartbeats: each side sends one a jittered retransmission time-out (at
// least 400 ms, longer while the round trip varies, as it does on a busy
// machine) plus the keep-alive interval after the last. The silences are
// wide enough that heartbeats delayed by load never pass for a silent peer,
// and the gap between "disconnected" and "failed" leaves a resumed peer
// ample time to be heard.
constexpr auto kQuickDisconnected = 2500ms;
constexpr auto kQuickFailed = 7000ms;

Settings QuickLivenessSettings() {
  Settings s = TestSettings();
  s.iceDisconnectedTimeout = kQuickDisconnected;
  s.iceFailedTimeout = kQuickFailed;
  s.iceKeepaliveInterval = 100ms;
  return s;
}

// With ZELK_RTC_TEST_PEER set the test binary is that child: it reads an
// offer from stdin (ended by a line "."), writes the answer (ended by "."),
// then its candidates ("c <candidate>" lines, "e" at the end), and serves
// until stdin closes.
void RunChildPeer() {
  std::string offer, line;
  while (std::getline(std::cin, line) && line != ".") offer += line + "\n";
  Side side(QuickLivenessSettings());
  side.pc->OnIceCandidate([](std::optional<IceCandidateInit> c) {
    std::printf("%s\n", c ? ("c " + c->candidate).c_str() : "e");
    std::fflush(stdout);
  });
  side.pc->OnDataChannel([](std::shared_ptr<DataChannel> ch) {
    ch->OnMessage([ch](Message m) { (void)ch->Send(m.data); });  // a lost echo fails the reader
  });
  if (side.pc->SetRemoteDescription({SdpType::kOffer, offer})) std::_Exit(2);
  auto answer = side.pc->CreateAnswer();
  if (!answer.ok()) std::_Exit(3);
  std::printf("%s.\n", answer->sdp.c_str());
  std::fflush(stdout);
  if (side.pc->SetLocalDescription(*answer)) std::_Exit(4);
  while (std::getline(std::cin, line)) {
  }
  std::_Exit(0);
}

const bool childPeer = [] {
  if (std::getenv("ZELK_RTC_TEST_PEER") != nullptr) RunChildPeer();
  return false;
}();

class ChildPeer {
 public:
  ChildPeer() {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> env = {"ZELK_RTC_TEST_PEER=1"};
    if (std::getenv("ZELK_RTC_DEBUG") != nullptr) env.push_back("ZELK_RTC_DEBUG=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    EXPECT_EQ(posix_spawn(&pid_, self, &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    toChild_ = fdopen(in[1], "w");
    fromChild_ = fdopen(out[0], "r");
  }
  ~ChildPeer() {
    Kill();
    if (toChild_) fclose(toChild_);
    if (fromChild_) fclose(fromChild_);
  }
  void Write(const std::string& text) {
    std::fputs(text.c_str(), toChild_);
    std::fflush(toChild_);
  }
  bool ReadLine(std::string& line) {
    char buf[4096];
    if (!std::fgets(buf, sizeof buf, fromChild_)) return false;
    line = buf;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return true;
  }
  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* toChild_ = nullptr;
  FILE* fromChild_ = nullptr;
};

// A peer that goes silent makes the connection "disconnected", comes back
// to "connected" when it speaks again, and "failed" when it stays silent.
TEST(PeerConnectionLiveness, SilentPeerDisconnectsRecoversAndFails) {
  Side offerer(QuickLivenessSettings());
  offerer.pc->OnIceCandidate([](std::optional<IceCandidateInit>) {});
  auto ch = offerer.pc->CreateDataChannel("echo");
  ASSERT_TRUE(ch.ok());
  Watch w;
  w.Attach(**ch);
  ChildPeer child;
  auto offer = offerer.pc->CreateOffer();
  ASSERT_TRUE(offer.ok());
  ASSERT_FALSE(offerer.pc->SetLocalDescription(*offer));
  child.Write(offer->sdp + ".\n");
  std::string answer, line;
  while (child.ReadLine(line) && line != ".") answer += line + "\n";
  ASSERT_FALSE(offerer.pc->SetRemoteDescription({SdpType::kAnswer, answer}));
  while (child.ReadLine(line) && line != "e") {
    ASSERT_EQ(line.rfind("c ", 0), 0u) << line;
    ASSERT_FALSE(offerer.pc->AddIceCandidate({line.substr(2)}));
  }
  ASSERT_TRUE(offerer.WaitState(PeerConnectionState::kConnected));
  ASSERT_TRUE(w.opens.WaitFor(1));
  ASSERT_FALSE((*ch)->SendText("ping"));
  ASSERT_TRUE(w.messages.WaitFor(1));

  // Idle but alive: keep-alives hold the connection up for longer than the
  // silence that would make it "disconnected".
  EXPECT_TRUE(testkit::HoldsFor([&] { return offerer.pc->connectionState() == PeerConnectionState::kConnected; },
                                kQuickDisconnected + 500ms, "connected"));

  child.Signal(SIGSTOP);
  ASSERT_TRUE(offerer.WaitState(PeerConnectionState::kDisconnected));
  // Silent a while longer: disconnected, not yet failed.
  EXPECT_TRUE(testkit::HoldsFor([&] { return offerer.pc->connectionState() == PeerConnectionState::kDisconnected; },
                                300ms, "disconnected"));
  child.Signal(SIGCONT);
  ASSERT_TRUE(offerer.states.WaitFor(4));  // connecting, connected, disconnected, connected
  EXPECT_EQ(offerer.states.Items()[3], PeerConnectionState::kConnected);
  ASSERT_FALSE((*ch)->SendText("again"));
  ASSERT_TRUE(w.messages.WaitFor(2));

  child.Kill();
  auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(offerer.WaitState(PeerConnectionState::kFailed));
  // The last keep-alive came before the kill, by up to a heartbeat's gap:
  // "failed" comes well after the silence that only disconnects.
  EXPECT_GE(std::chrono::steady_clock::now() - killed, kQuickDisconnected + 1000ms) << "failed too early";
  auto states = offerer.states.Items();
  EXPECT_EQ(states[states.size() - 2], PeerConnectionState::kDisconnected);
  ASSERT_TRUE(w.closes.WaitFor(1));
}

}  // namespace
}  // namespace zelk::rtc
