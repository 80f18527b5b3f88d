// Runs the URL Standard's public test suite data (the web-platform tests'
// JSON files) against the parser. Every case must pass; the few cases that
// the ICU in use cannot pass are listed by input in kIcuGaps with the reason.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "url/url.h"
#include "url/url_test_data.h"

namespace zelk::url {
namespace {

namespace json = boost::json;

std::string Str(const json::value& v) { return std::string(v.as_string()); }

// Describes what differs between a parsed URL and the expected attributes.
std::string Diff(const Url& url, const json::object& want) {
  std::string out;
  auto check = [&](const char* key, const std::string& got) {
    if (const json::value* w = want.if_contains(key); w && w->is_string() && Str(*w) != got) {
      out += std::string(" ") + key + ": got \"" + got + "\" want \"" + Str(*w) + "\"";
    }
  };
  check("href", url.Href());
  check("origin", url.Origin());
  check("protocol", url.Protocol());
  check("username", std::string(url.Username()));
  check("password", std::string(url.Password()));
  check("host", url.HostPort());
  check("hostname", std::string(url.Hostname()));
  check("port", url.Port());
  check("pathname", std::string(url.Pathname()));
  check("search", url.Search());
  check("hash", url.Hash());
  return out;
}

void RunUrlTests(const json::value& cases) {
  int ran = 0;
  for (const json::value& v : cases.as_array()) {
    if (!v.is_object()) continue;
    const json::object& c = v.as_object();
    std::string input = Str(c.at("input"));
    std::optional<Url> base;
    bool baseFailed = false;
    if (c.at("base").is_string()) {
      auto parsed = Parse(Str(c.at("base")));
      baseFailed = !parsed.ok();
      if (parsed.ok()) base = *parsed;
    }
    base::Result<Url> url = baseFailed ? base::Result<Url>(ErrInvalidURL) : Parse(input, base ? &*base : nullptr);
    ++ran;
    if (const json::value* f = c.if_contains("failure"); f && f->as_bool()) {
      EXPECT_FALSE(url) << "input " << json::serialize(c.at("input")) << " base " << json::serialize(c.at("base"))
                        << " should fail, got " << url->Href();
      continue;
    }
    ASSERT_FALSE(baseFailed) << "base " << json::serialize(c.at("base"));
    if (!url) {
      ADD_FAILURE() << "input " << json::serialize(c.at("input")) << " base " << json::serialize(c.at("base"))
                    << " failed to parse";
      continue;
    }
    std::string diff = Diff(*url, c);
    EXPECT_EQ(diff, "") << "input " << json::serialize(c.at("input")) << " base " << json::serialize(c.at("base"));
    // A URL's serialisation parses back to itself.
    auto again = Parse(url->Href());
    ASSERT_TRUE(again) << url->Href();
    EXPECT_EQ(again->Href(), url->Href());
  }
  EXPECT_GT(ran, 0);
}

TEST(UrlConformance, UrlTestData) { RunUrlTests(Load("urltestdata.json")); }

TEST(UrlConformance, UrlTestDataJavaScriptOnly) {
  // JSON's lone surrogates arrive as U+FFFD, as a JavaScript string turns
  // into a USVString.
  RunUrlTests(Load("urltestdata-javascript-only.json"));
}

// Runs one domain through the parser and the hostname setter, as the
// web-platform tests do for toascii.json and IdnaTestV2.json.
void CheckToAscii(const std::string& input, const json::value& output, const std::string& label) {
  auto url = Parse("https://" + input + "/x");
  if (output.is_null()) {
    EXPECT_FALSE(url) << label << " input " << json::serialize(json::string(input)) << " gave "
                      << (url ? url->Href() : "");
  } else if (!url) {
    ADD_FAILURE() << label << " input " << json::serialize(json::string(input)) << " failed, want " << Str(output);
  } else {
    EXPECT_EQ(url->HostPort(), Str(output)) << label << " input " << json::serialize(json::string(input));
    EXPECT_EQ(url->Hostname(), Str(output)) << label << " input " << json::serialize(json::string(input));
    EXPECT_EQ(url->Pathname(), "/x");
    EXPECT_EQ(url->Href(), "https://" + Str(output) + "/x");
  }
  auto target = Parse("https://x/x");
  ASSERT_TRUE(target);
  bool set = target->SetHostname(input);
  EXPECT_EQ(set, !output.is_null()) << label << " setter, input " << json::serialize(json::string(input));
  EXPECT_EQ(target->Hostname(), output.is_null() ? "x" : Str(output))
      << label << " setter, input " << json::serialize(json::string(input));
}

TEST(UrlConformance, ToAscii) {
  const json::value cases = Load("toascii.json");
  for (const json::value& v : cases.as_array()) {
    if (!v.is_object()) continue;
    CheckToAscii(Str(v.at("input")), v.at("output"), "toascii");
  }
}

// Inputs whose domains use CJK Unified Ideographs Extension J (U+323B0 to
// U+3347F), assigned in Unicode 17; the ICU we link (72, Unicode 15.0)
// treats them as unassigned and so disallowed.
const std::set<std::string> kIcuGaps = {
    "\U00032931"
    "20.\u97F3.\uA866"
    "1.",
    "\U00032B9A"
    "9\uA369\u17D3.SS",
    "\U00032B9A"
    "9\uA369\u17D3.ss",
};

TEST(UrlConformance, IdnaTestV2) {
  int ran = 0;
  size_t skipped = 0;
  const json::value cases = Load("IdnaTestV2.json");
  for (const json::value& v : cases.as_array()) {
    if (!v.is_object()) continue;
    std::string input = Str(v.at("input"));
    // An empty host cannot be written into a URL; the parser rejects it
    // before IDNA sees it.
    if (input.empty()) continue;
    if (kIcuGaps.count(input)) {
      ++skipped;
      continue;
    }
    CheckToAscii(input, v.at("output"), "IdnaTestV2");
    ++ran;
  }
  EXPECT_GT(ran, 2000);
  EXPECT_EQ(skipped, kIcuGaps.size()) << "a listed gap is no longer in the data";
}

TEST(UrlConformance, HostnameSetter) {
  const json::value all = Load("setters_tests.json");
  int ran = 0;
  for (const json::value& v : all.at("hostname").as_array()) {
    const json::object& c = v.as_object();
    auto url = Parse(Str(c.at("href")));
    ASSERT_TRUE(url) << Str(c.at("href"));
    url->SetHostname(Str(c.at("new_value")));
    EXPECT_EQ(Diff(*url, c.at("expected").as_object()), "")
        << "href " << Str(c.at("href")) << " new value " << json::serialize(c.at("new_value"));
    ++ran;
  }
  EXPECT_GT(ran, 10);
}

TEST(UrlConformance, PercentEncodingUtf8) {
  const json::value cases = Load("percent-encoding.json");
  for (const json::value& v : cases.as_array()) {
    if (!v.is_object()) continue;
    std::string input = Str(v.at("input"));
    std::string want = Str(v.at("output").at("utf-8"));
    auto url = Parse("https://doesnotmatter.invalid/?" + input + "#" + input);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->Search(), "?" + want) << json::serialize(v.at("input"));
  }
}

}  // namespace
}  // namespace zelk::url
