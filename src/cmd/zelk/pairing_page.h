// The page through which zelk open hands a pairing URL to the default
// browser. The URL carries a one-time token, and any local user reads a
// program's command line in /proc, so the browser is never given the URL
// itself: it is given a small page file that sends it on to the URL. The
// file is created owner-only (0600, exclusive create, links not followed)
// in a folder of the user's that is private (0700) and checked to be theirs,
// so only the user's own programs read it; page_folder.h says which folder,
// one the default browser can read.
//
// The file lives until the token is spent (the page has served) or its life
// is over, and at the latest until the session ends; a file that a killed
// run left behind is removed by a later run that writes its page into the
// same folder, once the file's token's life is over.
//
//   auto page = PairingPage::Write(*PairingPageFolder(), url);
//   OpenBrowser((*page)->FileURL());
//   ... once the token is spent: (*page)->Remove();
//
// Thread-safety: Remove may be called from any thread, any number of times;
// Write and Remove block briefly on the file system (not on a loop thread).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "loop/clock.h"

namespace zelk::cmd {

class PairingPage {
 public:
  // How long a page file can be of use: a token's life. Older page files in
  // the folder are removed by Write.
  static constexpr std::chrono::minutes kLife{10};

  // Writes "open-<random>.html" into `folder` (made and checked private
  // first): a page that sends the browser on to `url`. "<folder> is open to
  // other users ..." or "... belongs to user <uid>, not to you" when the
  // folder is not private. Earlier pages' ages are judged by their
  // modification times against the time of day of `clock` (null: the
  // system's).
  static base::Result<std::shared_ptr<PairingPage>> Write(const std::string& folder, const std::string& url,
                                                          const std::shared_ptr<loop::Clock>& clock = nullptr);

  ~PairingPage();
  PairingPage(const PairingPage&) = delete;
  PairingPage& operator=(const PairingPage&) = delete;

  const std::string& Path() const { return path_; }
  // "file://" and the path, percent-encoded where a URL path needs it.
  std::string FileURL() const;
  // Removes the file; later calls do nothing.
  void Remove();

 private:
  PairingPage(int dirFd, std::string name, std::string path)
      : dirFd_(dirFd), name_(std::move(name)), path_(std::move(path)) {}

  base::Mutex mu_;
  int dirFd_ ZELK_GUARDED_BY(mu_);  // the checked folder; -1 once removed
  const std::string name_;
  const std::string path_;
};

// The page's text: it goes on to `url` at once, by script and, where
// scripts do not run, by a refresh, and offers a link for the user.
std::string PairingPageHTML(const std::string& url);

}  // namespace zelk::cmd
