#include "sshd/hostkey.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/error.h"
#include "dirs/dirs.h"

namespace zelk::sshd {
namespace {

constexpr const char* kFileName = "ssh_host_ed25519_key";
// The comment a new key is written with.
constexpr std::string_view kComment = "zelk host key";
constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
// The cipher block size of an unencrypted key, to which its private part
// is padded.
constexpr size_t kBlock = 8;

// The SSH wire form of an OpenSSH key's body: big-endian 32-bit numbers and
// strings with such a length before them. A read past the end leaves `ok`
// false and gives nothing.
struct Wire {
  std::string_view rest;
  bool ok = true;

  uint32_t u32() {
    if (rest.size() < 4) {
      ok = false;
      rest = {};
      return 0;
    }
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(rest[i]);
    rest.remove_prefix(4);
    return v;
  }
  std::string_view str() {
    uint32_t n = u32();
    if (!ok || rest.size() < n) {
      ok = false;
      rest = {};
      return {};
    }
    std::string_view v = rest.substr(0, n);
    rest.remove_prefix(n);
    return v;
  }
};

void putU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void putStr(std::string& out, std::string_view v) {
  putU32(out, static_cast<uint32_t>(v.size()));
  out.append(v);
}

// The decoded body of the OpenSSH private key in `text`, or why there is
// none.
base::Result<std::string> openSSHBody(std::string_view text) {
  size_t begin = text.find(kBegin);
  if (begin == std::string_view::npos) return base::Error::New("no OpenSSH private key in the file");
  size_t end = text.find(kEnd, begin);
  if (end == std::string_view::npos) return base::Error::New("the key has no end line: it is cut short");
  auto body = base::Base64Decode(text.substr(begin + kBegin.size(), end - begin - kBegin.size()));
  if (!body.ok()) return base::Wrap(body.error(), "its Base64 text is damaged");
  if (!std::string_view(*body).starts_with(kMagic)) return base::Error::New("not an OpenSSH private key");
  return std::move(*body);
}

// The parts of an OpenSSH private key's body.
struct Body {
  std::string_view cipher, kdf, kdfOptions, publicKey, privatePart;
  uint32_t keys = 0;
};

base::Result<Body> split(std::string_view body) {
  Wire w{body.substr(kMagic.size())};
  Body b;
  b.cipher = w.str();
  b.kdf = w.str();
  b.kdfOptions = w.str();
  b.keys = w.u32();
  if (w.ok && b.keys != 1) return base::Errorf("it holds {} keys, not one", b.keys);
  b.publicKey = w.str();
  b.privatePart = w.str();
  if (!w.ok) return base::Error::New("it is cut short");
  if (b.cipher != "none") return base::Error::New("it is encrypted with a passphrase");
  return b;
}

// Why libssh could not read `text` as an unencrypted private key.
base::Error whyUnreadable(std::string_view text) {
  if (text.find(kBegin) == std::string_view::npos) {
    if (text.find("ENCRYPTED") != std::string_view::npos) return base::Error::New("it is encrypted with a passphrase");
    if (text.find("-----BEGIN ") != std::string_view::npos) {
      return base::Error::New("not a private key libssh reads: write it in the OpenSSH form");
    }
    return base::Error::New("no private key in the file");
  }
  auto body = openSSHBody(text);
  if (!body.ok()) return body.error();
  auto parts = split(*body);
  if (!parts.ok()) return parts.error();
  Wire check{parts->privatePart};
  uint32_t a = check.u32(), b = check.u32();
  if (!check.ok) return base::Error::New("it is cut short");
  if (a != b) return base::Error::New("its check numbers differ: it is damaged");
  return base::Error::New("libssh cannot read its key");
}

// `pem` (one unencrypted ed25519 key in the OpenSSH form) with `comment`
// as its key's comment, in the armour OpenSSH writes.
base::Result<std::string> withComment(std::string_view pem, std::string_view comment) {
  auto body = openSSHBody(pem);
  if (!body.ok()) return body.error();
  auto parts = split(*body);
  if (!parts.ok()) return parts.error();
  Wire p{parts->privatePart};
  uint32_t check1 = p.u32(), check2 = p.u32();
  std::string_view type = p.str(), pub = p.str(), priv = p.str();
  (void)p.str();  // the comment it had
  if (!p.ok || type != "ssh-ed25519") return base::Error::New("not one ed25519 key");
  std::string part;
  putU32(part, check1);
  putU32(part, check2);
  putStr(part, type);
  putStr(part, pub);
  putStr(part, priv);
  putStr(part, comment);
  for (char pad = 1; part.size() % kBlock != 0; ++pad) part.push_back(pad);
  std::string out(kMagic);
  putStr(out, parts->cipher);
  putStr(out, parts->kdf);
  putStr(out, parts->kdfOptions);
  putU32(out, 1);
  putStr(out, parts->publicKey);
  putStr(out, part);
  std::string b64 = base::Base64Encode(out);
  std::string text(kBegin);
  text += '\n';
  for (size_t at = 0; at < b64.size(); at += 70) text += b64.substr(at, 70) + "\n";
  text += kEnd;
  text += '\n';
  return text;
}

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using Key = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

// The file's bytes; an ErrnoError for a missing or unreadable file.
base::Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::FromErrno(errno, "open " + path);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return base::FromErrno(e, "read " + path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > 64 * 1024) {
      ::close(fd);
      return base::Errorf("sshd: host key {}: file too large", path);
    }
  }
  ::close(fd);
  return out;
}

base::Result<HostKey> parse(const std::string& path, const std::string& text) {
  ssh_key raw = nullptr;
  if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &raw) != SSH_OK || raw == nullptr) {
    return base::Wrapf(whyUnreadable(text), "sshd: host key {}", path);
  }
  Key key(raw);
  if (ssh_key_type(key.get()) != SSH_KEYTYPE_ED25519) {
    const char* type = ssh_key_type_to_char(ssh_key_type(key.get()));
    return base::Errorf("sshd: host key {} is {}, not ed25519", path, type != nullptr ? type : "unknown");
  }
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key.get(), &b64) != SSH_OK || b64 == nullptr) {
    return base::Errorf("sshd: host key {}: cannot encode its public key", path);
  }
  HostKey out{text, std::string("ssh-ed25519 ") + b64};
  ssh_string_free_char(b64);
  return out;
}

// Generates a key and installs it at `path` unless another process got
// there first.
base::Error create(const std::string& path) {
  ssh_key raw = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &raw) != SSH_OK || raw == nullptr) {
    return base::Error::New("sshd: cannot generate an ed25519 host key");
  }
  Key key(raw);
  char* pem = nullptr;
  if (ssh_pki_export_privkey_base64(key.get(), nullptr, nullptr, nullptr, &pem) != SSH_OK || pem == nullptr) {
    return base::Error::New("sshd: cannot encode the host key");
  }
  auto text = withComment(pem, kComment);
  ssh_string_free_char(pem);
  if (!text.ok()) return base::Wrap(text.error(), "sshd: cannot encode the host key");

  std::string dir = std::filesystem::path(path).parent_path().string();
  if (auto err = dirs::MakePrivateDir(dir)) return base::Wrapf(err, "sshd: host key folder {}", dir);

  std::string tmp = path + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return base::FromErrno(errno, "sshd: create " + tmp);
  auto fail = [&](int e, std::string step) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::FromErrno(e, step + " " + tmp);
  };
  // mkstemp already makes the file 0600; the explicit mode guards against
  // a library that does not, and its failure is not ignored.
  if (::fchmod(fd, 0600) != 0) return fail(errno, "sshd: restrict");
  for (std::string_view rest = *text; !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : EIO, "sshd: write");
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return fail(errno, "sshd: sync");
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::FromErrno(e, "sshd: close " + tmp);
  }
  base::Error result;
  if (::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    if (::rename(tmp.c_str(), path.c_str()) != 0) result = base::FromErrno(errno, "sshd: install " + path);
  }
  ::unlink(tmp.c_str());
  return result;
}

}  // namespace

base::Result<std::string> HostKeyPath() {
  auto dir = dirs::ConfigDir();
  if (!dir.ok()) return dir.error();
  return (std::filesystem::path(*dir) / kFileName).string();
}

base::Result<HostKey> DefaultHostKey() {
  auto path = HostKeyPath();
  if (!path.ok()) return path.error();
  return LoadHostKey(*path);
}

base::Result<HostKey> LoadHostKey(const std::string& path) {
  auto text = readFile(path);
  if (!text.ok()) {
    if (base::ErrnoOf(text.error()) != ENOENT) return text.error();
    if (auto err = create(path)) return err;
    text = readFile(path);
    if (!text.ok()) return text.error();
  }
  return parse(path, *text);
}

}  // namespace zelk::sshd
