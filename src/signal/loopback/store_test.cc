// The loopback identity and the paired-pages store on disk.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "loop/clock.h"
#include "signal/loopback/fingerprint.h"
#include "signal/loopback/identity.h"
#include "signal/loopback/peers.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace zelk::signal::loopback {
namespace {

using namespace std::chrono_literals;

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
int Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}
std::string FP(char c) { return std::string(64, c); }

class StoreTest : public ::testing::Test {
 protected:
  std::string Path(const char* name) { return dir_ / name; }
  std::string IdentityFile(const std::string& pem, int port = 0) {
    std::string text = "{\n  \"version\": 1,\n  \"pem\": " + json(pem);
    if (port) text += ",\n  \"port\": " + std::to_string(port);
    return text + ",\n  \"createdAt\": \"2026-01-31T09:15:00Z\"\n}\n";
  }
  static std::string json(const std::string& s) {
    std::string out = "\"";
    for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out + "\"";
  }
  testkit::TempDir dir_{"zelk-loopback-store"};
};

TEST_F(StoreTest, ANewIdentityIsOwnerOnlyAndForgetsEveryPairing) {
  Write(Path(kPeersFile), R"({"version":1,"peers":{")" + FP('a') +
                              R"(":{"origin":"https://x.example","node":"n","firstSeen":"2026-01-01T00:00:00Z"}}})");
  auto id = LoadIdentity(dir_.path());
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_TRUE((*id)->Created());
  EXPECT_TRUE(IsFingerprint((*id)->Fingerprint()));
  EXPECT_EQ(NormalizeFingerprint((*id)->Certificate().fingerprint().value), (*id)->Fingerprint());
  EXPECT_EQ(Mode(Path(kIdentityFile)), 0600);
  EXPECT_EQ(Mode(Path("loopback-identity.json.lock")), 0600);
  EXPECT_EQ(Read(Path(kPeersFile)), "{\n  \"version\": 1,\n  \"peers\": {}\n}\n");
  std::string text = Read(Path(kIdentityFile));
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"pem\": \"-----BEGIN CERTIFICATE-----\\n")) << text;
  EXPECT_NE(text.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  EXPECT_EQ(text.find("\"port\""), std::string::npos);

  // The next load finds it, and the port it remembers.
  ASSERT_FALSE((*id)->RememberPort(17119));
  auto again = LoadIdentity(dir_.path());
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_FALSE((*again)->Created());
  EXPECT_EQ((*again)->Fingerprint(), (*id)->Fingerprint());
  EXPECT_EQ((*again)->Port(), 17119);
}

TEST_F(StoreTest, TheCertificateReadsAsOpensslWritesIt) {
  auto id = LoadIdentity(dir_.path());
  ASSERT_TRUE(id.ok()) << id.error();
  // The PEM out of the JSON string, for the openssl tool.
  std::string text = Read(Path(kIdentityFile));
  auto from = text.find("-----BEGIN CERTIFICATE-----");
  auto to = text.find("-----END CERTIFICATE-----") + 25;
  std::string pem = text.substr(from, to - from);
  for (std::size_t at; (at = pem.find("\\n")) != std::string::npos;) pem.replace(at, 2, "\n");
  Write(Path("cert.pem"), pem + "\n");
  std::string cmd = "openssl x509 -noout -subject -issuer -enddate -fingerprint -sha256 -in " + Path("cert.pem");
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ASSERT_EQ(::pclose(p), 0) << out;
  EXPECT_NE(out.find("subject=CN = zelk"), std::string::npos) << out;
  EXPECT_NE(out.find("issuer=CN = zelk"), std::string::npos) << out;
  EXPECT_NE(out.find("sha256 Fingerprint=" + Colons((*id)->Fingerprint())), std::string::npos) << out;
  // Twenty years of 365 days from now.
  int year = 0;
  auto at = out.find("notAfter=");
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(std::sscanf(out.c_str() + at, "notAfter=%*s %*d %*d:%*d:%*d %d", &year), 1) << out;
  time_t now = ::time(nullptr);
  tm utc{};
  ::gmtime_r(&now, &utc);
  EXPECT_GE(year, utc.tm_year + 1900 + 19);
  EXPECT_LE(year, utc.tm_year + 1900 + 20);
}

TEST_F(StoreTest, AnIdentityWithADayOrLessLeftIsReplaced) {
  struct Case {
    std::chrono::seconds left;
    bool replaced;
  } cases[] = {{23h, true}, {25h, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left.count());
    auto pem = internal::NewCertPEM(c.left);
    ASSERT_TRUE(pem.ok()) << pem.error();
    Write(Path(kIdentityFile), IdentityFile(*pem));
    auto id = LoadIdentity(dir_.path());
    ASSERT_TRUE(id.ok()) << id.error();
    EXPECT_EQ((*id)->Created(), c.replaced);
  }
}

TEST_F(StoreTest, AnUnreadableIdentityIsAnErrorAndLeftAlone) {
  auto pem = internal::NewCertPEM(48h);
  ASSERT_TRUE(pem.ok());
  std::string v2 = IdentityFile(*pem);
  v2.replace(v2.find("\"version\": 1"), 12, "\"version\": 2");
  // Names are matched exactly, as this program writes them.
  std::string upper = IdentityFile(*pem);
  upper.replace(upper.find("\"pem\""), 5, "\"PEM\"");
  for (const std::string& text : {v2, IdentityFile("not a certificate"), std::string("[]"), upper}) {
    Write(Path(kIdentityFile), text);
    auto id = LoadIdentity(dir_.path());
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().Text(), Path(kIdentityFile) +
                                     " is not a loopback identity zelk can read; zelk leaves it alone, move it away "
                                     "to mint a new one (every paired wendle then pairs again)");
    EXPECT_EQ(Read(Path(kIdentityFile)), text);
  }
}

TEST_F(StoreTest, RememberPortLeavesAReplacedIdentityAlone) {
  auto id = LoadIdentity(dir_.path());
  ASSERT_TRUE(id.ok());
  ASSERT_FALSE((*id)->RememberPort(17120));
  std::string before = Read(Path(kIdentityFile));
  ASSERT_FALSE((*id)->RememberPort(17120));
  EXPECT_EQ(Read(Path(kIdentityFile)), before) << "the same port writes nothing";
  std::filesystem::remove(Path(kIdentityFile));
  auto other = LoadIdentity(dir_.path());
  ASSERT_TRUE(other.ok());
  before = Read(Path(kIdentityFile));
  EXPECT_FALSE((*id)->RememberPort(17121));
  EXPECT_EQ(Read(Path(kIdentityFile)), before);
}

TEST_F(StoreTest, AWriteRemovesTheTemporariesAKilledWriterLeft) {
  auto id = LoadIdentity(dir_.path());
  ASSERT_TRUE(id.ok()) << id.error();
  // What a writer killed between creating its temporary and renaming it
  // leaves: the identity's holds the private key.
  std::string idTemp = Path(kIdentityFile) + ".zelk-tmp-27182818284590ab";
  std::string peersTemp = Path(kPeersFile) + ".zelk-tmp-314159265358979f";
  Write(idTemp, "-----BEGIN PRIVATE KEY-----");
  Write(peersTemp, "{");
  // The user's own copy of the identity, named by the time it was made.
  std::string backup = Path(kIdentityFile) + ".1734300000";
  Write(backup, Read(Path(kIdentityFile)));
  ASSERT_FALSE((*id)->RememberPort(17120));
  EXPECT_FALSE(std::filesystem::exists(idTemp));
  EXPECT_TRUE(std::filesystem::exists(peersTemp)) << "another file's temporary";
  EXPECT_TRUE(std::filesystem::exists(backup)) << "the user's backup of the private key";
  Peers peers(Path(kPeersFile));
  ASSERT_FALSE(peers.Pin(FP('a'), "https://x.example", (*id)->Fingerprint()));
  EXPECT_FALSE(std::filesystem::exists(peersTemp));
  EXPECT_TRUE(std::filesystem::exists(Path(kIdentityFile) + ".lock"));
  EXPECT_TRUE(std::filesystem::exists(Path(kPeersFile) + ".lock"));
}

TEST_F(StoreTest, ALiveWritersTemporaryOutlastsAnotherWrite) {
  auto id = LoadIdentity(dir_.path());
  ASSERT_TRUE(id.ok()) << id.error();
  // Another zelk writing the identity: it holds the lock and its temporary.
  auto held = LockStateFile(Path(kIdentityFile));
  ASSERT_TRUE(held.ok()) << held.error();
  std::string temp = Path(kIdentityFile) + ".zelk-tmp-1618033988749894";
  Write(temp, Read(Path(kIdentityFile)));
  std::atomic<bool> done{false};
  base::Error err;
  std::jthread other([&] {
    err = (*id)->RememberPort(17121);
    done = true;
  });
  EXPECT_TRUE(testkit::HoldsFor([&] { return !done && std::filesystem::exists(temp); }, 300ms,
                                "the other write waiting for the lock, the temporary in place"));
  // The other zelk renames its temporary and lets go.
  ASSERT_EQ(std::rename(temp.c_str(), Path(kIdentityFile).c_str()), 0);
  *held = StateLock();
  other.join();
  EXPECT_FALSE(err) << err;
  EXPECT_EQ((*id)->Port(), 17121);
}

TEST_F(StoreTest, PinsAreBoundToTheIdentity) {
  auto id = LoadIdentity(dir_.path());
  ASSERT_TRUE(id.ok());
  std::string node = (*id)->Fingerprint();
  Peers peers(Path(kPeersFile));
  ASSERT_FALSE(peers.Pin(FP('a'), "https://a.example", node));
  EXPECT_EQ(Mode(Path(kPeersFile)), 0600);
  // A pin made long ago: pinning the same again must keep it as it is.
  std::string once = "{\n  \"version\": 1,\n  \"peers\": {\n    \"" + FP('a') +
                     "\": {\n      \"origin\": \"https://a.example\",\n      \"node\": \"" + node +
                     "\",\n      \"firstSeen\": \"2020-01-01T00:00:00Z\"\n    }\n  }\n}\n";
  Write(Path(kPeersFile), once);
  ASSERT_FALSE(peers.Pin(FP('a'), "https://a.example", node));
  EXPECT_EQ(Read(Path(kPeersFile)), once) << "the same pin writes nothing";
  EXPECT_EQ(peers.Origin(FP('a'), node), "https://a.example");
  EXPECT_EQ(peers.Origin(FP('a'), FP('0')), std::nullopt);
  ASSERT_FALSE(peers.Pin(FP('a'), "https://b.example", node));
  auto list = peers.List();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Origin, "https://b.example");
  EXPECT_NE(Read(Path(kPeersFile)), once) << "a new origin renews the pin";

  // Another process makes a new identity: this one can no longer pin or forget.
  std::filesystem::remove(Path(kIdentityFile));
  ASSERT_TRUE(LoadIdentity(dir_.path()).ok());
  EXPECT_EQ(peers.Pin(FP('c'), "https://c.example", node), ErrIdentityReplaced);
  auto forgot = peers.Forget(FP('a'), node);
  ASSERT_FALSE(forgot.ok());
  EXPECT_EQ(forgot.error().Text(), "this zelk's loopback identity was replaced by another zelk; restart it");
}

TEST_F(StoreTest, ForgetOnlyTouchesPagesOfThisIdentity) {
  auto id = LoadIdentity(dir_.path());
  ASSERT_TRUE(id.ok());
  std::string node = (*id)->Fingerprint();
  Write(Path(kPeersFile), R"({"version":1,"peers":{")" + FP('a') + R"(":{"origin":"https://a.example","node":")" +
                              FP('0') + R"(","firstSeen":"2026-01-01T00:00:00Z"}}})");
  std::string before = Read(Path(kPeersFile));
  Peers peers(Path(kPeersFile));
  auto other = peers.Forget(FP('a'), node);
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_FALSE(*other);
  EXPECT_EQ(Read(Path(kPeersFile)), before);
  ASSERT_FALSE(peers.Pin(FP('b'), "https://b.example", node));
  auto mine = peers.Forget(FP('b'), node);
  ASSERT_TRUE(mine.ok());
  ASSERT_TRUE(*mine);
  EXPECT_EQ((*mine)->Origin, "https://b.example");
}

TEST_F(StoreTest, RemoveMatchesOnePrefixInAnyForm) {
  std::string a = "3fa2" + FP('1').substr(4), b = "3fa2" + FP('2').substr(4), c = "77" + FP('3').substr(2);
  Write(Path(kPeersFile), R"({"version":1,"peers":{")" + a + R"(":{"origin":"https://a.example","node":"n",)" +
                              R"("firstSeen":"2026-01-02T00:00:00Z"},")" + b +
                              R"(":{"origin":"https://b.example","node":"n","firstSeen":"2026-01-01T00:00:00Z"},")" +
                              c +
                              R"(":{"origin":"https://c.example","node":"m","firstSeen":"2026-01-02T00:00:00Z"}}})");
  Peers peers(Path(kPeersFile));
  auto list = peers.List();
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Fingerprint, b) << "oldest first, then by fingerprint";
  EXPECT_EQ((*list)[1].Fingerprint, a);
  EXPECT_EQ((*list)[2].Fingerprint, c);

  EXPECT_EQ(peers.Remove("").error(), ErrNoPeer);
  EXPECT_EQ(peers.Remove("3FA2").error(), ErrAmbiguous);
  EXPECT_EQ(peers.Remove("ff").error(), ErrNoPeer);
  auto one = peers.Remove("3F:A2:11\u2026");
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(one->Fingerprint, a);
  EXPECT_EQ(one->Origin, "https://a.example");
  auto rest = peers.RemoveAll();
  ASSERT_TRUE(rest.ok());
  ASSERT_EQ(rest->size(), 2u);
  EXPECT_EQ((*rest)[0].Fingerprint, b);
  std::string empty = Read(Path(kPeersFile));
  EXPECT_EQ(empty, "{\n  \"version\": 1,\n  \"peers\": {}\n}\n");
  auto none = peers.RemoveAll();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(StoreTest, AnUnreadableStoreIsAnErrorAndLeftAlone) {
  for (const std::string& text :
       {std::string(R"({"version":2,"peers":{}})"), std::string("{"), std::string(R"({"version":1,"peers":[]})"),
        std::string(R"({"Version":1,"peers":{}})")}) {
    Write(Path(kPeersFile), text);
    Peers peers(Path(kPeersFile));
    auto list = peers.List();
    ASSERT_FALSE(list.ok()) << text;
    EXPECT_EQ(list.error().Text(), Path(kPeersFile) +
                                       " is not a list of paired wendles zelk can read; zelk leaves it alone, move it "
                                       "away to start over");
    EXPECT_FALSE(peers.RemoveAll().ok());
    EXPECT_EQ(Read(Path(kPeersFile)), text);
  }
  // A FIFO in its place is refused, not waited on.
  std::filesystem::remove(Path(kPeersFile));
  ASSERT_EQ(::mkfifo(Path(kPeersFile).c_str(), 0600), 0);
  Peers peers(Path(kPeersFile));
  auto list = peers.List();
  ASSERT_FALSE(list.ok());
  EXPECT_NE(list.error().Text().find("not a regular file"), std::string::npos) << list.error();
}

TEST_F(StoreTest, ALockHeldElsewhereFailsTheChangeAfterItsWait) {
  auto clock = std::make_shared<loop::ManualClock>();
  Peers peers(Path(kPeersFile), 300ms, clock);
  auto held = LockStateFile(Path(kPeersFile));  // another open file: as another process would hold it
  ASSERT_TRUE(held.ok()) << held.error();
  std::atomic<bool> done{false};
  base::Result<std::vector<Peer>> list = std::vector<Peer>();
  std::jthread waiter([&] {
    list = peers.List();
    done = true;
  });
  ASSERT_TRUE(testkit::WaitUntil([&] { return clock->Sleepers() >= 1; }, "the change waiting for the lock"));
  clock->Advance(299ms);
  EXPECT_TRUE(testkit::HoldsFor([&] { return !done; }, 200ms, "the change waiting out its wait"));
  clock->Advance(1ms);
  ASSERT_TRUE(testkit::WaitUntil([&] { return done.load(); }, "the change giving up"));
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error(), ErrStateBusy);
  // Released in time, the change goes through at its next try.
  done = false;
  base::Error err;
  std::jthread patient([&] {
    err = Peers(Path(kPeersFile), 10s, clock).RemoveAll().error();
    done = true;
  });
  ASSERT_TRUE(testkit::WaitUntil([&] { return clock->Sleepers() >= 1; }, "the change waiting for the lock"));
  EXPECT_TRUE(testkit::HoldsFor([&] { return !done; }, 100ms, "the change waiting for the lock"));
  *held = StateLock();
  clock->Advance(kLockRetry);
  ASSERT_TRUE(testkit::WaitUntil([&] { return done.load(); }, "the change taking the lock"));
  EXPECT_FALSE(err) << err;
}

TEST_F(StoreTest, TheClockStampsAndAgesTheIdentity) {
  auto clock = std::make_shared<loop::ManualClock>();
  auto id = LoadIdentity(dir_.path(), clock);
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_NE(Read(Path(kIdentityFile)).find(R"("createdAt": "2026-01-01T00:00:00Z")"), std::string::npos);
  Peers peers(Path(kPeersFile), kLockWait, clock);
  ASSERT_FALSE(peers.Pin(FP('a'), "https://a.example", (*id)->Fingerprint()));
  EXPECT_NE(Read(Path(kPeersFile)).find(R"("firstSeen": "2026-01-01T00:00:00Z")"), std::string::npos);
  // The certificate runs twenty years of 365 days from the clock's day; it
  // is replaced once a day or less of them is left on that clock.
  const auto expiry = loop::ManualClock::kWallStart + std::chrono::hours(24) * 7300;
  struct Case {
    std::chrono::hours left;
    bool replaced;
  } cases[] = {{25h, false}, {23h, true}};
  std::string fingerprint = (*id)->Fingerprint();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left.count());
    clock->SetWall(expiry - c.left);
    auto again = LoadIdentity(dir_.path(), clock);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ((*again)->Created(), c.replaced);
    EXPECT_EQ((*again)->Fingerprint() != fingerprint, c.replaced);
  }
}

}  // namespace
}  // namespace zelk::signal::loopback
