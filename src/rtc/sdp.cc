/*
 * Reads a remote SDP description down to the one data channel section it can serve, and writes the
 * local offer or answer. Parse splits the text into lines and feeds the attributes before the
 * first m= line, and those of the chosen data section, through ReadShared into two Shared sets.
 * Only at the end does each section value win over its session value. Build echoes every remote
 * section and rejects all but the data one, so the answer's sections line up with the offer's.
 */
#include "rtc/sdp.h"

#include <cctype>
#include <charconv>

#include "base/error.h"
#include "base/text.h"

namespace zelk::rtc::sdp {
namespace {

// Accepts LF or CRLF endings and drops empty lines, so "v=0\r\n\r\ns=-" gives two lines; a last
// line with no newline is still kept.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Splits on runs of spaces only, so tabs stay inside a field: "  a  b " gives "a" and "b".
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    std::size_t start = s.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    s.remove_prefix(start);
    std::size_t end = s.find(' ');
    out.push_back(s.substr(0, end));
    if (end == std::string_view::npos) break;
    s.remove_prefix(end);
  }
  return out;
}

// substr clamps to the string's length, so a value shorter than the prefix is simply no match.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The whole text must be a number in T's range: "70000" overflows a uint16_t, "-1" has no unsigned
// reading, and "" or "5x" fail too.
template <class T>
bool ParseNumber(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Attributes that may sit at session level and be overridden per section.
struct Shared {
  std::string ufrag, pwd, setup;
  std::vector<Fingerprint> fingerprints;
};

// Unknown attributes pass through without error. A repeated ufrag, pwd or setup keeps the last
// value, while fingerprints add up. Only the algorithm is lowercased, so "SHA-256 AA:BB" stores
// "sha-256" and "AA:BB".
base::Error ReadShared(std::string_view attr, Shared& s, const base::Redaction& redact) {
  if (StartsWith(attr, "ice-ufrag:")) {
    s.ufrag = std::string(attr.substr(10));
  } else if (StartsWith(attr, "ice-pwd:")) {
    s.pwd = std::string(attr.substr(8));
  } else if (StartsWith(attr, "setup:")) {
    s.setup = std::string(attr.substr(6));
  } else if (StartsWith(attr, "fingerprint:")) {
    auto f = Fields(attr.substr(12));
    // A missing value or a third word is refused: exactly an algorithm and a value are needed.
    if (f.size() != 2) return base::Errorf("bad fingerprint line {}", base::QuoteBounded(attr, redact));
    Fingerprint fp;
    for (char c : f[0]) fp.algorithm.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    fp.value = std::string(f[1]);
    s.fingerprints.push_back(std::move(fp));
  }
  return {};
}

}  // namespace

base::Result<Description> Parse(std::string_view text, const base::Redaction& redact) {
  Description d;
  Shared session;
  Shared data;
  bool inData = false;
  bool found = false;
  bool sawVersion = false;
  for (std::string_view line : SplitLines(text)) {
    // Every kept line needs a type letter followed by '='; only 'v', 'm' and 'a' lines are looked
    // at further.
    if (line.size() < 2 || line[1] != '=') return base::Errorf("bad line {}", base::QuoteBounded(line, redact));
    char type = line[0];
    std::string_view value = line.substr(2);
    // Only the presence of a version line is checked, not its value.
    if (type == 'v') {
      sawVersion = true;
      continue;
    }
    if (type == 'm') {
      auto f = Fields(value);
      // The port field f[1] is skipped; only kind, proto and format decide.
      if (f.size() < 4) return base::Errorf("bad media line {}", base::QuoteBounded(line, redact));
      Media m;
      m.kind = std::string(f[0]);
      m.proto = std::string(f[2]);
      m.format = std::string(f[3]);
      // Only the first matching section becomes the data section; a later identical one is kept as
      // an ordinary section.
      m.data = !found && m.kind == "application" && (m.proto == "UDP/DTLS/SCTP" || m.proto == "TCP/DTLS/SCTP") &&
               m.format == "webrtc-datachannel";
      if (m.data) {
        found = true;
        d.dataIndex = d.media.size();
      }
      // Stays set until the next m= line, so the attributes that follow are read as this
      // section's.
      inData = m.data;
      d.media.push_back(std::move(m));
      continue;
    }
    if (type != 'a') continue;
    // An attribute before any m= line is session level.
    if (d.media.empty()) {
      if (auto err = ReadShared(value, session, redact)) return err;
      continue;
    }
    // Every section keeps its mid, so that Build can echo it in the answer.
    if (StartsWith(value, "mid:")) {
      d.media.back().mid = std::string(value.substr(4));
      continue;
    }
    // Attributes of other sections, such as an audio section's own ufrag, are skipped.
    if (!inData) continue;
    if (auto err = ReadShared(value, data, redact)) return err;
    if (StartsWith(value, "sctp-port:")) {
      // Port 0 is refused, as is anything that is not a number.
      if (!ParseNumber(value.substr(10), d.sctpPort) || d.sctpPort == 0) {
        return base::Errorf("bad sctp-port {}", base::QuoteBounded(value.substr(10), redact));
      }
    } else if (StartsWith(value, "max-message-size:")) {
      std::uint64_t n = 0;
      if (!ParseNumber(value.substr(17), n)) {
        return base::Errorf("bad max-message-size {}", base::QuoteBounded(value.substr(17), redact));
      }
      d.maxMessageSize = n;
    } else if (StartsWith(value, "candidate:")) {
      // The whole value, "candidate:" included, is kept.
      d.candidates.emplace_back(value);
    } else if (value == "end-of-candidates") {
      d.endOfCandidates = true;
    }
  }
  // Checked after the loop, so a malformed line is reported before a missing version.
  if (!sawVersion) return base::Error::New("not a session description");
  if (!found) return base::Error::New("no data channel section");
  // Each attribute falls back to its session value on its own: the section may give the ufrag
  // while the fingerprint comes from session level.
  d.iceUfrag = !data.ufrag.empty() ? data.ufrag : session.ufrag;
  d.icePwd = !data.pwd.empty() ? data.pwd : session.pwd;
  d.setup = !data.setup.empty() ? data.setup : session.setup;
  d.fingerprints = !data.fingerprints.empty() ? data.fingerprints : session.fingerprints;
  if (d.iceUfrag.empty() || d.icePwd.empty()) return base::Error::New("no ICE credentials");
  if (d.fingerprints.empty()) return base::Error::New("no DTLS fingerprint");
  // A description without a setup attribute is taken as actpass.
  if (d.setup.empty()) d.setup = "actpass";
  if (d.setup != "actpass" && d.setup != "active" && d.setup != "passive") {
    return base::Errorf("bad setup {}", base::QuoteBounded(d.setup, redact));
  }
  return d;
}

std::string Build(const LocalParams& p) {
  std::vector<Media> media = p.media;
  std::size_t dataIndex = p.dataIndex;
  // No remote sections means an offer: one data section with mid "0". Otherwise dataIndex must
  // index p.media.
  if (media.empty()) {
    media.push_back(Media{"application", "UDP/DTLS/SCTP", "webrtc-datachannel", "0", true});
    dataIndex = 0;
  }
  const Media& data = media[dataIndex];
  std::string s;
  s.reserve(1024);
  s += "v=0\r\n";
  s += "o=- " + p.sessionId + " 2 IN IP4 127.0.0.1\r\n";
  s += "s=-\r\nt=0 0\r\n";
  // Only the data section is bundled, since every other section is rejected.
  if (!data.mid.empty()) s += "a=group:BUNDLE " + data.mid + "\r\n";
  for (std::size_t i = 0; i < media.size(); ++i) {
    const Media& m = media[i];
    if (i != dataIndex) {
      // Sections we do not serve are rejected with port 0.
      s += "m=" + m.kind + " 0 " + m.proto + " " + m.format + "\r\n";
      s += "c=IN IP4 0.0.0.0\r\n";
      if (!m.mid.empty()) s += "a=mid:" + m.mid + "\r\n";
      continue;
    }
    // The proto is echoed from the remote section, so a TCP/DTLS/SCTP offer gets a TCP/DTLS/SCTP
    // answer.
    s += "m=application 9 " + m.proto + " webrtc-datachannel\r\n";
    s += "c=IN IP4 0.0.0.0\r\n";
    s += "a=ice-ufrag:" + p.iceUfrag + "\r\n";
    s += "a=ice-pwd:" + p.icePwd + "\r\n";
    s += "a=ice-options:trickle\r\n";
    s += "a=fingerprint:" + p.fingerprint.algorithm + " " + p.fingerprint.value + "\r\n";
    s += "a=setup:" + p.setup + "\r\n";
    s += "a=mid:" + m.mid + "\r\n";
    s += "a=sctp-port:" + std::to_string(p.sctpPort) + "\r\n";
    s += "a=max-message-size:" + std::to_string(p.maxMessageSize) + "\r\n";
  }
  return s;
}

}  // namespace zelk::rtc::sdp
