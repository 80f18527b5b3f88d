/*
 * Exercises ParseHosts and Hosts::Lookup through in-memory streams. The tests cover case and
 * trailing-dot matching of names, per-line errors with physical line numbers, field splitting
 * around control bytes, the line-length limit, zones, mapped forms and duplicates kept in order,
 * family filtering, and LoadHosts on a missing file.
 */
#include "policy/hosts.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zelk::policy {
namespace {

base::Result<Hosts> parse(const std::string& text) {
  std::istringstream in(text);
  return ParseHosts(in);
}

std::vector<std::string> texts(const std::vector<Addr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.String());
  return out;
}

TEST(HostsTest, NamesMatchAnyCaseAndOneTrailingDot) {
  auto hosts = parse("10.0.0.5 db DB.local. # the database\n");
  ASSERT_TRUE(hosts.ok()) << hosts.error();
  for (const char* name : {"db", "DB", "db.", "db.local", "DB.LOCAL.", "db.Local"}) {
    auto [addrs, found] = hosts->Lookup("ip", name);
    EXPECT_TRUE(found) << name;
    EXPECT_EQ(texts(addrs), std::vector<std::string>{"10.0.0.5"}) << name;
  }
  // Only one trailing dot is removed, so "db.." never matches. "." normalizes to an empty key.
  // "the" and "database" sit after '#'.
  for (const char* name : {"db..", "the", "database", "", "."}) {
    EXPECT_FALSE(hosts->Lookup("ip", name).second) << name;
  }
}

TEST(HostsTest, RejectsBadLinesWithTheirNumber) {
  struct Case {
    const char* text;
    const char* err;
  };
  // Blank and comment lines still count toward the reported line number. "." is an empty name once
  // normalized. Zero-padded octets, prefix lengths and brackets are not addresses, and non-text
  // bytes appear escaped inside the quoted field.
  const Case cases[] = {
      {"db 10.0.0.5\n", R"(hosts file line 1: "db" is not an IP address)"},
      {"# c\n\n   \t\n10.0.0.5\n", "hosts file line 4: no name after 10.0.0.5"},
      {"10.0.0.5 ok\r\n10.0.0.6 .\r\n", "hosts file line 2: empty name"},
      {"010.0.0.5 x\n", R"(hosts file line 1: "010.0.0.5" is not an IP address)"},
      {"10.0.0.5/8 x\n", R"(hosts file line 1: "10.0.0.5/8" is not an IP address)"},
      {"[::1] x\n", R"(hosts file line 1: "[::1]" is not an IP address)"},
      {"#only\n1.2.3.4 ok\n\xff\xfe x\n", "hosts file line 3: \"\\xff\\xfe\" is not an IP address"},
  };
  for (const auto& c : cases) {
    auto hosts = parse(c.text);
    ASSERT_FALSE(hosts.ok()) << c.text;
    EXPECT_EQ(hosts.error().Text(), c.err) << c.text;
  }
}

TEST(HostsTest, ControlBytesStayInsideTheirField) {
  // The explicit length keeps the embedded NUL. The NUL stays part of the address field, so
  // parsing fails.
  auto bad = parse(std::string("1.2.3.4\0 x\n", 11));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), R"(hosts file line 1: "1.2.3.4\x00" is not an IP address)");
  auto odd = parse(std::string("1.2.3.4 a\0b c\rd\n", 16));
  ASSERT_TRUE(odd.ok()) << odd.error();
  EXPECT_TRUE(odd->Lookup("ip", std::string("a\0b", 3)).second);
  EXPECT_FALSE(odd->Lookup("ip", "a").second);
  // Only a trailing "\r" is stripped from a line, and a carriage return elsewhere separates
  // fields.
  EXPECT_TRUE(odd->Lookup("ip", "c").second);  // a lone carriage return separates fields
  EXPECT_TRUE(odd->Lookup("ip", "d").second);
}

TEST(HostsTest, OverlongLineFailsTheWholeFile) {
  std::string text = "127.0.0.1 fine\n127.0.0.1 " + std::string((1 << 20) + 10, 'a') + "\n";
  auto hosts = parse(text);
  ASSERT_FALSE(hosts.ok());
  EXPECT_EQ(hosts.error().Text().rfind("hosts file: ", 0), 0u) << hosts.error();
  // A line just under the limit still loads.
  auto ok = parse("127.0.0.1 " + std::string((1 << 20) - 20, 'b'));
  ASSERT_TRUE(ok.ok()) << ok.error();
}

TEST(HostsTest, KeepsZonesMappedFormsAndDuplicatesInFileOrder) {
  auto hosts = parse(
      "fe80::1%eth0 link\n"
      "::ffff:1.2.3.4 mapped\n"
      "10.0.0.1 dup\n"
      "10.0.0.2 dup\n"
      "10.0.0.1 dup");  // no final line feed
  // The last line has no final line feed, yet it still adds the third "dup" address.
  ASSERT_TRUE(hosts.ok()) << hosts.error();
  EXPECT_EQ(texts(hosts->Lookup("ip", "link").first), std::vector<std::string>{"fe80::1%eth0"});
  EXPECT_EQ(texts(hosts->Lookup("ip", "mapped").first), std::vector<std::string>{"::ffff:1.2.3.4"});
  EXPECT_EQ(texts(hosts->Lookup("ip", "dup").first), (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.1"}));
}

TEST(HostsTest, LookupFiltersByNetworkFamily) {
  auto hosts = parse("::1 both six\n127.0.0.1 both\n::ffff:1.2.3.4 both\n127.0.0.1 both\n");
  ASSERT_TRUE(hosts.ok()) << hosts.error();
  EXPECT_EQ(texts(hosts->Lookup("ip", "both").first),
            (std::vector<std::string>{"::1", "127.0.0.1", "::ffff:1.2.3.4", "127.0.0.1"}));
  // The "4" filter keeps IPv4 and mapped addresses, while the "6" filter drops both.
  EXPECT_EQ(texts(hosts->Lookup("tcp4", "both").first),
            (std::vector<std::string>{"127.0.0.1", "::ffff:1.2.3.4", "127.0.0.1"}));
  EXPECT_EQ(texts(hosts->Lookup("tcp6", "both").first), std::vector<std::string>{"::1"});
  auto [only6, found] = hosts->Lookup("tcp4", "six");
  EXPECT_TRUE(found);
  // The host counts as listed even when filtering leaves no address.
  EXPECT_TRUE(only6.empty());
}

TEST(HostsTest, LoadHostsReportsMissingFile) {
  auto hosts = LoadHosts("/nonexistent/zelk-hosts");
  ASSERT_FALSE(hosts.ok());
  // Only the prefix is checked, because the cause text comes from the system.
  EXPECT_EQ(hosts.error().Text().rfind("hosts file: ", 0), 0u) << hosts.error();
}

}  // namespace
}  // namespace zelk::policy
