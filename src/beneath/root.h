// A folder held by its descriptor: opened once (a shared folder when it is
// loaded, "/" for the SFTP server) and held for as long as it is used. Every
// path in it is resolved beneath this descriptor (walk.h), never by
// reopening the folder by its name: a link or a moved folder on the way to
// it cannot turn it into another folder. The root's identity (device and
// inode) is kept, and a folder whose path names another folder by now (moved
// away, replaced, or reached through a link put in its way) is refused until
// it is back.
//
// Thread-safety: immutable once opened; any thread may use it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "beneath/fd.h"

namespace zelk::beneath {

class Root {
 public:
  // Opens the folder at `path`, an absolute path with no link on the way
  // (a final path): a link anywhere in it is ELOOP, anything but a folder
  // ENOTDIR. Blocks on the file system.
  static base::Result<std::shared_ptr<const Root>> Open(const std::string& path);

  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  // A path descriptor of the folder: for the *at calls, never for reading.
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  dev_t dev() const { return dev_; }
  ino_t ino() const { return ino_; }

  // Nothing while the folder at path() is the held one; ESTALE "the shared
  // folder was moved or replaced" otherwise. Blocks on the file system.
  [[nodiscard]] base::Error Current() const;

 private:
  Root(Fd fd, std::string path, dev_t dev, ino_t ino)
      : fd_(std::move(fd)), path_(std::move(path)), dev_(dev), ino_(ino) {}

  const Fd fd_;
  const std::string path_;
  const dev_t dev_;
  const ino_t ino_;
};

}  // namespace zelk::beneath
