// The device certificate file and the remembered-join-URL file.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "joinurl/joinurl.h"
#include "json/writer.h"
#include "loop/clock.h"
#include "signal/tray/certs.h"
#include "signal/tray/error.h"
#include "signal/tray/joinstate.h"
#include "signal/tray/origin.h"
#include "testkit/temp_dir.h"

namespace zelk::signal::tray {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

struct stat Stat(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// A certificate and key like the device's, ending `hours` from now.
std::string PemEnding(long hours, bool withKey = true) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), hours * 3600);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  if (withKey) PEM_write_bio_PKCS8PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

class StateTest : public ::testing::Test {
 protected:
  testkit::TempDir dir{"zelk-tray-state"};
  std::string certsPath = dir / "zelk/tray-certs.json";
  std::string joinPath = dir / "zelk/tray-join.json";
  std::shared_ptr<Certs> certs = Certs::Open(certsPath);
  std::shared_ptr<JoinState> join = JoinState::Open(joinPath);
};

TEST_F(StateTest, ACertificateIsMadeOnceAndKeptPrivate) {
  auto first = certs->Load("https://hub.example:443");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(first->created);
  EXPECT_TRUE(CertUsable(first->pem));
  auto again = certs->Load("https://hub.example:443");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->pem, first->pem);

  EXPECT_EQ(Stat(certsPath).st_mode & 0777, 0600u);
  EXPECT_EQ(Stat(dir / "zelk").st_mode & 0777, 0700u);
  std::string text = ReadFile(certsPath);
  EXPECT_EQ(text.rfind("{\n  \"version\": 1,\n  \"hubs\": [\n    {\n      \"origin\": \"https://hub.example:443\",", 0),
            0u)
      << text;
  EXPECT_EQ(text.back(), '\n');
  auto known = certs->Known();
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(known[0].Fingerprint.size(), 64u);
  EXPECT_EQ(known[0].CreatedAt.size(), 20u);  // 2006-01-02T15:04:05Z
}

TEST_F(StateTest, UnusableCertificatesAreReplacedAtTheFront) {
  ASSERT_EQ(::mkdir((dir / "zelk").c_str(), 0700), 0);
  for (const std::string& pem : {PemEnding(23), PemEnding(24 * 365, /*withKey=*/false),
                                 PemEnding(24 * 365) + "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
                                 std::string("garbage")}) {
    WriteFile(certsPath, R"({"version":1,"hubs":[{"origin":"https://other:443","pem":"x","createdAt":"c"},)"
                         R"({"origin":"https://hub:443","pem":)" +
                             json::Quote(pem) + R"(,"leader":"Ada","createdAt":"c"}]})");
    auto loaded = certs->Load("https://hub:443");
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_TRUE(loaded->created);
    auto known = certs->Known();
    ASSERT_EQ(known.size(), 2u);
    EXPECT_EQ(known[0].Origin, "https://hub:443");
    EXPECT_EQ(known[0].Leader, "");
    EXPECT_EQ(known[1].Origin, "https://other:443");
    EXPECT_EQ(known[1].Fingerprint, "");
  }
  EXPECT_TRUE(CertUsable(PemEnding(25)));
  // Judged on the clock's time of day: two days on, 25 hours are not enough.
  auto later = std::make_shared<loop::ManualClock>(std::chrono::system_clock::now() + std::chrono::hours(48));
  EXPECT_FALSE(CertUsable(PemEnding(25), later));
}

TEST_F(StateTest, EntriesAreDatedOnTheClock) {
  auto clock = std::make_shared<loop::ManualClock>();
  clock->SetWall(std::chrono::sys_days(std::chrono::year(2031) / 5 / 6) + std::chrono::hours(7));
  ASSERT_TRUE(Certs::Open(certsPath, clock)->Load("https://hub:443").ok());
  ASSERT_FALSE(JoinState::Open(joinPath, clock)->Save("https://hub.example/join/a", "https://hub.example/join/b"));
  EXPECT_NE(ReadFile(certsPath).find(R"("createdAt": "2031-05-06T07:00:00Z")"), std::string::npos)
      << ReadFile(certsPath);
  EXPECT_NE(ReadFile(joinPath).find(R"("updatedAt": "2031-05-06T07:00:00Z")"), std::string::npos) << ReadFile(joinPath);
}

TEST_F(StateTest, LeadersAndDeletes) {
  ASSERT_TRUE(certs->Load("https://hub:443").ok());
  ASSERT_FALSE(certs->SetLeader("https://hub:443", "Ada"));
  EXPECT_EQ(certs->Leader("https://hub:443"), "Ada");
  auto before = Stat(certsPath).st_ino;
  // Nothing to change: the file stays the same file.
  ASSERT_FALSE(certs->SetLeader("https://hub:443", "Ada"));
  ASSERT_FALSE(certs->SetLeader("https://nobody:443", "Bob"));
  ASSERT_FALSE(certs->Delete("https://nobody:443"));
  EXPECT_EQ(Stat(certsPath).st_ino, before);
  ASSERT_FALSE(certs->Delete("https://hub:443"));
  EXPECT_TRUE(certs->Known().empty());
  EXPECT_NE(ReadFile(certsPath).find("\"hubs\": []"), std::string::npos);
}

TEST_F(StateTest, AnotherVersionCountsAsEmpty) {
  ASSERT_EQ(::mkdir((dir / "zelk").c_str(), 0700), 0);
  WriteFile(certsPath, R"({"version":2,"hubs":[{"origin":"https://hub:443","pem":"x"}]})");
  WriteFile(joinPath, R"({"version":2,"trays":[{"origin":"k","joinUrl":"https://hub/join/t"}]})");
  EXPECT_TRUE(certs->Known().empty());
  EXPECT_TRUE(join->Hubs().empty());
  ASSERT_TRUE(certs->Load("https://hub:443").ok());
  EXPECT_NE(ReadFile(certsPath).find("\"version\": 1"), std::string::npos);
}

TEST_F(StateTest, RemembersSixteenTraysNewestFirst) {
  for (int i = 0; i < 17; ++i) {
    ASSERT_FALSE(join->Save("https://hub.example/join/first" + std::to_string(i),
                            "https://hub.example/join/next" + std::to_string(i)));
  }
  ASSERT_FALSE(join->Save(" https://hub.example/join/first5 ", "https://hub.example/join/again"));
  EXPECT_EQ(join->Current("https://hub.example/join/first5"), "https://hub.example/join/again");
  EXPECT_EQ(join->Current("https://hub.example/join/first16"), "https://hub.example/join/next16");
  // The oldest fell off; a URL never saved is given back trimmed.
  EXPECT_EQ(join->Current(" https://hub.example/join/first0\n"), "https://hub.example/join/first0");
  std::string text = ReadFile(joinPath);
  EXPECT_EQ(text.find("first"), std::string::npos) << "the first URLs are stored only as keys";
  EXPECT_EQ(text.find("\"joinUrl\": \"https://hub.example/join/again\""), text.find("\"joinUrl\"")) << text;
  EXPECT_EQ(Stat(joinPath).st_mode & 0777, 0600u);
  EXPECT_EQ(join->Hubs(), (std::vector<std::string>{"https://hub.example:443"}));
  EXPECT_TRUE(base::Is(join->Save("https://hub.example/join/a", "not a url"), joinurl::ErrNotJoinURL));

  // A successor that is no longer a join URL is not used.
  WriteFile(joinPath, R"({"version":1,"trays":[{"origin":")" + OriginKey("https://hub.example/join/x") +
                          R"(","joinUrl":"https://hub.example/nope","updatedAt":"u"}]})");
  EXPECT_EQ(join->Current("https://hub.example/join/x"), "https://hub.example/join/x");
}

TEST_F(StateTest, ForgettingAHubTakesEveryEntryOnIt) {
  ASSERT_FALSE(join->Save("https://hub.example/join/a", "https://hub.example:443/join/a2"));
  ASSERT_FALSE(join->Save("https://elsewhere.example/join/b", "https://hub.example/join/b2"));
  ASSERT_FALSE(join->Save("https://hub.example/join/c", "https://elsewhere.example/join/c2"));
  ASSERT_FALSE(join->Save("https://other.example/join/d", "https://other.example/join/d2"));
  ASSERT_FALSE(join->ForgetHub("https://hub.example/join/c"));
  EXPECT_EQ(join->Hubs(), (std::vector<std::string>{"https://other.example:443"}));
  auto before = Stat(joinPath).st_ino;
  ASSERT_FALSE(join->ForgetHub("https://nowhere.example/join/z"));
  EXPECT_EQ(Stat(joinPath).st_ino, before);
}

TEST_F(StateTest, AFolderThatCannotBeMadeIsAStateError) {
  WriteFile(dir / "zelk", "a file where the folder belongs");
  auto err = join->Save("https://hub.example/join/a", "https://hub.example/join/b");
  EXPECT_EQ(ErrorCode(err), "STATE");
  EXPECT_EQ(err.Text(), "tray hub: cannot write the zelk config: mkdir: not a directory (STATE)");
  auto loaded = certs->Load("https://hub:443");
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(ErrorCode(loaded.error()), "STATE");
}

TEST_F(StateTest, TwoWritersOnOneFileLoseNothing) {
  // Two objects on one path stand for two processes: only the file lock
  // keeps one's read-modify-write from undoing the other's.
  auto other = JoinState::Open(joinPath);
  auto save = [](std::shared_ptr<JoinState> s, std::string tag) {
    for (int i = 0; i < 8; ++i) {
      auto url = "https://hub.example/join/" + tag + std::to_string(i);
      EXPECT_FALSE(s->Save(url, url + "x"));
    }
  };
  std::thread a(save, join, "a"), b(save, other, "b");
  a.join();
  b.join();
  for (const char* tag : {"a", "b"}) {
    for (int i = 0; i < 8; ++i) {
      auto url = std::string("https://hub.example/join/") + tag + std::to_string(i);
      EXPECT_EQ(join->Current(url), url + "x") << url;
    }
  }
}

}  // namespace
}  // namespace zelk::signal::tray
