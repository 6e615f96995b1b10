// An answer held once as it arrives: the head apart, the body in one buffer sized by what the
// head announces, and the body's SHA-256 taken piece by piece on the way in, so a large download
// is neither copied nor read a second time.
#include <algorithm>
#include <charconv>

#include "agent/http_parts.h"
#include "base/unicode.h"

namespace brevant::http {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kLengthName = "content-length";

// The length a "Content-Length" line of the head announces, if any. It only sizes the buffer:
// what the answer means is read elsewhere, from what actually came.
std::optional<uint64_t> announced_length(std::string_view head) {
  while (!head.empty()) {
    std::size_t end = head.find("\r\n");
    std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
    std::size_t colon = line.find(':');
    if (colon != kLengthName.size() || to_lower(line.substr(0, colon)) != kLengthName) continue;
    std::string_view value = trim_white_space(line.substr(colon + 1));
    uint64_t length = 0;
    auto [at, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (error == std::errc() && at == value.data() + value.size()) return length;
  }
  return std::nullopt;
}

}  // namespace

AnswerBuffer::AnswerBuffer(std::size_t cap) : cap_(cap) {}

std::size_t AnswerBuffer::room() const {
  return cap_ - head_.size() - body_.size();
}

void AnswerBuffer::take(std::string_view bytes) {
  bytes = bytes.substr(0, room());
  if (head_complete_) {
    add_to_body(bytes);
    return;
  }
  // The end of the head may straddle two pieces.
  std::size_t from = head_.size() < kHeadEnd.size() ? 0 : head_.size() - (kHeadEnd.size() - 1);
  head_.append(bytes);
  std::optional<std::size_t> found = find_head_end(std::string_view(head_).substr(from));
  if (!found) return;
  head_complete_ = true;
  std::size_t end = from + *found + kHeadEnd.size();
  std::string rest = head_.substr(end);
  head_.resize(end);
  if (auto length = announced_length(head_)) {
    body_.reserve(static_cast<std::size_t>(std::min<uint64_t>(*length, room())));
  }
  add_to_body(rest);
}

void AnswerBuffer::add_to_body(std::string_view bytes) {
  body_.append(bytes);
  digest_.add(bytes);
}

std::string_view AnswerBuffer::head() const {
  if (!head_complete_) return {};
  return std::string_view(head_).substr(0, head_.size() - kHeadEnd.size());
}

bool AnswerBuffer::empty() const {
  return head_.empty();
}

std::string AnswerBuffer::take_body() {
  return std::move(body_);
}

Sha256Digest AnswerBuffer::body_digest() {
  return digest_.finish();
}

}  // namespace brevant::http
