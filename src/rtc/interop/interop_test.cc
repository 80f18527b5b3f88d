// Our WebRTC stack answering offers from Debian's headless Chromium: data
// channels opened by either side, messages of every kind both ways, closing
// from either side, and a forged fingerprint.
//
// Everything stays on this machine: the page forwards only candidates on this
// machine's own addresses and our side gathers on 127.0.0.1 only.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "rtc/api.h"
#include "rtc/certificate.h"
#include "rtc/data_channel.h"
#include "rtc/peer_connection.h"
#include "rtc/testing/outgoing_sizes.h"
#include "rtc/testing/turn_server.h"
#include "testkit/candidates.h"
#include "testkit/chromium.h"
#include "testkit/local_addresses.h"
#include "testkit/page_server.h"
#include "testkit/skip.h"
#include "testkit/timed_queue.h"
#include "testkit/wait.h"
#include "zelk_paths.h"

namespace zelk::rtc {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kPages = std::string(ZELK_SOURCE_DIR) + "/src/rtc/interop/pages";
constexpr auto kWait = 20s;

// The page's fnv1a, fillBytes and fillText.
uint32_t Fnv1a(std::span<const uint8_t> bytes) {
  uint32_t h = 0x811c9dc5;
  for (uint8_t b : bytes) {
    h ^= b;
    h *= 0x01000193;
  }
  return h;
}

std::vector<uint8_t> Fill(size_t size, int seed, bool binary) {
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) {
    out[i] = binary ? static_cast<uint8_t>((i * 31 + seed) & 0xff) : static_cast<uint8_t>('a' + (i * 7 + seed) % 26);
  }
  return out;
}

// A JSON string's text; anything else as JSON (so a mismatch shows).
std::string Text(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : json::serialize(v); }

// One message of the table: literal text, or generated contents.
struct Spec {
  std::string name;
  bool binary = false;
  std::optional<std::string> text;
  size_t size = 0;
  int seed = 0;

  std::vector<uint8_t> Bytes() const {
    if (text) return {text->begin(), text->end()};
    return Fill(size, seed, binary);
  }
  json::object ToJson() const {
    if (text) return {{"text", *text}};
    return {{"binary", binary}, {"size", size}, {"seed", seed}};
  }
};

const std::vector<Spec>& Messages() {
  static const std::vector<Spec> specs = {
      {"short text", false, "hello"},
      {"empty text", false, ""},
      {"empty binary", true, std::nullopt, 0},
      {"one byte", true, std::nullopt, 1, 7},
      {"multi-byte text", false, "h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80"},
      {"200 kB binary", true, std::nullopt, 200000, 3},
      {"200 kB text", false, std::nullopt, 200000, 5},
  };
  return specs;
}

// What our side saw.
struct Event {
  std::string type;  // "open", "message", "close", "error", "state"
  std::string label;
  Message message;
  std::string detail;  // state name, error text
};

class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZELK_REQUIRE_CHROMIUM();
    auto server = testkit::PageServer::Start(kPages);
    ASSERT_TRUE(server.ok()) << server.error();
    server_ = std::move(*server);
    auto browser = testkit::Chromium::Start();
    ASSERT_TRUE(browser.ok()) << browser.error();
    browser_ = std::move(*browser);
    testkit::PageOptions options;
    options.bindings = {"zelkSignal", "zelkEvent"};
    options.log = [this](const std::string& line) { Log("page " + line); };
    auto page = browser_->OpenPage(server_->Url("interop.html"), options);
    ASSERT_TRUE(page.ok()) << page.error();
    page_ = std::move(*page);
    json::array addresses;
    for (const std::string& a : testkit::LocalAddresses()) addresses.push_back(json::value(a));
    ASSERT_TRUE(page_->Call("allowAddresses", {addresses}).ok());

    Settings settings;
    settings.loopbackOnly = true;
    settings.log = [this](const std::string& line) { Log(line); };
    settings.turnTlsCaFile = turnCaFile_;
    settings.dropOutgoing = dropOutgoing_;
    api_ = NewAPI(settings);
  }

  void TearDown() override {
    pump_ = {};  // joins
    {
      std::lock_guard lock(mu_);
      for (const auto& [label, count] : opens_)
        EXPECT_EQ(count, 1) << "channel " << label << " reported open " << count << " times";
    }
    if (pc_) pc_->Close();
    {
      std::lock_guard lock(mu_);
      channels_.clear();
    }
    pc_.reset();
    api_.reset();
    if (HasFailure()) {
      std::lock_guard lock(mu_);
      for (const std::string& line : log_) fprintf(stderr, "%s\n", line.c_str());
    }
  }

  void Log(const std::string& line) {
    std::lock_guard lock(mu_);
    log_.push_back(line);
  }

  void Hook(std::shared_ptr<DataChannel> channel, bool alreadyOpen) {
    std::string label = channel->label();
    {
      std::lock_guard lock(mu_);
      channels_[label] = channel;
    }
    if (alreadyOpen) {
      Opened(label);
    } else {
      channel->OnOpen([this, label] { Opened(label); });
    }
    channel->OnMessage([this, label](Message m) { ours_.Push({"message", label, std::move(m)}); });
    channel->OnClose([this, label] { ours_.Push({"close", label}); });
    channel->OnError([this, label](base::Error e) { ours_.Push({"error", label, {}, e.Text()}); });
  }

  // A channel opens once; a second report is recorded, not queued, so the
  // test names it instead of tripping over it later.
  void Opened(const std::string& label) {
    {
      std::lock_guard lock(mu_);
      if (++opens_[label] > 1) return;
    }
    ours_.Push({"open", label});
  }

  std::shared_ptr<DataChannel> Channel(const std::string& label) {
    std::lock_guard lock(mu_);
    auto it = channels_.find(label);
    return it == channels_.end() ? nullptr : it->second;
  }

  // The page offers (with a channel of its own), we answer; candidates trickle
  // both ways on a pump thread. `mangle` may edit the offer first. With
  // `pageOptions.relayOnly` both sides use relayed candidates only.
  void Connect(const std::function<void(std::string&)>& mangle = {}, Configuration configuration = {},
               json::object pageOptions = {}) {
    bool relayOnly = pageOptions.contains("relayOnly");
    auto offer = page_->Call("startOffer", {"page-first", pageOptions});
    ASSERT_TRUE(offer.ok()) << offer.error();
    ASSERT_TRUE(offer->is_string());
    std::string sdp(offer->as_string());
    if (mangle) mangle(sdp);

    PeerConnectionCallbacks callbacks;
    callbacks.onIceCandidate = [this, relayOnly](std::optional<IceCandidateInit> c) {
      if (c && (!relayOnly || c->candidate.find(" typ relay") != std::string::npos)) candidates_.Push(*c);
    };
    callbacks.onConnectionStateChange = [this](PeerConnectionState s) {
      ours_.Push({"state", "", {}, std::string(ToString(s))});
    };
    callbacks.onDataChannel = [this](std::shared_ptr<DataChannel> ch) { Hook(std::move(ch), true); };
    auto pc = PeerConnection::New(*api_, std::move(configuration), callbacks);
    ASSERT_TRUE(pc.ok()) << pc.error();
    pc_ = *pc;
    ASSERT_FALSE(pc_->SetRemoteDescription({SdpType::kOffer, sdp}));
    auto answer = pc_->CreateAnswer();
    ASSERT_TRUE(answer.ok()) << answer.error();
    ASSERT_FALSE(pc_->SetLocalDescription(*answer));
    auto applied = page_->Call("applyAnswer", {answer->sdp});
    ASSERT_TRUE(applied.ok()) << applied.error();

    pump_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (auto signal = page_->Binding("zelkSignal")->Pop(20ms)) {
          auto init = testkit::CandidateFromPage(*signal);
          if (!init.ok()) {
            Log(init.error().Text());
          } else if (base::Error err = pc_->AddIceCandidate(*init)) {
            Log("add page candidate: " + err.Text());
          }
        }
        while (auto c = candidates_.TryPop()) {
          json::object init = testkit::CandidateToPage(*c);
          auto r = page_->Call("addCandidate", {init});
          if (!r.ok()) Log("add our candidate: " + r.error().Text());
        }
      }
    });
  }

  // Our next event other than a state change (those are kept in states_).
  Event NextOurs(std::chrono::milliseconds timeout = kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      std::optional<Event> e = ours_.Pop(std::max(left, 0ms));
      if (!e) return {"timeout"};
      if (e->type != "state") return *e;
      std::lock_guard lock(mu_);
      states_.push_back(e->detail);
    }
  }

  // The page's next event other than a state change.
  json::object NextPage(std::chrono::milliseconds timeout = kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto e = page_->NextBindingCall("zelkEvent", std::max(left, 0ms));
      if (!e.ok()) return {{"type", "timeout"}, {"error", e.error().Text()}};
      json::object o = json::parse(*e).as_object();
      if (o.at("type") != "state") return o;
      pageStates_.push_back(std::string(o.at("state").as_string()));
    }
  }

  // Waits for our connection to reach `state`.
  bool WaitOurState(PeerConnectionState state, std::chrono::milliseconds timeout = kWait) {
    return testkit::WaitUntil([&] { return pc_->connectionState() == state; }, timeout, "our connection's state");
  }

  // Connects and waits until the page's first channel is open on both sides.
  void ConnectAndOpen(Configuration configuration = {}, json::object pageOptions = {}) {
    Connect({}, std::move(configuration), std::move(pageOptions));
    if (HasFatalFailure()) return;
    Event open = NextOurs();
    ASSERT_EQ(open.type, "open");
    ASSERT_EQ(open.label, "page-first");
    json::object pageOpen = NextPage();
    ASSERT_EQ(pageOpen.at("type"), "open") << json::serialize(pageOpen);
    ASSERT_EQ(pageOpen.at("label"), "page-first");
    ASSERT_EQ(pc_->connectionState(), PeerConnectionState::kConnected);
  }

  // Opens channel "ours" from our side and waits until both ends see it open.
  void OpenOurs() {
    auto ours = pc_->CreateDataChannel("ours");
    ASSERT_TRUE(ours.ok()) << ours.error();
    Hook(*ours, false);
    Event opened = NextOurs();
    ASSERT_EQ(opened.type, "open");
    ASSERT_EQ(opened.label, "ours");
    json::object pageOpen = NextPage();
    ASSERT_EQ(pageOpen.at("type"), "open") << json::serialize(pageOpen);
    ASSERT_EQ(pageOpen.at("label"), "ours");
    ourIdSeenByPage_ = pageOpen.at("id").as_int64();
  }

  // Sends every message of the table on `label` from the page, then from us,
  // checking each arrives whole, in order and with its kind.
  void ExchangeAll(const std::string& label) {
    for (const Spec& spec : Messages()) {
      SCOPED_TRACE("page -> ours on " + label + ": " + spec.name);
      auto sent = page_->Call("sendMessage", {label, spec.ToJson()});
      ASSERT_TRUE(sent.ok()) << sent.error();
      Event got = NextOurs();
      ASSERT_EQ(got.type, "message") << got.label << " " << got.detail;
      EXPECT_EQ(got.label, label);
      std::vector<uint8_t> want = spec.Bytes();
      EXPECT_EQ(got.message.binary, spec.binary);
      EXPECT_EQ(got.message.data.size(), want.size());
      EXPECT_TRUE(got.message.data == want);
    }
    std::shared_ptr<DataChannel> channel = Channel(label);
    ASSERT_TRUE(channel);
    for (const Spec& spec : Messages()) {
      SCOPED_TRACE("ours -> page on " + label + ": " + spec.name);
      std::vector<uint8_t> bytes = spec.Bytes();
      base::Error err = spec.binary ? channel->Send(bytes)
                                    : channel->SendText({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
      ASSERT_FALSE(err) << err;
      json::object got = NextPage();
      ASSERT_EQ(got.at("type"), "message") << json::serialize(got);
      EXPECT_EQ(Text(got.at("label")), label);
      EXPECT_EQ(got.at("binary"), spec.binary);
      EXPECT_EQ(got.at("size"), static_cast<int64_t>(bytes.size()));
      EXPECT_EQ(got.at("hash"), static_cast<int64_t>(Fnv1a(bytes)));
    }
  }

  std::unique_ptr<testkit::PageServer> server_;
  std::unique_ptr<testkit::Chromium> browser_;
  std::unique_ptr<testkit::Page> page_;
  std::shared_ptr<API> api_;
  std::shared_ptr<PeerConnection> pc_;
  testkit::TimedQueue<Event> ours_;
  testkit::TimedQueue<IceCandidateInit> candidates_;
  std::jthread pump_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<DataChannel>> channels_;
  std::vector<std::string> log_;
  std::vector<std::string> states_;
  std::vector<std::string> pageStates_;
  int64_t ourIdSeenByPage_ = -1;
  std::string turnCaFile_;                                      // set before SetUp by relay tests
  std::function<bool(std::span<const uint8_t>)> dropOutgoing_;  // set before SetUp by loss tests
  std::map<std::string, int> opens_;
};

TEST_F(InteropTest, ChannelsOpenedByEitherSideCarryEveryKindOfMessageBothWays) {
  ConnectAndOpen();
  if (HasFatalFailure()) return;

  // A channel the page opens once the connection is up, and one of ours.
  ASSERT_TRUE(page_->Call("openChannel", {"page-later"}).ok());
  Event later = NextOurs();
  ASSERT_EQ(later.type, "open");
  ASSERT_EQ(later.label, "page-later");
  ASSERT_EQ(NextPage().at("type"), "open");

  OpenOurs();
  if (HasFatalFailure()) return;
  std::shared_ptr<DataChannel> ours = Channel("ours");
  // Both ends agree on the stream, and it cannot collide with the page's
  // (we are the DTLS client: even ids; the page's are odd).
  ASSERT_TRUE(ours->id().has_value());
  EXPECT_EQ(ourIdSeenByPage_, static_cast<int64_t>(*ours->id()));
  EXPECT_EQ(*ours->id() % 2, 0);
  EXPECT_EQ(*Channel("page-first")->id() % 2, 1);

  for (const std::string label : {"page-first", "page-later", "ours"}) {
    ExchangeAll(label);
    if (HasFatalFailure()) return;
  }

  // The page takes at most 262144 bytes per message; a larger one is refused
  // here and the channel goes on working.
  std::shared_ptr<DataChannel> channel = Channel("ours");
  EXPECT_EQ(channel->maxMessageSize(), 262144u);
  std::vector<uint8_t> tooLarge(262145, 1);
  EXPECT_TRUE(base::Is(channel->Send(tooLarge), ErrMessageTooLarge));
  std::vector<uint8_t> largest(262144, 2);
  ASSERT_FALSE(channel->Send(largest));
  json::object got = NextPage();
  ASSERT_EQ(got.at("type"), "message") << json::serialize(got);
  EXPECT_EQ(got.at("size"), 262144);
}

// Our datagrams to the page, and one of them dropped on demand.
class InteropLossTest : public InteropTest {
 protected:
  InteropLossTest() { dropOutgoing_ = sizes_.Hook(); }

  // Sends a 200 kB message on "page-first" and checks the page gets it whole.
  void SendAndCheck(int seed) {
    std::vector<uint8_t> bytes = Fill(200000, seed, true);
    ASSERT_FALSE(Channel("page-first")->Send(bytes));
    json::object got = NextPage();
    ASSERT_EQ(got.at("type"), "message") << json::serialize(got);
    EXPECT_EQ(got.at("size"), static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(got.at("hash"), static_cast<int64_t>(Fnv1a(bytes)));
  }

  bool Logged(const std::string& text) {
    std::lock_guard lock(mu_);
    for (const std::string& line : log_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  testing::OutgoingSizes sizes_;
};

// A standard SCTP packet in its DTLS record stays below this, and so does
// the datagram carrying it alone.
constexpr size_t kStandardDatagram = 1300;

TEST_F(InteropLossTest, LargeMessagesReachThePageWithLargePacketsAndAfterFallingBack) {
  ConnectAndOpen();
  if (HasFatalFailure()) return;

  // Larger packets, several records to a datagram: the page takes them.
  SendAndCheck(1);
  if (HasFatalFailure()) return;
  EXPECT_GT(sizes_.largestRecord(), kStandardDatagram);
  EXPECT_GT(sizes_.largestDatagram(), sizes_.largestRecord());

  // One datagram lost on the way: its data goes again, and we fall back to
  // the standard size.
  sizes_.DropNextAbove(kStandardDatagram);
  SendAndCheck(2);
  if (HasFatalFailure()) return;
  if (sizes_.dropped() == 0 && Logged("standard size")) {
    // On a loaded machine the page's acknowledgement can come after the
    // retransmission time-out: the association fell back before any large
    // datagram was there to drop, and the loss this test makes never came.
    GTEST_SKIP() << "the association fell back on a time-out before the drop";
  }
  EXPECT_EQ(sizes_.dropped(), 1);
  ASSERT_TRUE(testkit::WaitUntil([&] { return Logged("standard size"); }, kWait, "the fall-back to the standard size"));

  sizes_.Reset();
  SendAndCheck(3);
  if (HasFatalFailure()) return;
  EXPECT_GT(sizes_.largestRecord(), 0u);
  EXPECT_LE(sizes_.largestRecord(), kStandardDatagram);
  EXPECT_LE(sizes_.largestDatagram(), kStandardDatagram);
  EXPECT_EQ(pc_->connectionState(), PeerConnectionState::kConnected);
  auto pageState = page_->Call("connectionState");
  ASSERT_TRUE(pageState.ok()) << pageState.error();
  EXPECT_EQ(Text(*pageState), "connected");
}

struct CloseCase {
  std::string name;
  bool pageOpens;   // the channel is the page's, else ours
  bool pageCloses;  // the page closes it, else we do
};

class InteropCloseTest : public InteropTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(InteropCloseTest, ClosingAChannelClosesBothEndsAndSparesTheOther) {
  const CloseCase& c = GetParam();
  ConnectAndOpen();
  if (HasFatalFailure()) return;
  OpenOurs();
  if (HasFatalFailure()) return;
  std::string label = c.pageOpens ? "page-first" : "ours";
  std::string other = c.pageOpens ? "ours" : "page-first";

  if (c.pageCloses) {
    ASSERT_TRUE(page_->Call("closeChannel", {label}).ok());
  } else {
    Channel(label)->Close();
  }
  Event closed = NextOurs();
  EXPECT_EQ(closed.type, "close");
  EXPECT_EQ(closed.label, label);
  json::object pageClosed = NextPage();
  EXPECT_EQ(pageClosed.at("type"), "close") << json::serialize(pageClosed);
  EXPECT_EQ(Text(pageClosed.at("label")), label);
  EXPECT_EQ(Channel(label)->readyState(), DataChannelState::kClosed);
  EXPECT_TRUE(base::Is(Channel(label)->SendText("late"), ErrChannelNotOpen));

  // The other channel still works both ways.
  ASSERT_TRUE(page_->Call("sendMessage", {other, json::object{{"text", "still here"}}}).ok());
  Event got = NextOurs();
  ASSERT_EQ(got.type, "message");
  EXPECT_EQ(got.label, other);
  EXPECT_EQ(got.message.text(), "still here");
  ASSERT_FALSE(Channel(other)->SendText("and here"));
  json::object back = NextPage();
  ASSERT_EQ(back.at("type"), "message") << json::serialize(back);
  EXPECT_EQ(back.at("text"), "and here");
}

INSTANTIATE_TEST_SUITE_P(Cases, InteropCloseTest,
                         ::testing::Values(CloseCase{"PageClosesItsOwn", true, true},
                                           CloseCase{"WeCloseThePagesChannel", true, false},
                                           CloseCase{"PageClosesOurs", false, true},
                                           CloseCase{"WeCloseOurOwn", false, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(InteropTest, PageClosingThePeerConnectionClosesOurChannels) {
  ConnectAndOpen();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(page_->Call("closePeer", {}).ok());
  Event closed = NextOurs();
  EXPECT_EQ(closed.type, "close");
  EXPECT_EQ(closed.label, "page-first");
  EXPECT_TRUE(testkit::WaitUntil([&] { return pc_->connectionState() != PeerConnectionState::kConnected; }, kWait,
                                 "our connection to leave connected"));
}

TEST_F(InteropTest, OurClosingThePeerConnectionClosesThePagesChannels) {
  ConnectAndOpen();
  if (HasFatalFailure()) return;
  pc_->Close();
  EXPECT_EQ(pc_->connectionState(), PeerConnectionState::kClosed);
  Event closed = NextOurs();
  EXPECT_EQ(closed.type, "close");
  // The browser reports the association's abort as an error before the close.
  json::object pageClosed = NextPage();
  if (pageClosed.at("type") == "error") pageClosed = NextPage();
  EXPECT_EQ(pageClosed.at("type"), "close") << json::serialize(pageClosed);
  EXPECT_EQ(pageClosed.at("label"), "page-first");
  EXPECT_TRUE(base::Is(Channel("page-first")->SendText("late"), ErrChannelNotOpen));
  EXPECT_TRUE(base::Is(pc_->CreateDataChannel("after").error(), ErrPeerConnectionClosed));
}

TEST_F(InteropTest, AForgedFingerprintInTheOfferFailsTheConnection) {
  // Another certificate's fingerprint in place of the page's: the DTLS
  // handshake itself succeeds, the identity check must not.
  auto other = Certificate::Generate();
  ASSERT_TRUE(other.ok()) << other.error();
  Connect([&](std::string& sdp) {
    size_t at = sdp.find("a=fingerprint:sha-256 ");
    ASSERT_NE(at, std::string::npos);
    at += strlen("a=fingerprint:sha-256 ");
    size_t end = sdp.find("\r\n", at);
    sdp.replace(at, end - at, other->fingerprint().value);
  });
  if (HasFatalFailure()) return;
  EXPECT_TRUE(WaitOurState(PeerConnectionState::kFailed));
  Event e = NextOurs(2s);
  EXPECT_EQ(e.type, "timeout") << "unexpected " << e.type << " " << e.label;
  json::object p = NextPage(2s);
  EXPECT_EQ(p.at("type"), "timeout") << json::serialize(p);
}

// The page reaches our answerer through coturn only: the page gathers relayed
// candidates alone (over UDP), we forward only ours (over the transport of
// the case), so every packet passes the relay.
class InteropRelayTest : public InteropTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    auto started = testing::TurnServer::Start();
    if (!started.ok() && base::Is(started.error(), testing::ErrTurnServerMissing)) GTEST_SKIP() << started.error();
    ASSERT_TRUE(started.ok()) << started.error();
    turn_ = std::move(*started);
    turnCaFile_ = turn_->CaFile();
    InteropTest::SetUp();
  }
  void TearDown() override {
    InteropTest::TearDown();
    if (HasFailure() && turn_) fprintf(stderr, "turn server log:\n%s\n", turn_->Log().c_str());
  }

  std::unique_ptr<testing::TurnServer> turn_;
};

TEST_P(InteropRelayTest, PageLinksToOurAnswererThroughTheRelayOnly) {
  const auto& o = turn_->options();
  std::string ours = std::string(GetParam()) == "tls" ? turn_->TurnsUrl() : turn_->TurnUdpUrl();
  Configuration configuration;
  configuration.iceServers.push_back({{ours}, o.user, o.password});
  json::object pageOptions{
      {"relayOnly", true},
      {"iceServers",
       json::array{json::object{{"urls", turn_->TurnUdpUrl()}, {"username", o.user}, {"credential", o.password}}}}};
  ConnectAndOpen(std::move(configuration), std::move(pageOptions));
  if (HasFatalFailure()) return;
  ExchangeAll("page-first");
  auto pair = page_->Call("selectedPair");
  ASSERT_TRUE(pair.ok()) << pair.error();
  EXPECT_EQ(Text(pair->as_object()["local"]), "relay") << json::serialize(*pair);
}

INSTANTIATE_TEST_SUITE_P(OurTransport, InteropRelayTest, ::testing::Values("udp", "tls"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace zelk::rtc
