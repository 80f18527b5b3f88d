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

#include "base/error.h"
#include "dirs/dirs.h"

namespace zelk::sshd {
namespace {

constexpr const char* kFileName = "ssh_host_ed25519_key";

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
    return base::Errorf("sshd: host key {}: not an unencrypted OpenSSH private key", path);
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
  std::string text(pem);
  ssh_string_free_char(pem);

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
  for (std::string_view rest = text; !rest.empty();) {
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
