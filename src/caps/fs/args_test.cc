// Argument readers, error codes and mount specs.
#include "caps/fs/args.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "caps/fs/errno.h"
#include "caps/fs/mount.h"
#include "loop/pool.h"

namespace zelk::caps::fs {
namespace {

// A payload that fails to parse records a test failure and yields an empty Args, so the remaining
// checks of the case still run.
Args argsOf(const std::string& json) {
  auto a = Args::Parse(json);
  EXPECT_TRUE(a.ok()) << json;
  return a.ok() ? *a : Args();
}

// A base::Error that tests false holds no error and reads "ok", so a missing error shows plainly
// in the failure output.
std::string reasonOr(const base::Error& err) { return err ? Reason(err) : "ok"; }

TEST(ArgsTest, OnlyAnObjectIsARequest) {
  // Covers the empty text, non-object roots, a truncated object and a trailing comma; each must
  // fail with the same EINVAL reason.
  for (const char* bad : {"", "null", "[]", "7", "\"fs\"", "{", "{\"a\":1,}"}) {
    auto a = Args::Parse(bad);
    ASSERT_FALSE(a.ok()) << bad;
    EXPECT_EQ(Reason(a.error()), "EINVAL: invalid argument") << bad;
  }
  EXPECT_TRUE(Args::Parse(R"({"kind":"fs"})").ok());
}

TEST(ArgsTest, NumbersAreWholeAndInRange) {
  struct Case {
    const char* value;
    const char* offset;  // Offset("v")
    const char* fh;      // Fh() of the same value
    const char* mode;    // Mode("v")
  };
  // Each row shows one value read three ways. Fh refuses 0 where Offset and Mode accept it, Mode's
  // range stops at 4095, and the string "1", null and true fail all three readers.
  const Case cases[] = {
      {"0", "0", "EBADF: bad file handle", "0"},
      {"1", "1", "1", "1"},
      {"7.0", "7", "7", "7"},
      {"1e3", "1000", "1000", "1000"},
      {"4095", "4095", "4095", "4095"},
      {"4096", "4096", "4096", "EINVAL: invalid argument"},
      {"-1", "EINVAL: invalid argument", "EBADF: bad file handle", "EINVAL: invalid argument"},
      {"1.5", "EINVAL: invalid argument", "EBADF: bad file handle", "EINVAL: invalid argument"},
      {"9007199254740991", "9007199254740991", "9007199254740991", "EINVAL: invalid argument"},
      {"9007199254740992", "EINVAL: invalid argument", "EBADF: bad file handle", "EINVAL: invalid argument"},
      {"\"1\"", "EINVAL: invalid argument", "EBADF: bad file handle", "EINVAL: invalid argument"},
      {"null", "EINVAL: invalid argument", "EBADF: bad file handle", "EINVAL: invalid argument"},
      {"true", "EINVAL: invalid argument", "EBADF: bad file handle", "EINVAL: invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::string v = c.value;
    // The same value goes under both "v" and "fh", e.g. {"v":7.0,"fh":7.0}, because Fh takes no
    // key.
    Args a = argsOf(R"({"v":)" + v + R"(,"fh":)" + v + "}");
    auto off = a.Offset("v");
    EXPECT_EQ(off.ok() ? std::to_string(*off) : Reason(off.error()), c.offset);
    auto fh = a.Fh();
    EXPECT_EQ(fh.ok() ? std::to_string(*fh) : Reason(fh.error()), c.fh);
    auto mode = a.Mode("v");
    // Should Mode report no value, 99999 would be printed, and that never equals any expected text
    // in the table.
    EXPECT_EQ(mode.ok() ? std::to_string(mode->value_or(99999)) : Reason(mode.error()), c.mode);
  }
  // On an empty object the three readers differ: Mode succeeds with no value, Fh gives EBADF and
  // Offset gives EINVAL.
  EXPECT_FALSE(argsOf("{}").Mode("mode")->has_value());
  EXPECT_EQ(Reason(argsOf("{}").Fh().error()), "EBADF: bad file handle");
  EXPECT_EQ(Reason(argsOf("{}").Offset("offset").error()), "EINVAL: invalid argument");
}

TEST(ArgsTest, TruthyStringsAndPaths) {
  struct Case {
    const char* value;
    bool truthy;
  };
  // Empty objects and arrays count as truthy, while 0.0 counts as false like 0.
  const Case cases[] = {{"true", true},   {"1", true},  {"-0.5", true}, {"\"x\"", true}, {"{}", true},   {"[]", true},
                        {"false", false}, {"0", false}, {"0.0", false}, {"\"\"", false}, {"null", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(argsOf(std::string(R"({"r":)") + c.value + "}").Truthy("r"), c.truthy) << c.value;
  }
  EXPECT_FALSE(argsOf("{}").Truthy("r"));

  Args a = argsOf(R"({"s":"a\u00e9","n":null,"x":3,"path":"dir/f"})");
  EXPECT_EQ(a.Str("s"), "a\xc3\xa9");
  EXPECT_FALSE(a.Str("n").has_value());
  EXPECT_FALSE(a.Str("x").has_value());
  EXPECT_TRUE(a.IsNull("n"));
  EXPECT_EQ(*a.Path(), "dir/f");
  EXPECT_EQ(*argsOf(R"({"path":null})").Path(), "");
  EXPECT_EQ(*argsOf("{}").Path(), "");
  EXPECT_EQ(Reason(argsOf(R"({"path":5})").Path().error()), "EINVAL: invalid argument");
  EXPECT_EQ(Reason(argsOf(R"({"to":5})").Required("to").error()), "EINVAL: invalid argument");
  // A number written inside a string is not a number for Number.
  EXPECT_FALSE(argsOf(R"({"t":"5"})").Number("t").has_value());
  EXPECT_EQ(argsOf(R"({"t":2.5})").Number("t"), 2.5);

  EXPECT_TRUE(argsOf(R"({"exclusive":1})").WantsWrite());
  EXPECT_TRUE(argsOf(R"({"truncate":"y"})").WantsWrite());
  // Zero and the empty string are falsy flags, and "mode" is not a write flag even when it is set.
  EXPECT_FALSE(argsOf(R"({"write":0,"create":"","mode":420})").WantsWrite());
}

TEST(ErrnoTest, CodesAndMessages) {
  struct Case {
    base::Error err;
    const char* want;
  };
  // Rows pin each path of Errno: an unknown code given to Fail keeps its code with the fallback
  // text, Wrap keeps the inner folder error's text, system EACCES reads EPERM, EOPNOTSUPP reads
  // ENOTSUP, a full pool reads EAGAIN, and a plain error reads EIO.
  const Case cases[] = {
      {Fail("EROFS"), "EROFS: read-only folder"},
      {Fail("EBUSY"), "EBUSY: the folder root cannot be moved or removed"},
      {Fail("EMFILE"), "EMFILE: too many open files"},
      {Fail("EWHAT"), "EWHAT: input/output error"},
      {Fail("ENOENT", "no such folder"), "ENOENT: no such folder"},
      {base::Wrap(Fail("ESTALE"), "read"), "ESTALE: file changed since it was opened"},
      {base::FromErrno(EACCES, "open /x"), "EPERM: operation not permitted"},
      {base::FromErrno(EPERM), "EPERM: operation not permitted"},
      {base::FromErrno(EBUSY), "EBUSY: resource busy or locked"},
      {base::FromErrno(ENOENT, "lstat /x"), "ENOENT: no such file or directory"},
      {base::FromErrno(ENOSPC), "ENOSPC: no space left on device"},
      {base::FromErrno(EISDIR), "EISDIR: illegal operation on a directory"},
      {base::FromErrno(EOPNOTSUPP), "ENOTSUP: operation not supported on socket"},
      {base::FromErrno(ECHILD), "ECHILD: no child processes"},
      {loop::ErrPoolFull, "EAGAIN: resource temporarily unavailable"},
      {base::Error::New("something else"), "EIO: input/output error"},
      // A folder error whose code has the wrong shape is not trusted.
      {Fail("bad code", "x"), "EIO: input/output error"},
  };
  for (const auto& c : cases) EXPECT_EQ(reasonOr(c.err), c.want) << c.err;
}

TEST(MountSpecTest, Grammar) {
  struct Case {
    const char* spec;
    Spec want;
  };
  // The rows fix how the colon suffixes split a spec. A final ":ro" sets the flag, so ":ro:ro"
  // leaves "ro" as the name. A suffix that is empty or holds a slash or backslash keeps the whole
  // text as the path, and ":x" stays whole too.
  const Case cases[] = {
      {"/srv/docs", {"/srv/docs", "", false}},
      {"/srv/docs:ro", {"/srv/docs", "", true}},
      {"/srv/docs:notes", {"/srv/docs", "notes", false}},
      {"/srv/docs:notes:ro", {"/srv/docs", "notes", true}},
      {"/srv/docs:ro:ro", {"/srv/docs", "ro", true}},
      {"a:", {"a:", "", false}},
      {":ro", {"", "", true}},
      {":x", {":x", "", false}},
      {"/srv/a:b/c", {"/srv/a:b/c", "", false}},
      {"rel:x\\y", {"rel:x\\y", "", false}},
      {"/srv/docs:", {"/srv/docs:", "", false}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSpec(c.spec), c.want) << c.spec;

  // Names may hold spaces and may be "...", but not empty, "." or "..".
  for (const char* ok : {"docs", "Docs", "a b", "..."}) EXPECT_TRUE(ValidName(ok)) << ok;
  // The three-argument constructor keeps the embedded NUL that a C string literal would end at.
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"), std::string("a\\b"),
                          std::string("a\0b", 3)}) {
    EXPECT_FALSE(ValidName(bad)) << bad;
  }
}

}  // namespace
}  // namespace zelk::caps::fs
