// The "sftp" subsystem inside the server process: libssh parses the
// requests and frames the replies; this answers them on the file system
// with the rights of the program's user, relative paths taken from the
// server's folder.
//
// Limits a client cannot raise: at most kMaxHandles open files and folders
// per session, a read answered with at most kMaxRead bytes (the most libssh
// 0.10.6 parses; a client asking for more gets a short read, which every
// client handles, and OpenSSH's own client drops the session on a reply
// longer than 256 KiB), folder listings
// in pieces of kReadDirBatch names, and no request larger than kMaxPacket
// (the caller refuses it before libssh buffers it).
//
// Paths resolve the way shared folders resolve theirs (beneath/walk.h),
// from a held descriptor of "/": every folder on the way is opened with no
// link followed, and a link met on the way, or at the end where the request
// follows one (open, stat, setstat, opendir, realpath), is read and its
// target walked in its place. The request then acts on the entry it
// reached, through that entry's folder and name, following no link; so a
// link swapped in after the check is never followed, and nothing is made
// through a link whose target was not checked.
//
// The fence: a path that is, or lies in, a folder the program never shares
// is refused with "permission denied", under its given and its resolved
// form (REALPATH's answer included); an opened file or folder is checked
// again through its descriptor. Removing or renaming a folder that holds a
// fenced folder is refused too, and fenced entries are left out of
// listings. Only regular files and folders are opened (a FIFO or a device
// would block the connection's worker).
//
// Thread-safety: one Sftp per session, used by its connection's worker only.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#define WITH_SERVER 1
#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include "beneath/root.h"
#include "beneath/walk.h"
#include "fence/fence_set.h"

namespace zelk::sshd {

class Sftp {
 public:
  static constexpr size_t kMaxHandles = 256;
  static constexpr uint32_t kMaxRead = 256 * 1024 - 1024;
  static constexpr uint32_t kMaxPacket = 256 * 1024 + 1024;
  static constexpr int kReadDirBatch = 128;

  // `dir`: where relative paths start (empty: the process's folder).
  Sftp(std::string dir, const fence::FenceSet& fence);
  ~Sftp();
  Sftp(const Sftp&) = delete;
  Sftp& operator=(const Sftp&) = delete;

  // Answers one request (every request gets exactly one reply); false when
  // the reply could not be sent, which ends the session.
  [[nodiscard]] bool Serve(sftp_client_message msg);

  // The absolute, lexically cleaned form of a client path.
  [[nodiscard]] std::string Resolve(const char* path) const;

 private:
  struct Handle {
    uint32_t generation = 0;
    int fd = -1;
    DIR* dir = nullptr;
    std::string path;
  };

  // Resolves a client path into `out`: 0, a system error number, or
  // kDenied when the path is fenced. `follow` follows a link at the end;
  // `whole` refuses a folder that holds a fenced folder as well.
  static constexpr int kDenied = -1;
  [[nodiscard]] int place(const char* name, bool follow, bool whole, beneath::Resolved& out) const;
  [[nodiscard]] bool allowedFd(int fd) const;
  Handle* lookup(ssh_string handle);
  // Stores an open descriptor or folder; null when the table is full.
  ssh_string store(int fd, DIR* dir, std::string path);
  void release(Handle& h);

  bool open(sftp_client_message msg);
  bool read(sftp_client_message msg);
  bool write(sftp_client_message msg);
  bool readdir(sftp_client_message msg);
  bool setstat(sftp_client_message msg, int fd, const std::string& path);
  bool extended(sftp_client_message msg);
  bool status(sftp_client_message msg, int err);
  bool denied(sftp_client_message msg);
  // The reply to a failed place().
  bool failed(sftp_client_message msg, int placed);

  std::string dir_;
  const fence::FenceSet& fence_;
  // "/", held: where every path's resolution starts.
  std::shared_ptr<const beneath::Root> top_;
  std::vector<Handle> handles_;
  uint32_t nextGeneration_ = 1;
  // Reused by every read: a session answers one request at a time.
  std::vector<char> readBuf_;
};

}  // namespace zelk::sshd
