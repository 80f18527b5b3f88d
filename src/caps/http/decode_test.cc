/*
 * Tests the chain that undoes HTTP content codings. Bodies are coded with zlib and the Brotli
 * encoder, pushed into a BodyQueue in chosen piece sizes, and whatever DecodeChain::Read yields is
 * compared with the plain text. The decode helper sets the order of calls: push a piece, drain
 * until the chain reports ErrWouldBlock, then Finish the queue with the given end, drain again,
 * and check that the end repeats. The cases cover reference Brotli files, stacked codings,
 * malformed input, errors from the source, memory held from an allocation budget, and output far
 * larger than its input.
 */
#include "caps/http/decode.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include "zelk_paths.h"

namespace zelk::caps::http {
namespace {

// Reads the whole file as raw bytes, so the compressed reference data reaches the decoder
// unchanged.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// windowBits as zlib takes them: 15+16 gzip, 15 zlib, -15 raw deflate.
std::string deflateWith(std::string_view plain, int bits) {
  z_stream z{};
  // Level 6 with memLevel 8 and the default strategy; only windowBits changes the wrapper zlib
  // writes.
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The buffer is sized from deflateBound plus slack so that one Z_FINISH call ends the stream,
  // which the check for Z_STREAM_END confirms.
  std::string out(deflateBound(&z, plain.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // total_out trims the slack, leaving only the coded bytes.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
// Adding 16 to windowBits makes zlib write a gzip header and CRC trailer around the deflate data.
std::string gzip(std::string_view plain) { return deflateWith(plain, 15 + 16); }

std::string brotli(std::string_view plain) {
  // Worst-case size plus slack, so a single BrotliEncoderCompress call always has room.
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
  size_t n = out.size();
  // Quality 5 with lgwin 22, a 2^22-byte window, which the budget test expects the decoder to grow
  // into. On entry n is the capacity; on return it is the count written.
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const uint8_t*>(plain.data()), &n,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(n);
  return out;
}

// What one run of decode collects: the output, the first non-EOF error, and the highest count held
// from the budget.
struct Decoded {
  std::string bytes;
  base::Error err;   // null at a clean end
  int64_t peak = 0;  // the most the chain held from its budget
};

// Pushes `coded` in pieces of `piece` bytes, reading after each until the
// chain has nothing more, with an output buffer of `outSize` bytes; the
// chain's memory counted in `held` when given.
Decoded decode(const std::vector<std::string>& codings, std::string_view coded, size_t piece = 7, size_t outSize = 1000,
               base::Error end = base::Error(), std::shared_ptr<link::HeldBytes> held = nullptr) {
  // The chain reads from q; with held null its memory is not counted, and peak stays 0.
  BodyQueue q;
  DecodeChain chain(&q, codings, held);
  Decoded d;
  std::vector<uint8_t> buf(outSize);
  // Drains the chain. It returns true when the chain waits for more input, and false at a clean
  // end or an error, recording only non-EOF errors.
  auto readAll = [&]() -> bool {
    while (true) {
      link::IOResult r = chain.Read(buf);
      if (held) d.peak = std::max(d.peak, held->Held());
      EXPECT_LE(r.n, buf.size());
      d.bytes.append(reinterpret_cast<const char*>(buf.data()), r.n);
      // A read that yields bytes is followed by another read, so an error is only taken from a
      // read that yields nothing.
      if (r.n > 0) continue;
      if (base::Is(r.err, ErrWouldBlock)) return true;
      if (!base::Is(r.err, base::ErrEOF)) d.err = r.err;
      return false;
    }
  };
  // Slices the input into pieces of `piece` bytes, with a shorter last piece: 20 bytes with piece
  // 7 go in as 7, 7 and 6.
  for (size_t i = 0; i < coded.size(); i += piece) {
    auto part = coded.substr(i, piece);
    q.Push({reinterpret_cast<const uint8_t*>(part.data()), part.size()});
    // Once the chain has ended early, for example on corrupt input, the rest is not pushed and the
    // queue is never finished.
    if (!readAll()) return d;
  }
  // A null `end` is a clean end, which the chain must turn into ErrEOF; any other error must come
  // through as the body's error.
  q.Finish(end);
  readAll();
  // The end, or the error, stays.
  link::IOResult again = chain.Read(buf);
  EXPECT_EQ(again.n, 0u);
  // With no error recorded, the repeat must be ErrEOF itself.
  EXPECT_EQ(again.err, d.err ? d.err : base::ErrEOF);
  return d;
}

TEST(DecodeTest, BrotliReferenceFiles) {
  const std::filesystem::path dir = std::filesystem::path(ZELK_TESTDATA_DIR) / "brotli";
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    // Each reference pair is a plain file and the same name followed by ".compressed"; every other
    // file is skipped.
    size_t at = name.find(".compressed");
    if (at == std::string::npos) continue;
    std::string want = readFile(dir / name.substr(0, at));
    std::string coded = readFile(entry.path());
    // A piece of 1 MiB takes a typical file in one push, while 13-byte pieces split the Brotli
    // stream at awkward points.
    for (size_t piece : {size_t{1} << 20, size_t{13}}) {
      Decoded d = decode({"br"}, coded, piece, 4096);
      ASSERT_FALSE(d.err) << name << ": " << d.err;
      ASSERT_EQ(d.bytes, want) << name;
    }
    ++checked;
  }
  // Guards against a missing or nearly empty directory passing with nothing checked.
  EXPECT_GT(checked, 30);
}

TEST(DecodeTest, Codings) {
  std::string plain;
  // About 48 KiB of varied lines, enough to span many pieces and more than one output buffer.
  for (int i = 0; i < 5000; ++i) plain += "line " + std::to_string(i) + "\n";
  struct Case {
    const char* name;
    std::vector<std::string> codings;
    std::string coded;
    std::string want;
  };
  // Each case must also decode cleanly from empty input, and "compress", which the chain does not
  // decode, must pass through unchanged.
  const Case cases[] = {
      {"gzip", {"gzip"}, gzip(plain), plain},
      {"x-gzip", {"x-gzip"}, gzip(plain), plain},
      {"gzip members read as one", {"gzip"}, gzip("one ") + gzip("") + gzip("two"), "one two"},
      {"deflate with the zlib wrapper", {"deflate"}, deflateWith(plain, 15), plain},
      {"raw deflate", {"deflate"}, deflateWith(plain, -15), plain},
      {"raw deflate of one byte", {"deflate"}, deflateWith("", -15), ""},
      {"br", {"br"}, brotli(plain), plain},
      // Listed in the order applied, undone last first.
      {"gzip then br", {"gzip", "br"}, brotli(gzip(plain)), plain},
      {"br then deflate", {"br", "deflate"}, deflateWith(brotli(plain), 15), plain},
      {"empty gzip body", {"gzip"}, "", ""},
      {"empty br body", {"br"}, "", ""},
      {"empty deflate body", {"deflate"}, "", ""},
      {"unknown coding passes", {"compress"}, "as it came", "as it came"},
  };
  for (const auto& c : cases) {
    // Pieces of 1 byte split every header and block; 5000 and 1 MiB push large parts or all of the
    // body at once.
    for (size_t piece : {size_t{1}, size_t{5000}, size_t{1} << 20}) {
      Decoded d = decode(c.codings, c.coded, piece);
      EXPECT_FALSE(d.err) << c.name << " in pieces of " << piece << ": " << d.err;
      EXPECT_EQ(d.bytes, c.want) << c.name << " in pieces of " << piece;
    }
  }
}

TEST(DecodeTest, Faults) {
  std::string plain(100000, 'z');
  // Letters land every 97 bytes (the last at 96903), so the data compresses well but is not a
  // single run.
  for (int i = 0; i < 1000; ++i) plain[i * 97] = static_cast<char>('a' + i % 26);
  const std::string gz = gzip(plain);
  const std::string br = brotli(plain);
  struct Case {
    const char* name;
    std::vector<std::string> codings;
    std::string coded;
    const char* err;
  };
  const Case cases[] = {
      {"not gzip", {"gzip"}, "plain text, not gzip", "decode gzip: incorrect header check"},
      {"truncated gzip", {"gzip"}, gz.substr(0, gz.size() - 4), "decode gzip: unexpected EOF"},
      {"gzip cut in its header", {"gzip"}, gz.substr(0, 5), "decode gzip: unexpected EOF"},
      {"gzip with a bad checksum",
       {"gzip"},
       gz.substr(0, gz.size() - 8) + "XXXX" + gz.substr(gz.size() - 4),
       "decode gzip: incorrect data check"},
      {"junk after a gzip member", {"gzip"}, gz + "junk", "decode gzip: incorrect header check"},
      {"truncated br", {"br"}, br.substr(0, br.size() / 2), "decode br: unexpected EOF"},
      {"corrupt br", {"br"}, std::string(64, '\xff'), "decode br: "},
      {"truncated zlib", {"deflate"}, deflateWith(plain, 15).substr(0, 20), "decode deflate: unexpected EOF"},
      {"outer layer fine, inner corrupt",
       {"gzip", "br"},
       brotli("not gzip at all"),
       "decode gzip: incorrect header check"},
  };
  for (const auto& c : cases) {
    // Three-byte pieces make each fault surface while the chain is part-way through its input.
    Decoded d = decode(c.codings, c.coded, 3);
    ASSERT_TRUE(d.err) << c.name;
    // Prefix match, because the Brotli case fixes only "decode br: ". When the outer layer decodes
    // fine, the error names the inner coding that failed.
    EXPECT_TRUE(d.err.Text().starts_with(c.err)) << c.name << ": " << d.err;
  }
}

TEST(DecodeTest, SourceErrorsPassUnchanged) {
  const base::Error cut = base::Error::New("transfer closed with 10 bytes remaining");
  std::string plain;
  // About 90 KB of digit strings, long enough that a 100-byte prefix is never a whole body.
  for (int i = 0; i < 20000; ++i) plain += std::to_string(i * 7919 % 10007);
  const std::pair<const char*, std::string> coded[] = {
      {"gzip", gzip(plain)}, {"br", brotli(plain)}, {"deflate", deflateWith(plain, 15)}, {"compress", plain}};
  for (const auto& [coding, body] : coded) {
    for (size_t cutAt : {size_t{0}, size_t{100}}) {
      // A cut at 0 pushes nothing, so the queue ends before any coded byte arrives; at 100 it ends
      // mid-stream.
      Decoded d = decode({coding}, std::string_view(body).substr(0, cutAt), 7, 1000, cut);
      // The source's own error must come out as it is, neither wrapped in a "decode" message nor
      // replaced by unexpected EOF.
      EXPECT_EQ(d.err, cut) << coding << " after " << cutAt << " bytes";
    }
  }
}

// A decoder's memory is held on the page's behalf: every byte of it (the
// window above all, up to 16 MiB for Brotli, and the input buffer) is taken
// from the link's budget before it is allocated, a decoder that does not fit
// ends with ErrDecoderBudget, and all of it goes back with the chain.
TEST(DecodeTest, DecodersHoldTheirMemoryFromTheBudget) {
  std::string plain;
  // At least 3 MiB of text, so the Brotli window really grows past the br case's floor.
  for (int64_t i = 0; plain.size() < (3u << 20); ++i) plain += std::to_string(i * 7919 % 1000003) + " ";
  struct Case {
    const char* name;
    std::vector<std::string> codings;
    std::string coded;
    int64_t atLeast;  // what decoding must hold at its peak
  };
  const Case cases[] = {
      {"br", {"br"}, brotli(plain), 3 << 20},            // the window grows to the 4 MiB it was coded with
      {"gzip", {"gzip"}, gzip(plain), (64 + 32) << 10},  // input buffer and 32 KiB window
      {"deflate", {"deflate"}, deflateWith(plain, 15), (64 + 32) << 10},
      {"gzip then br",
       {"gzip", "br"},
       brotli(gzip(plain)),
       (1 << 20) + (96 << 10)},                           // br's window holds the gzip bytes
      {"unknown coding", {"compress"}, plain, 64 << 10},  // the input buffer alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto roomy = link::NewAllocationBudget(64 << 20);
    // 64 KiB pieces and a 64 KiB output buffer keep the input buffer full; peak records the most
    // held at any read.
    Decoded d = decode(c.codings, c.coded, 1 << 16, 65536, base::Error(), std::make_shared<link::HeldBytes>(roomy));
    EXPECT_FALSE(d.err) << d.err;
    EXPECT_EQ(d.bytes.size(), plain.size());
    EXPECT_GE(d.peak, c.atLeast);
    // decode has returned and its chain is destroyed, so every reserved byte must be back.
    EXPECT_EQ(roomy->Used(), 0) << "given back with the chain";

    // Half the expected peak, for example 1.5 MiB for br, must stop decoding with ErrDecoderBudget
    // without ever going over.
    auto tight = link::NewAllocationBudget(c.atLeast / 2);
    Decoded refused =
        decode(c.codings, c.coded, 1 << 16, 65536, base::Error(), std::make_shared<link::HeldBytes>(tight));
    EXPECT_EQ(refused.err, ErrDecoderBudget) << refused.err;
    EXPECT_LE(refused.peak, c.atLeast / 2);
    EXPECT_EQ(tight->Used(), 0);
  }
}

TEST(DecodeTest, InflatingBodyComesOutInTheCallersPieces) {
  // 8 MiB of zeros gzips to under 64 KiB, so one push holds the whole coded body while the output
  // is 128 times a read buffer.
  const std::string gz = gzip(std::string(8 << 20, '\0'));
  ASSERT_LT(gz.size(), 64u << 10);
  BodyQueue q;
  q.Push({reinterpret_cast<const uint8_t*>(gz.data()), gz.size()});
  q.Finish();
  // No HeldBytes is given, so this chain's memory is not counted.
  DecodeChain chain(&q, {"gzip"});
  std::vector<uint8_t> buf(65536);
  size_t total = 0;
  while (true) {
    link::IOResult r = chain.Read(buf);
    // With the queue finished and all input present, an empty read can only be the end, never
    // ErrWouldBlock.
    if (r.n == 0) {
      EXPECT_EQ(r.err, base::ErrEOF);
      break;
    }
    total += r.n;
  }
  EXPECT_EQ(total, 8u << 20);
}

}  // namespace
}  // namespace zelk::caps::http
