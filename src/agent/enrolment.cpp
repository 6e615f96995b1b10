/*
 * Enrols a machine with the service and saves the credential that the run loop later works from.
 * enrol() leads the way: it makes sure no credential exists, splits the key into key and pin,
 * normalizes the address, sends the body and turns the answer into a credential. All local checks
 * come before the request, so a damaged key or a bad address never reaches the network. The
 * credential is saved only after the answer's protocol and token have passed their checks, and a
 * failure at any step returns its text to the caller.
 */
#include <algorithm>
#include <cmath>

#include "agent/agent.h"
#include "base/clip_text.h"
#include "base/environment.h"
#include "base/random_hex.h"
#include "base/unicode.h"
#include "platform/platform.h"

namespace brevant {
namespace {

constexpr std::string_view kAlreadyEnrolled =
    "This machine is already enrolled. Run `forget` first to enrol it again.";
constexpr std::string_view kDamagedKey =
    "The enrolment key is damaged. Copy the whole join command again.";
constexpr std::string_view kAnswerNotUnderstood = "The enrolment answer was not understood.";
// Sent in the request and required in the answer, so both sides must speak the same protocol.
constexpr std::string_view kProtocol = "kestrane-v1";

struct EnrolmentKey {
  std::string key;
  std::string pin;  // empty when the key carries none
};

// The key splits at its last "."; what follows it must be a pin.
std::optional<EnrolmentKey> split_enrolment_key(std::string_view text) {
  std::size_t dot = text.rfind('.');
  // Without a dot the whole text is the key and the enrolment goes on unpinned.
  if (dot == std::string_view::npos) return EnrolmentKey{std::string(text), ""};
  std::string_view pin = text.substr(dot + 1);
  // A bad pin refuses the whole key; going on without it would silently drop the check the key
  // asks for.
  if (!is_hex64(pin)) return std::nullopt;
  return EnrolmentKey{std::string(text.substr(0, dot)), std::string(pin)};
}

// An integer in this protocol: a JSON number without a fraction, within the signed 64-bit range.
std::optional<int64_t> answer_integer(const Json& answer, std::string_view key) {
  const Json* value = json_member(answer, key);
  return value == nullptr ? std::nullopt : json_i64(*value);
}

// A value out of range moves to the nearer bound, and the fallback serves only a missing or
// non-integer one: for the interval, 10 becomes 60, 9000 becomes 3600 and text becomes 300.
int64_t clamped(const Json& answer, std::string_view key, int64_t low, int64_t high,
                int64_t fallback) {
  std::optional<int64_t> value = answer_integer(answer, key);
  return value ? std::clamp(*value, low, high) : fallback;
}

// Statuses that say "try again later"; every message failure is retried too.
bool worth_retrying(const ServiceError& error) {
  std::optional<uint16_t> code = error.status();
  if (!code) return true;
  // Other statuses, such as 403, are final, as the same request would most likely be refused
  // again.
  return *code == 429 || *code == 500 || *code == 502 || *code == 503 || *code == 504;
}

// Before retry i + 1: min(5 × 2^min(i, 7), 600) seconds, spread by a factor from 0.5 to 1.5.
void wait_before_retry(unsigned attempt) {
  // Attempt 0 has a base of 5 seconds and attempt 3 one of 40, spread to 20 to 60. Attempt 7
  // reaches 640 and is cut to 600, so the longest wait is 900 seconds. The limit on the exponent
  // keeps the power small however long the retries go on.
  double base = std::min(5.0 * std::ldexp(1.0, static_cast<int>(std::min(attempt, 7u))), 600.0);
  double seconds = base * random_between(0.5, 1.5);
  platform::clock().sleep_for(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
}

std::expected<Json, ServiceError> send_enrolment(const std::string& server, const Json& body,
                                                 const std::string& pin, bool patient,
                                                 const HttpLimits& limits) {
  std::optional<std::string> pinned;
  if (!pin.empty()) pinned = pin;
  // There is no limit on the attempts: a patient caller stays here until an answer comes or an
  // error that is not worth retrying.
  for (unsigned attempt = 0;; ++attempt) {
    auto answer = service_request(server, "/v1/enroll", body, std::nullopt, pinned, limits);
    if (answer || !patient || !worth_retrying(answer.error())) return answer;
    wait_before_retry(attempt);
  }
}

}  // namespace

Json enrolment_body(std::string_view key, std::string_view mode,
                    const std::optional<std::string>& label) {
  std::string name;
  // A given label wins, then the computer's name if it is valid UTF-8, as JSON text has to be, and
  // then a fixed word.
  if (label) {
    name = *label;
  } else if (auto computer = platform::environment().get("COMPUTERNAME");
             computer && is_valid_utf8(*computer)) {
    name = *computer;
  } else {
    name = "machine";
  }
  // Any mode other than these four is sent as "kill".
  bool known = mode == "report" || mode == "pause" || mode == "decide" || mode == "kill";
  return Json{{"key", std::string(key)},
              {"label", clip_text(name, 80)},
              {"mode", known ? std::string(mode) : std::string("kill")},
              {"platform", "windows"},
              {"protocol", std::string(kProtocol)},
              {"version", std::string(kAgentVersion)}};
}

// Uses the member names that enrolled_settings() reads back, so the two must change together. The
// salt is made here and does not come from the answer.
Json credential_from_answer(const Json& answer, std::string_view server, std::string_view pin) {
  // Unlike the interval and the pulse, a value outside 5 to 600 is not moved to the nearer bound:
  // 700 becomes 20.
  std::optional<int64_t> decide_after = answer_integer(answer, "decide_after");
  // A state key of the wrong form is dropped, and without one the run loop sends no pulses.
  std::string state_key = json_text(answer, "state_key").value_or("");
  return Json{
      {"decide_after",
       decide_after && *decide_after >= 5 && *decide_after <= 600 ? *decide_after : 20},
      {"device_id", json_text(answer, "device_id").value_or("")},
      {"fallback", json_text(answer, "fallback") == "hold" ? "hold" : "kill"},
      {"interval", clamped(answer, "interval", 60, 3600, 300)},
      {"mode", parse_mode(json_text(answer, "mode")).value_or("report")},
      {"pin", std::string(pin)},
      {"pulse", clamped(answer, "pulse", 30, 600, 60)},
      {"salt", random_hex(32)},
      {"server", std::string(server)},
      {"state_key", is_hex64(state_key) ? state_key : ""},
      {"token", json_text(answer, "token").value_or("")},
  };
}

Result<Json> enrol(std::string_view state_folder, const EnrolRequest& request,
                   const HttpLimits& limits) {
  auto existing = load_credential(state_folder);
  // A credential that cannot be loaded stops the enrolment, so it is not overwritten as if there
  // were none.
  if (!existing) return fail(existing.error());
  if (*existing) return fail(std::string(kAlreadyEnrolled));
  std::optional<EnrolmentKey> key = split_enrolment_key(request.key);
  if (!key) return fail(std::string(kDamagedKey));
  auto server = normalize_server_address(request.server);
  if (!server) return fail(server.error());
  Json body = enrolment_body(key->key, request.mode, request.label);
  auto answer = send_enrolment(*server, body, key->pin, request.patient, limits);
  if (!answer) return fail(service_error_text(answer.error()));
  // A missing protocol compares unequal, and a missing token fails the form check, so neither can
  // end up in a saved credential.
  if (json_text(*answer, "protocol") != kProtocol ||
      !is_hex64(json_text(*answer, "token").value_or(""))) {
    return fail(std::string(kAnswerNotUnderstood));
  }
  Json credential = credential_from_answer(*answer, *server, key->pin);
  if (auto saved = save_credential(state_folder, credential); !saved) return fail(saved.error());
  return credential;
}

}  // namespace brevant
