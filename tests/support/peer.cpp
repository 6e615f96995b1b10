/*
 * Runs a scripted HTTP or HTTPS server as a Python child process and makes certificates for it.
 * The answers reach the child as a JSON file, its port comes back as the first line of its
 * standard output, and the requests are read from numbered files in its log folder. The
 * certificates come from openssl commands run in one temporary folder, where the test CA must
 * exist before a leaf can be signed.
 */
#include "support/peer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "base/random_hex.h"
#include "base/sha256.h"
#include "support/run_cli.h"

extern char** environ;

namespace brevant::testing {

namespace {

// The bytes as characters U+0000..U+00FF, which the script turns back into the same bytes.
std::string as_latin1(const std::string& bytes) {
  std::string out;
  for (unsigned char b : bytes) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      // A byte from 0x80 up becomes the two UTF-8 bytes of its code point: 0xE9 gives 0xC3 (0xC0
      // with the top two bits, 3) and 0xA9 (0x80 with the low six, 0x29).
      out.push_back(static_cast<char>(0xc0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3f)));
    }
  }
  return out;
}

// Works on a copy, so the caller's answers keep their raw bytes. Only "send", "tail" and the first
// element of "pad" are converted; everything else goes into the script unchanged.
Json script_of(const Json& answers) {
  Json script = answers;
  for (Json& answer : script) {
    for (const char* key : {"send", "tail"}) {
      if (answer.contains(key)) answer[key] = as_latin1(answer[key].get<std::string>());
    }
    if (answer.contains("pad")) answer["pad"][0] = as_latin1(answer["pad"][0].get<std::string>());
  }
  return script;
}

}  // namespace

Json peer_answer(std::string raw) {
  return Json{{"send", std::move(raw)}};
}

// The file paths travel inside this one answer, apart from the pair that the constructor passes on
// the command line.
Json peer_answer(std::string raw, const PeerTls& tls) {
  return Json{{"send", std::move(raw)}, {"cert", tls.cert}, {"key", tls.key}};
}

// Returns only after the child has reported its port, so a test can use the URL at once without
// polling.
Peer::Peer(const Json& answers, const PeerTls& tls, bool ipv6)
    : tls_(!tls.cert.empty()), ipv6_(ipv6) {
  folder_.write("script.json", script_of(answers).dump());
  std::filesystem::create_directories(folder_.file("log"));
  std::vector<std::string> words = {
      "python3",   std::string(BREVANT_SOURCE_DIR) + "/tests/support/peer.py",
      "--script",  folder_.file("script.json"),
      "--log-dir", folder_.file("log")};
  if (tls_) words.insert(words.end(), {"--cert", tls.cert, "--key", tls.key});
  if (ipv6) words.push_back("--ipv6");
  int out[2];
  // Close-on-exec keeps both pipe ends out of other programs started meanwhile; the copy made onto
  // descriptor 1 does not inherit the flag, so the peer keeps its output.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, the read below meets end of file if the child dies early,
  // instead of waiting forever.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("could not start the peer");
  }
  std::string line;
  char c = 0;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  if (line.empty()) throw std::runtime_error("the peer did not start");
  port_ = static_cast<uint16_t>(std::stoi(line));
}

Peer::~Peer() {
  if (pid_ > 0) {
    // SIGKILL cannot be ignored, so the wait after it ends and leaves no zombie.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string Peer::url(const std::string& host) const {
  // A given host replaces the loopback address, for example to test a name against the
  // certificate. The IPv6 form needs its brackets because a colon and the port follow.
  std::string name = !host.empty() ? host : ipv6_ ? "[::1]" : "127.0.0.1";
  return std::string(tls_ ? "https" : "http") + "://" + name + ":" + std::to_string(port_);
}

std::vector<std::string> Peer::requests() const {
  std::vector<std::string> out;
  // Numbering starts at 1 and the first gap ends the list: with files 1, 2 and 4, two requests are
  // returned.
  for (int n = 1; folder_.exists("log/request-" + std::to_string(n)); ++n) {
    out.push_back(folder_.read("log/request-" + std::to_string(n)));
  }
  return out;
}

namespace {

void openssl(const std::vector<std::string>& args) {
  CliRun run = run_program("openssl", args);
  if (run.status != 0) throw std::runtime_error("openssl failed: " + run.err);
}

// Shared by the CA, the self-signed certificate and the leaves. The -nodes option leaves the key
// unencrypted, so no command stops to ask for a passphrase.
const std::vector<std::string> kEcKey = {"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};

// A key and signing request for a leaf.
void leaf_request(const TempFolder& dir, const std::string& name, const std::string& subject) {
  std::vector<std::string> args = {"req", "-new"};
  args.insert(args.end(), kEcKey.begin(), kEcKey.end());
  args.insert(args.end(), {"-keyout", dir.file(name + ".key"), "-out", dir.file(name + ".csr"),
                           "-subj", subject});
  openssl(args);
}

// Returns the path of the file it writes, ready for -extfile. The extensions are added at signing,
// as the request itself carries only a subject.
std::string extensions(const TempFolder& dir, const std::string& name, const std::string& san) {
  return dir.write(name + ".ext", "subjectAltName=" + san +
                                      "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                                      "extendedKeyUsage=serverAuth\n");
}

// Needs ca.pem and ca.key in the folder already. `name` serves as both the file stem and the
// common name, while the names a client checks come from `san`.
PeerTls signed_leaf(const TempFolder& dir, const std::string& name, const std::string& san) {
  leaf_request(dir, name, "/CN=" + name);
  openssl({"x509", "-req", "-in", dir.file(name + ".csr"), "-CA", dir.file("ca.pem"), "-CAkey",
           dir.file("ca.key"), "-CAcreateserial", "-days", "30", "-out", dir.file(name + ".pem"),
           "-extfile", extensions(dir, name, san)});
  return {dir.file(name + ".pem"), dir.file(name + ".key")};
}

// A leaf valid only in 2020, signed through `openssl ca`, which can set past dates.
PeerTls expired_leaf(const TempFolder& dir) {
  leaf_request(dir, "expired", "/CN=localhost");
  // The ca command keeps a database of what it issued, so it needs an empty index and a first
  // serial number before it runs.
  dir.write("index.txt", "");
  dir.write("serial", "1000\n");
  std::string config = dir.write(
      "ca.cnf", "[ca]\ndefault_ca = test\n[test]\ndatabase = " + dir.file("index.txt") +
                    "\nnew_certs_dir = " + dir.path() + "\nserial = " + dir.file("serial") +
                    "\ndefault_md = sha256\npolicy = any\n[any]\ncommonName = supplied\n");
  openssl({"ca", "-batch", "-notext", "-config", config, "-cert", dir.file("ca.pem"), "-keyfile",
           dir.file("ca.key"), "-in", dir.file("expired.csr"), "-out", dir.file("expired.pem"),
           "-startdate", "20200101000000Z", "-enddate", "20201231000000Z", "-extfile",
           extensions(dir, "expired", "DNS:localhost,IP:127.0.0.1")});
  return {dir.file("expired.pem"), dir.file("expired.key")};
}

}  // namespace

TestCertificates::TestCertificates() {
  std::vector<std::string> self = {"req", "-x509"};
  self.insert(self.end(), kEcKey.begin(), kEcKey.end());
  self.insert(self.end(), {"-days", "30", "-keyout", folder.file("self.key"), "-out",
                           folder.file("self.pem"), "-subj", "/CN=anything.invalid"});
  openssl(self);
  self_signed = {folder.file("self.pem"), folder.file("self.key")};

  std::vector<std::string> ca = {"req", "-x509"};
  ca.insert(ca.end(), kEcKey.begin(), kEcKey.end());
  ca.insert(ca.end(),
            {"-days", "30", "-keyout", folder.file("ca.key"), "-out", folder.file("ca.pem"),
             "-subj", "/CN=Brevant Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  openssl(ca);
  // This is the certificate's text, while the PeerTls members hold file paths.
  ca_pem = folder.read("ca.pem");
  right_name = signed_leaf(folder, "localhost", "DNS:localhost,IP:127.0.0.1,IP:::1");
  other_name = signed_leaf(folder, "other", "DNS:other.test");
  expired = expired_leaf(folder);
}

// The digest covers the whole certificate in DER form, not just its public key, so a new
// certificate for the same key has another pin. The DER file stays beside the original.
std::string TestCertificates::pin_of(const std::string& cert_file) {
  std::string der = cert_file + ".der";
  openssl({"x509", "-in", cert_file, "-outform", "DER", "-out", der});
  CliRun cat = run_program("cat", {der});
  auto digest = sha256(cat.out);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace brevant::testing
