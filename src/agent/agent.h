// The fleet service client's pieces that other modules call: the HTTPS client, service
// requests, the server address rules, enrolment and the enrolled machine's credential.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "base/result.h"
#include "base/sha256.h"

namespace brevant {

inline constexpr std::string_view kCredentialFile = "agent.json";

// ---------------------------------------------------------------------------------------------
// HTTP client: one request per connection, plain or TLS

inline constexpr std::string_view kAgentVersion = "1.2.0";
inline constexpr std::string_view kNotUnderstood = "The service response was not understood.";
inline constexpr std::string_view kUnreachable = "The service could not be reached: ";
inline constexpr std::string_view kAddressNotUnderstood = "The server address is not understood.";
inline constexpr std::string_view kPinMismatch =
    "The service did not present the certificate this machine was told to expect.";

struct HttpResponse {
  uint16_t status = 0;
  std::string body;            // decoded when the answer was chunked
  Sha256Digest body_sha256{};  // of `body`
};

// What bounds one exchange. The callers pass the values of their own protocol; tests pass short
// ones.
struct HttpLimits {
  std::size_t body_limit = 0;                          // the reader stops at body_limit + 16 KiB
  std::chrono::milliseconds operation_timeout{30000};  // each connect, read and write
  std::optional<std::chrono::seconds> deadline{};      // the whole exchange, when given
  // Test certificate authorities (PEM) trusted besides the built-in roots. Only tests set it.
  std::string extra_roots_pem{};
};

// One request to `url` (scheme "://" authority) for `path`: POST when a body is given (even an
// empty one), GET otherwise; `pin` (present and not empty) is the SHA-256 of the server's
// certificate in lower-case hexadecimal, checked instead of the built-in roots.
Result<HttpResponse> send_http_request(std::string_view url, std::string_view path,
                                       const std::optional<std::string>& body,
                                       const std::optional<std::string>& bearer,
                                       const std::optional<std::string>& pin,
                                       const HttpLimits& limits);

// Pieces of the answer reader.
std::optional<std::size_t> find_head_end(std::string_view bytes);
std::optional<std::string_view> parse_status_code(std::string_view line);
std::optional<std::string> decode_chunked_body(std::string_view bytes);
// The same over a body held once: false, and the body in pieces, when the framing is bad.
bool decode_chunked_in_place(std::string& body);
// The status and body of the bytes read, or "The service response was not understood.".
Result<HttpResponse> read_http_answer(std::string_view bytes);

// ---------------------------------------------------------------------------------------------
// Service requests

inline constexpr std::size_t kServiceAnswerLimit = 262144;

// The failure of one service request: an HTTP status outside 200..299, or any other failure as
// a text.
struct ServiceError {
  struct Status {
    uint16_t code = 0;
  };
  struct Message {
    std::string text;
  };
  std::variant<Status, Message> kind;

  // The status code when the service answered with one.
  std::optional<uint16_t> status() const;
};

// "The service answered 503." for a status, the text itself otherwise.
std::string service_error_text(const ServiceError& error);

// The limits of one service exchange: 262,144 bytes of answer, 30 s per operation, 120 s in all.
HttpLimits service_limits();

// Sends one JSON request to the fleet service and gives the JSON object it answered.
std::expected<Json, ServiceError> service_request(std::string_view server, std::string_view path,
                                                  const std::optional<Json>& body,
                                                  const std::optional<std::string>& bearer,
                                                  const std::optional<std::string>& pin,
                                                  const HttpLimits& limits = service_limits());

// A number from low to high, both included, from four random bytes.
double random_between(double low, double high);
// The same reading of four given bytes (first byte most significant).
double random_between(double low, double high, uint32_t n);

// The one form of a service address the client accepts: "https://" (or "http://" for a loopback
// host name) and an authority without path, query, fragment, user part or trailing "/".
Result<std::string> normalize_server_address(std::string_view text);

// The word when it is exactly one of the four modes.
std::optional<std::string> parse_mode(const std::optional<std::string>& text);

// True for exactly 64 characters of 0-9 and a-f (tokens, state keys, pins, salts).
bool is_hex64(std::string_view text);

// Nothing when the machine is not enrolled; the stored credential object when it is; an error
// text when agent.json is damaged.
Result<std::optional<Json>> load_credential(std::string_view state_folder);

// Writes agent.json for its owner only, through a temporary file of its own.
Status save_credential(std::string_view state_folder, const Json& credential);

Status remove_credential(std::string_view state_folder);

// ---------------------------------------------------------------------------------------------
// Enrolment

struct EnrolRequest {
  std::string server;
  std::string key;   // the enrolment key: the key, or the key, "." and the certificate pin
  std::string mode;  // the requested mode word
  std::optional<std::string> label;
  bool patient = false;
};

// Joins the fleet service and saves what it granted as agent.json: the credential as written,
// or an error text. `limits` bounds each attempt (tests pass short ones).
Result<Json> enrol(std::string_view state_folder, const EnrolRequest& request,
                   const HttpLimits& limits = service_limits());

// The enrolment object sent to "/v1/enroll".
Json enrolment_body(std::string_view key, std::string_view mode,
                    const std::optional<std::string>& label);

// The credential kept for an accepted enrolment answer.
Json credential_from_answer(const Json& answer, std::string_view server, std::string_view pin);

}  // namespace brevant
