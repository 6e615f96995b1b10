// The scripted HTTP(S) peer (peer.py beside this file) on the loopback address, and the
// certificates the tests give it, made with the openssl command at test time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/temp_folder.h"

namespace brevant::testing {

struct PeerTls {
  std::string cert;  // PEM files; empty for plain TCP
  std::string key;
};

// One answer of the peer: see peer.py for the members.
Json peer_answer(std::string raw);
// The same, over TLS with its own certificate (the peer's default is then not used).
Json peer_answer(std::string raw, const PeerTls& tls);

class Peer {
 public:
  // Starts the peer with its answers (the last one repeats). Ended and waited for at scope end.
  explicit Peer(const Json& answers, const PeerTls& tls = {}, bool ipv6 = false);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>", "https://..." with TLS, the host given or the loopback address.
  std::string url(const std::string& host = "") const;
  // The raw requests received so far, oldest first.
  std::vector<std::string> requests() const;

 private:
  TempFolder folder_;
  bool tls_ = false;
  bool ipv6_ = false;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// Certificates for the peer: a self-signed one for pins, and a test certificate authority with
// leaves for the right name ("localhost", 127.0.0.1 and ::1), another name and past dates.
struct TestCertificates {
  TestCertificates();
  TempFolder folder;
  PeerTls self_signed, right_name, other_name, expired;
  std::string ca_pem;  // the authority's certificate, PEM
  // The lower-case hexadecimal SHA-256 of a certificate's DER bytes.
  static std::string pin_of(const std::string& cert_file);
};

}  // namespace brevant::testing
