// A certificate authority made at test time, and server certificates for
// 127.0.0.1 and localhost signed by it, written as PEM files: for test
// servers that speak TLS to code that verifies them.
//
//   testkit::TestCA ca(dir.path());
//   ASSERT_TRUE(ca.ok());
//   server with ca.ServerCert(), ca.ServerKey(); client trusts ca.CAPem()
//
// Thread-safety: none needed; make it once per test.
#pragma once

#include <string>

namespace zelk::testkit {

class TestCA {
 public:
  // Makes the authority and one server certificate in `dir` ("ca.pem",
  // "server.pem", "server-key.pem"); ok() is false when that failed.
  explicit TestCA(const std::string& dir);

  bool ok() const { return ok_; }
  const std::string& CAPem() const { return caPem_; }
  std::string CAFile() const { return dir_ + "/ca.pem"; }
  std::string ServerCert() const { return dir_ + "/server.pem"; }
  std::string ServerKey() const { return dir_ + "/server-key.pem"; }

 private:
  std::string dir_;
  std::string caPem_;
  bool ok_ = false;
};

}  // namespace zelk::testkit
