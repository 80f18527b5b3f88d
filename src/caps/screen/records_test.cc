/*
 * Checks the screen records against tables of accepted and refused inputs: counter forms and
 * increments, ids and peer tokens in unpadded URL-safe Base64, binding and limit ranges, the
 * strict JSON decoder, record length bounds, the frame check on real JPEG files, stop-request
 * decoding, the token bucket and the capability report. Most tables hold one expected string per
 * case, either "ok" or an error's text, compared through errText. The frame check test needs the
 * cjpeg tool, which it runs on a PPM written into a temporary directory. Each test builds its own
 * values, so no test depends on another.
 */
#include "caps/screen/records.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/base64.h"
#include "testkit/temp_dir.h"

namespace zelk::caps::screen {
namespace {

// Gives "ok" for an empty error so that a table can hold one expected string per case, whatever
// the outcome.
std::string errText(const base::Error& e) { return e ? e.Text() : "ok"; }

// Value refuses bad texts with ErrProto, while Next refuses both 2^64-1 and a malformed text such
// as "01" with ErrStale, a different error for the same bad input.
TEST(CounterTest, FormsAndLimits) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"0", true},
      {"1", true},
      {"18446744073709551615", true},
      {"", false},
      {"00", false},
      {"01", false},
      {"+1", false},
      {"-1", false},
      {"1.0", false},
      {"1e3", false},
      {"\xd9\xa1", false},               // ARABIC-INDIC DIGIT ONE
      {"18446744073709551616", false},   // 2^64
      {"99999999999999999999", false},   // 20 digits above 2^64-1
      {"100000000000000000000", false},  // 21 digits
  };
  for (const auto& c : cases) {
    // Each invalid case is also checked for ErrProto in particular, not just for failure.
    auto v = Counter{c.text}.Value();
    EXPECT_EQ(v.ok(), c.valid) << c.text;
    if (!c.valid) {
      EXPECT_TRUE(base::Is(v.error(), ErrProto)) << c.text;
    }
  }
  EXPECT_EQ(Counter{"41"}.Next()->text, "42");
  EXPECT_EQ(Counter{"0"}.Next()->text, "1");
  EXPECT_TRUE(base::Is(Counter{"18446744073709551615"}.Next().error(), ErrStale));
  EXPECT_TRUE(base::Is(Counter{"01"}.Next().error(), ErrStale));
}

TEST(IDTest, OnlyCanonicalUnpaddedIdsOfTheirSize) {
  const std::string id16 = ID(16);
  const std::string id32 = ID(32);
  // Sixteen bytes are 128 bits: 21 characters carry 126 of them and the 22nd carries the last 2
  // plus 4 unused bits. Thirty-two bytes are 256 bits, which take 43 characters.
  ASSERT_EQ(id16.size(), 22u);
  ASSERT_EQ(id32.size(), 43u);
  // The last character of a 16-byte id carries 4 unused bits: "B" sets one.
  std::string unused = std::string(21, 'A') + "B";
  struct Case {
    std::string text;
    size_t n;
    bool valid;
  } cases[] = {
      {id16, 16, true},
      {id32, 32, true},
      {id16, 32, false},
      {std::string(22, 'A'), 16, true},
      {unused, 16, false},
      {std::string(22, 'A') + "==", 16, false},
      {std::string(20, 'A') + "+/", 16, false},  // standard alphabet
      {std::string(21, 'A'), 16, false},
      {std::string(11, 'A') + "\n" + std::string(11, 'A'), 16, false},
      {"", 16, false},
  };
  // The same 16-byte id is refused when checked as a 32-byte id, so the size is part of validity.
  for (const auto& c : cases) EXPECT_EQ(ValidID(c.text, c.n), c.valid) << c.text;
}

TEST(PeerTest, TokenRoundTripsBigEndian) {
  Peer p;
  // Word 0 is 0x01020304, so big-endian encoding puts bytes 01, 02, 03, 04 first, which the next
  // checks read back.
  for (uint32_t i = 0; i < 8; i++) p.Token[i] = 0x01020304u * (i + 1);
  const std::string text = p.Encoded();
  EXPECT_EQ(text.size(), 43u);
  auto bytes = base::Base64URLDecode(text);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(static_cast<uint8_t>((*bytes)[0]), 0x01);
  EXPECT_EQ(static_cast<uint8_t>((*bytes)[3]), 0x04);
  auto back = ParsePeer(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, p);
  // Refused texts include a 22-character id, one character too many, the empty text, and a
  // 43-character token whose last character "B" sets one of its 2 unused low bits. Each must give
  // ErrAccess, not ErrProto.
  for (const std::string& bad : {ID(16), text + "A", std::string(""), text.substr(0, 42) + "B"}) {
    EXPECT_TRUE(base::Is(ParsePeer(bad).error(), ErrAccess)) << bad;
  }
}

// Three fresh 16-byte ids and every epoch at 1 pass Valid. The cases below break one field each.
Binding goodBinding() { return Binding{ID(16), ID(16), ID(16), Counter{"1"}, Counter{"1"}, Counter{"1"}}; }

TEST(BindingTest, Validity) {
  EXPECT_TRUE(goodBinding().Valid());
  auto zeroEpoch = goodBinding();
  zeroEpoch.ProtectionEpoch.text = "0";
  EXPECT_FALSE(zeroEpoch.Valid());
  auto badLink = goodBinding();
  badLink.Link = ID(32);
  EXPECT_FALSE(badLink.Valid());
  auto badCounter = goodBinding();
  badCounter.GrantEpoch.text = "07";
  EXPECT_FALSE(badCounter.Valid());
}

// Each case changes one default field. Most defaults are the upper bounds, so one more is refused.
// MaxFps must lie between DefaultFps and 10: 4 is below the default 5, and 11 is above 10.
TEST(LimitsTest, RangesWithDefaultsAsBounds) {
  EXPECT_TRUE(DefaultLimits().Valid());
  struct Case {
    void (*change)(Limits&);
    bool valid;
  } cases[] = {
      {[](Limits& l) { l.HeaderBytes = 4097; }, false}, {[](Limits& l) { l.FrameBytes = 2097153; }, false},
      {[](Limits& l) { l.LongEdge = 0; }, false},       {[](Limits& l) { l.Pixels = 4000001; }, false},
      {[](Limits& l) { l.DefaultFps = 10; }, true},     {[](Limits& l) { l.DefaultFps = 1; }, true},
      {[](Limits& l) { l.DefaultFps = 0; }, false},     {[](Limits& l) { l.MaxFps = 4; }, false},  // below defaultFps 5
      {[](Limits& l) { l.MaxFps = 11; }, false},        {[](Limits& l) { l.BytesPerSecond = 8388609; }, false},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    Limits l;
    cases[i].change(l);
    EXPECT_EQ(l.Valid(), cases[i].valid) << i;
  }
  // Encoding the defaults, parsing them strictly and decoding them must give back the same record.
  auto decoded = DecodeLimits(*Strict(EncodeLimits(DefaultLimits()), kMaxJSON));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, DefaultLimits());
}

TEST(StrictTest, Table) {
  // Counting the outermost value as depth 0, the 1 inside nine arrays sits at depth 9 and is
  // refused, while inside eight arrays it sits at 8. Nine empty arrays reach only depth 8, because
  // the innermost array holds nothing.
  std::string nine = std::string(9, '[') + "1" + std::string(9, ']');
  std::string eight = std::string(8, '[') + "1" + std::string(8, ']');
  std::string nineEmpty = std::string(9, '[') + std::string(9, ']');
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"a":1})", "ok"},
      {"{\"a\":1}  \n\t", "ok"},
      {R"({"a":1}{"b":2})", "EPROTO"},
      {R"({"a":1,"a":2})", "EPROTO"},
      {R"({"a":1,"\u0061":2})", "EPROTO"},  // the same name once unescaped
      {nine, "EPROTO"},
      {eight, "ok"},
      {nineEmpty, "ok"},
      {"{\"a\":\"\xff\"}", "EPROTO"},
      {"{\"a\":", "EPROTO"},
      {"", "EPROTO"},
  };
  for (const auto& c : cases) EXPECT_EQ(errText(Strict(c.text, kMaxJSON).error()), c.want) << c.text;
  // 4097 spaces exceed kMaxJSON, and the size error is reported rather than the EPROTO their
  // content would give.
  EXPECT_EQ(errText(Strict(std::string(4097, ' '), kMaxJSON).error()), "EMSGSIZE");
}

TEST(RecordTest, LengthBounds) {
  const std::vector<uint8_t> none;
  // The JSON length must be 1 to 4096, so an empty JSON part is refused just as a 4097-byte one
  // is.
  EXPECT_EQ(errText(EncodeRecord("", none).error()), "EMSGSIZE");
  std::string big = "\"" + std::string(4095, 'a') + "\"";  // 4097 bytes
  EXPECT_EQ(errText(EncodeRecord(big, none).error()), "EMSGSIZE");
  std::string fits = "\"" + std::string(4094, 'a') + "\"";  // 4096 bytes
  auto rec = EncodeRecord(fits, none);
  ASSERT_TRUE(rec.ok());
  // 4 length bytes, 4096 JSON bytes and 4 payload-length bytes, with an empty payload: 4104.
  EXPECT_EQ(rec->size(), 4u + 4096 + 4);
  EXPECT_EQ(ReadLength(reinterpret_cast<const uint8_t*>(rec->data())), 4096u);
  std::vector<uint8_t> most(kMaxPayload), over(kMaxPayload + 1);
  EXPECT_TRUE(EncodeRecord("{}", most).ok());
  EXPECT_EQ(errText(EncodeRecord("{}", over).error()), "EMSGSIZE");
}

// A JPEG of the given size made by cjpeg from a plain PPM.
std::vector<uint8_t> makeJPEG(const testkit::TempDir& dir, int w, int h, bool progressive) {
  const std::string ppm = dir / "in.ppm";
  const std::string out = dir / "out.jpg";
  {
    std::ofstream f(ppm, std::ios::binary);
    f << "P6\n" << w << " " << h << "\n255\n";
    // Each pixel's colour varies with its index, so the image is not one flat colour.
    for (int i = 0; i < w * h; i++) f.put(static_cast<char>(i * 7)).put(static_cast<char>(i)).put('\x40');
  }
  const std::string cmd =
      std::string("cjpeg ") + (progressive ? "-progressive " : "-baseline ") + "-outfile '" + out + "' '" + ppm + "'";
  // A failed or absent cjpeg yields an empty vector, which the test turns into an assertion with
  // an install hint.
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream f(out, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

TEST(FrameTest, CheckTable) {
  testkit::TempDir dir("screen-jpeg");
  const auto baseline = makeJPEG(dir, 64, 48, false);
  const auto progressive = makeJPEG(dir, 64, 48, true);
  // Both outputs come from the same 64 by 48 picture, and they must differ, so that the baseline
  // and progressive frame headers are both exercised.
  ASSERT_FALSE(baseline.empty()) << "cjpeg is missing (tools/install-deps installs libjpeg-turbo-progs)";
  ASSERT_FALSE(progressive.empty());
  ASSERT_NE(baseline, progressive);
  const Binding b = goodBinding();
  auto frame = [&] {
    Frame f;
    f.Type = "frame";
    f.V = 1;
    f.Binding = b;
    f.FrameSeq.text = "5";
    f.CapturedMonoMs.text = "1000";
    f.Width = 64;
    f.Height = 48;
    f.Codec = "jpeg";
    return f;
  };
  // Dropping the last byte breaks the end-of-image marker the check requires.
  auto truncated = baseline;
  truncated.pop_back();
  struct Case {
    std::string name;
    std::vector<uint8_t> payload;
    void (*change)(Frame&, Counter&, Limits&);
    std::string want;
  } cases[] = {
      {"baseline", baseline, [](Frame&, Counter&, Limits&) {}, "ok"},
      {"progressive", progressive, [](Frame&, Counter&, Limits&) {}, "ok"},
      {"same seq", baseline, [](Frame&, Counter& last, Limits&) { last.text = "5"; }, "ESTALE"},
      {"older seq", baseline, [](Frame&, Counter& last, Limits&) { last.text = "6"; }, "ESTALE"},
      {"bad seq", baseline, [](Frame& f, Counter&, Limits&) { f.FrameSeq.text = "05"; }, "EPROTO"},
      {"codec", baseline, [](Frame& f, Counter&, Limits&) { f.Codec = "png"; }, "EPROTO"},
      {"type", baseline, [](Frame& f, Counter&, Limits&) { f.Type = "image"; }, "EPROTO"},
      {"other grant", baseline, [](Frame& f, Counter&, Limits&) { f.Binding.GrantEpoch.text = "2"; }, "ESTALE"},
      {"bad binding", baseline, [](Frame& f, Counter&, Limits&) { f.Binding.SourceEpoch.text = "0"; }, "EPROTO"},
      {"too wide", baseline, [](Frame& f, Counter&, Limits&) { f.Width = 2561; }, "EMSGSIZE"},
      {"too many pixels", baseline,
       [](Frame& f, Counter&, Limits& l) {
         // 2000 times 2001 is 4,002,000 pixels, above the 4,000,000 limit, while each edge stays
         // under 2560.
         f.Width = 2000;
         f.Height = 2001;
         (void)l;
       },
       "EMSGSIZE"},
      {"header says otherwise", baseline, [](Frame& f, Counter&, Limits&) { f.Width = 65; }, "EPROTO"},
      {"payload over frameBytes", baseline, [](Frame&, Counter&, Limits& l) { l.FrameBytes = 100; }, "EMSGSIZE"},
      {"bad limits", baseline, [](Frame&, Counter&, Limits& l) { l.MaxFps = 11; }, "EPROTO"},
      {"no end marker", truncated, [](Frame&, Counter&, Limits&) {}, "EPROTO"},
      {"not a jpeg", std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xD9}, [](Frame&, Counter&, Limits&) {}, "EPROTO"},
  };
  for (auto& c : cases) {
    // Every case starts fresh: frameSeq 5 after last 4, a 64 by 48 frame matching its JPEG, and
    // default limits. Only the case's change makes it fail.
    Frame f = frame();
    Counter last{"4"};
    Limits l;
    c.change(f, last, l);
    EXPECT_EQ(errText(CheckFrame(c.payload, last, f, b, l)), c.want) << c.name;
  }
}

TEST(FrameTest, JSONRoundTripAndUnknownKeys) {
  Frame f;
  f.Type = "frame";
  f.V = 1;
  f.Binding = goodBinding();
  f.FrameSeq.text = "1";
  f.CapturedMonoMs.text = "2";
  f.Width = 3;
  f.Height = 4;
  f.Codec = "jpeg";
  const std::string text = EncodeFrame(f);
  // An empty Launch is left out of the encoded JSON.
  EXPECT_EQ(text.find("launch"), std::string::npos);
  auto back = DecodeFrame(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Binding, f.Binding);
  std::string extra = text;
  // Inserting a member right after the opening brace adds a key the frame record does not have.
  extra.insert(1, R"("x":1,)");
  EXPECT_EQ(errText(DecodeFrame(extra).error()), "EPROTO");
  std::string numericSeq = text;
  // The 14 bytes are the whole "frameSeq":"1" member. Replacing it with a JSON number shows
  // counters must be strings.
  numericSeq.replace(numericSeq.find(R"("frameSeq":"1")"), 14, R"("frameSeq":1)");
  EXPECT_EQ(errText(DecodeFrame(numericSeq).error()), "EPROTO");
}

TEST(StopTest, SessionMustBePresent) {
  const std::string link = ID(16);
  struct Case {
    std::string json;
    std::string want;
  } cases[] = {
      {R"({"kind":"screen-stop","v":1,"link":")" + link + R"(","session":null})", "ok"},
      {R"({"kind":"screen-stop","v":1,"link":")" + link + R"(","session":")" + link + R"("})", "ok"},
      {R"({"kind":"screen-stop","v":1,"link":")" + link + R"("})", "EPROTO"},
      {R"({"kind":"screen-stop","v":1,"link":")" + link + R"(","session":null,"x":1})", "EPROTO"},
      {R"({"kind":"screen-stop","v":1,"link":")" + link + R"(","session":5})", "EPROTO"},
  };
  // The session member must be present, but it may be null. A missing key, an extra member and a
  // number are each refused.
  for (const auto& c : cases) EXPECT_EQ(errText(DecodeStop(c.json).error()), c.want) << c.json;
  auto s = DecodeStop(cases[0].json);
  ASSERT_TRUE(s.ok());
  // A null session decodes as an empty optional.
  EXPECT_FALSE(s->Session.has_value());
}

TEST(TokenBudgetTest, BurstThenRate) {
  TokenBudget b;
  auto t = std::chrono::steady_clock::time_point(std::chrono::seconds(100));
  // At rate 10, ten takes at one instant pass and the eleventh fails.
  for (int i = 0; i < 10; i++) EXPECT_TRUE(b.Take(t, 10)) << i;
  EXPECT_FALSE(b.Take(t, 10));
  // One token takes 100 ms to return, so after 50 ms only half a token is back.
  EXPECT_FALSE(b.Take(t + std::chrono::milliseconds(50), 10));
  // After 160 ms, 1.6 tokens are back, enough for one take.
  EXPECT_TRUE(b.Take(t + std::chrono::milliseconds(160), 10));
}

TEST(FeaturesTest, ThisPlatformHasNoProvider) {
  // With no provider, the report carries only the version and the false availability.
  EXPECT_EQ(EncodeFeatures(Capabilities()), R"({"v":1,"available":false})");
}

}  // namespace
}  // namespace zelk::caps::screen
