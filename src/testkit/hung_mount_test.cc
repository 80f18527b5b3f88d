#include "testkit/hung_mount.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/wait.h"

namespace zelk::testkit {
namespace {

using namespace std::chrono_literals;

// Reads the whole file; the errno of the failure otherwise.
std::string readAll(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "errno " + std::to_string(errno);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  int err = errno;
  ::close(fd);
  return n < 0 ? "errno " + std::to_string(err) : out;
}

// What answers answers; what hangs holds its caller until the mount goes,
// and then fails instead of hanging for good.
TEST(HungMountTest, AnswersWhatItShouldAndHoldsTheRestUntilItGoes) {
  std::future<std::string> read;
  std::future<int> look;
  struct stat st;
  auto m = HungMount::Make();
  if (!m) GTEST_SKIP() << HungMount::WhyNot();
  m->AddFile("good/file", "hello\n");
  m->HangReads("slow/file");
  m->HangLookups("hung");
  m->AddDir("hung/sub");
  const std::string at = m->Path();

  EXPECT_EQ(readAll(at + "/good/file"), "hello\n");
  ASSERT_EQ(::stat((at + "/slow/file").c_str(), &st), 0) << "a file whose reads hang still answers a stat";

  read = std::async(std::launch::async, [&] { return readAll(at + "/slow/file"); });
  look = std::async(std::launch::async, [&] { return ::stat((at + "/hung/sub").c_str(), &st) == 0 ? 0 : errno; });
  ASSERT_TRUE(WaitUntil([&] { return m->Held() >= 2; }, "both calls held"));
  EXPECT_TRUE(HoldsFor([&] { return read.wait_for(0s) == std::future_status::timeout; }, 100ms, "the read held"));

  m.reset();
  ASSERT_EQ(read.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(look.wait_for(30s), std::future_status::ready);
  // A held call fails with ECONNABORTED, one made after the abort with
  // ENOTCONN; which the read was depends on where the kernel had it.
  EXPECT_THAT(read.get(),
              ::testing::AnyOf("errno " + std::to_string(ECONNABORTED), "errno " + std::to_string(ENOTCONN)));
  EXPECT_THAT(look.get(), ::testing::AnyOf(ECONNABORTED, ENOTCONN));
}

}  // namespace
}  // namespace zelk::testkit
