#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <memory>

#include "agent/http_parts.h"
#include "base/random_hex.h"
#include "base/sha256.h"

namespace brevant::http {
namespace {

// What the callbacks of one exchange share with it.
struct ExchangeState {
  TimedStream* stream = nullptr;
  std::string stream_error;  // the last read or write failure, already prefixed
  const std::string* pin = nullptr;
  bool pin_mismatch = false;
};

struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};
struct BioMethodFree {
  void operator()(BIO_METHOD* p) const { BIO_meth_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};

// The TLS layer reads and writes through the client's stream, so the time-outs, the deadline
// and the socket's no-signal writes hold for it as for plain connections.
int bio_write(BIO* bio, const char* data, int size) {
  auto* state = static_cast<ExchangeState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  Status written = state->stream->write_all(std::string_view(data, static_cast<std::size_t>(size)));
  if (!written) {
    state->stream_error = written.error();
    return -1;
  }
  return size;
}

int bio_read(BIO* bio, char* data, int size) {
  auto* state = static_cast<ExchangeState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  Result<std::size_t> got = state->stream->read(data, static_cast<std::size_t>(size));
  if (!got) {
    state->stream_error = got.error();
    return -1;
  }
  return static_cast<int>(*got);
}

long bio_ctrl(BIO*, int command, long, void*) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

// The pinned check replaces the whole certificate-path check: only the leaf's digest counts.
int check_pinned_certificate(X509_STORE_CTX* store, void* arg) {
  auto* state = static_cast<ExchangeState*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  unsigned char* der = nullptr;
  int size = leaf == nullptr ? -1 : i2d_X509(leaf, &der);
  bool ok = size > 0 && pin_matches(std::string_view(reinterpret_cast<char*>(der),
                                                     static_cast<std::size_t>(size)),
                                    *state->pin);
  OPENSSL_free(der);
  if (ok) return 1;
  state->pin_mismatch = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// The TLS library's text of its newest error, with the certificate check's reason when that
// failed.
std::string tls_error_text(SSL* ssl) {
  unsigned long error = ERR_peek_last_error();
  const char* reason = error == 0 ? nullptr : ERR_reason_error_string(error);
  std::string text = reason != nullptr ? reason : "the secure connection failed";
  if (ssl != nullptr && ERR_GET_REASON(error) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    text += ": ";
    text += X509_verify_cert_error_string(SSL_get_verify_result(ssl));
  }
  return text;
}

bool add_pem_roots(X509_STORE* store, std::string_view pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return false;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
  if (infos == nullptr) return false;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 != nullptr) X509_STORE_add_cert(store, info->x509);
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  return true;
}

// A host name a certificate can be issued for: dot-separated labels of letters, digits, "-" and
// "_", none empty or longer than 63, none beginning or ending with "-".
bool is_dns_name(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  while (true) {
    std::size_t dot = host.find('.');
    std::string_view label = host.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

std::unexpected<std::string> tls_failure(std::string text) {
  ERR_clear_error();
  return fail(std::move(text));
}

// The configuration of one exchange: TLS 1.2 and 1.3, the pin or the roots.
Result<std::unique_ptr<SSL_CTX, SslCtxFree>> build_tls_config(ExchangeState& state,
                                                              const std::string& extra_roots) {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
    return tls_failure(tls_error_text(nullptr));
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (state.pin != nullptr) {
    SSL_CTX_set_cert_verify_callback(ctx.get(), check_pinned_certificate, &state);
    return ctx;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  if (!add_pem_roots(store, builtin_root_certificates()) ||
      (!extra_roots.empty() && !add_pem_roots(store, extra_roots))) {
    return tls_failure("the root certificates could not be read");
  }
  return ctx;
}

// The server name: names are checked (and sent as SNI), addresses are checked as addresses.
Status set_server_name(SSL* ssl, const Target& target, bool pinned) {
  bool ip = is_ip_literal(target.host);
  if (!ip && !is_dns_name(target.host)) return fail(std::string(kAddressNotUnderstood));
  if (!ip && SSL_set_tlsext_host_name(ssl, target.host.c_str()) != 1) {
    return tls_failure(tls_error_text(ssl));
  }
  if (pinned) return {};
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str())
               : X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), 0);
  if (set != 1) return tls_failure(tls_error_text(ssl));
  return {};
}

// The text of a failed handshake or write.
std::string write_failure(SSL* ssl, int rc, const ExchangeState& state) {
  if (state.pin_mismatch) return std::string(kUnreachable) + std::string(kPinMismatch);
  int kind = SSL_get_error(ssl, rc);
  if (kind == SSL_ERROR_SYSCALL && !state.stream_error.empty()) return state.stream_error;
  std::string text = kind == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0
                         ? std::string("unexpected eof while reading")
                         : tls_error_text(ssl);
  return std::string(kUnreachable) + text;
}

// Reads to the end of the answer or the cap. A peer that closes without a close alert ends the
// answer normally once at least one byte has come.
Status read_answer(SSL* ssl, const ExchangeState& state, AnswerBuffer& answer) {
  std::string chunk(16384, '\0');
  while (answer.room() > 0) {
    std::size_t want = std::min(chunk.size(), answer.room());
    int rc = SSL_read(ssl, chunk.data(), static_cast<int>(want));
    if (rc > 0) {
      answer.take(std::string_view(chunk.data(), static_cast<std::size_t>(rc)));
      continue;
    }
    int kind = SSL_get_error(ssl, rc);
    if (kind == SSL_ERROR_ZERO_RETURN) break;
    if (kind == SSL_ERROR_SYSCALL && !state.stream_error.empty()) {
      return tls_failure(state.stream_error);
    }
    bool eof = (kind == SSL_ERROR_SSL &&
                ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) ||
               (kind == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0);
    if (eof && !answer.empty()) break;
    std::string text = eof ? std::string("unexpected eof while reading") : tls_error_text(ssl);
    return tls_failure(std::string(kUnreachable) + text);
  }
  ERR_clear_error();
  return {};
}

}  // namespace

bool pin_matches(std::string_view der, std::string_view pin) {
  Sha256Digest digest = sha256(der);
  std::string hex =
      to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  if (hex.size() != pin.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < hex.size(); ++i) {
    difference |= static_cast<unsigned char>(hex[i] ^ pin[i]);
  }
  return difference == 0;
}

Status tls_exchange(TimedStream& stream, const Target& target, std::string_view request,
                    const std::optional<std::string>& pin, const std::string& extra_roots_pem,
                    AnswerBuffer& answer) {
  ERR_clear_error();
  ExchangeState state;
  state.stream = &stream;
  if (pin && !pin->empty()) state.pin = &*pin;
  auto ctx = build_tls_config(state, extra_roots_pem);
  if (!ctx) return fail(ctx.error());
  // The method outlives the SSL object, which frees the BIO that uses it.
  std::unique_ptr<BIO_METHOD, BioMethodFree> method(
      BIO_meth_new(BIO_TYPE_SOURCE_SINK, "brevant-stream"));
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx->get()));
  if (!ssl || !method || BIO_meth_set_write(method.get(), bio_write) != 1 ||
      BIO_meth_set_read(method.get(), bio_read) != 1 ||
      BIO_meth_set_ctrl(method.get(), bio_ctrl) != 1) {
    return tls_failure(tls_error_text(ssl.get()));
  }
  if (auto named = set_server_name(ssl.get(), target, state.pin != nullptr); !named) {
    return fail(named.error());
  }
  BIO* bio = BIO_new(method.get());
  if (bio == nullptr) return tls_failure(tls_error_text(ssl.get()));
  BIO_set_data(bio, &state);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl.get(), bio, bio);  // the SSL object owns the BIO from here on
  SSL_set_connect_state(ssl.get());
  // The handshake runs during the first write, so its failure is a write failure.
  int rc = SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
  if (rc <= 0 || static_cast<std::size_t>(rc) != request.size()) {
    std::string text = write_failure(ssl.get(), rc, state);
    return tls_failure(text);
  }
  return read_answer(ssl.get(), state, answer);
}

}  // namespace brevant::http
