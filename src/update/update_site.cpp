/*
 * Downloads the update list and its signature and decides whether the list offers a newer version.
 * Both files come through fetch_from_site, which splits the base address, checks its path and
 * bounds the body. The signature is proved over the raw bytes before the list is parsed, so
 * unsigned text does not reach the parser.
 */
#include "base/environment.h"
#include "base/unicode.h"
#include "update/update.h"

namespace brevant {
namespace {

// A piece of the base path that could change which file is asked for, or how the request
// line reads.
bool unsafe_site_path(std::string_view path) {
  // Unsigned, so that UTF-8 bytes from 0x80 up do not count as negative and fall under the 0x20
  // test.
  for (unsigned char c : path) {
    if (c == ' ' || c == '#' || c == '?' || c == '\\' || c < 0x20 || c == 0x7f) return true;
  }
  while (true) {
    std::size_t slash = path.find('/');
    // Whole segments are compared: "a/../b" is refused, "a..b" is not.
    if (path.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

std::string_view trim_slashes(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string update_base() {
  return env_text("BREVANT_UPDATE_BASE").value_or(BREVANT_UPDATE_SITE);
}

Result<SiteFile> fetch_from_site(std::string_view base, std::string_view file, std::size_t cap,
                                 const HttpLimits& limits) {
  std::size_t separator = base.find("://");
  if (separator == std::string_view::npos) {
    return fail("The site address must start with https://");
  }
  std::string_view scheme = base.substr(0, separator);
  std::string_view rest = base.substr(separator + 3);
  std::size_t slash = rest.find('/');
  std::string_view host = rest.substr(0, slash);
  std::string_view path =
      slash == std::string_view::npos ? std::string_view() : trim_slashes(rest.substr(slash + 1));
  if (unsafe_site_path(path)) return fail("The site address is not understood.");
  auto address = normalize_server_address(std::string(scheme) + "://" + std::string(host));
  if (!address) return fail(address.error());
  std::string request_path =
      path.empty() ? std::string(file) : "/" + std::string(path) + std::string(file);
  HttpLimits bounded = limits;
  // The cap of the file asked for replaces whatever body limit the caller passed; the other limits
  // stay.
  bounded.body_limit = cap;
  auto response =
      send_http_request(*address, request_path, std::nullopt, std::nullopt, std::nullopt, bounded);
  if (!response) return fail(response.error());
  if (response->status != 200) {
    return fail("the site answered " + std::to_string(response->status) + " for " + request_path);
  }
  if (response->body.size() > cap) return fail(request_path + " is larger than expected");
  return SiteFile{std::move(response->body), response->body_sha256};
}

UpdateCheck fetch_update_list(std::string_view base, const HttpLimits& limits) {
  auto list = fetch_from_site(base, "/update.txt", kUpdateListCap, limits);
  if (!list) return fail(list.error());
  auto signature = fetch_from_site(base, "/update.txt.sig", kSignatureCap, limits);
  if (!signature) return fail(signature.error());
  if (!is_valid_utf8(signature->bytes) ||
      !list_is_signed(list->bytes, signature->bytes, update_key_slots())) {
    return fail(std::string(kNotSigned));
  }
  if (!is_valid_utf8(list->bytes)) return fail(std::string(kListNotUnderstood));
  auto parsed = parse_update_list(list->bytes);
  if (!parsed) return fail(parsed.error());
  // Parts compare as numbers from the left, so 1.10.0 is newer than 1.2.0, and an equal version is
  // nothing newer. The list's version can be dereferenced because parse_update_list has already
  // refused a bad one.
  if (*parse_version(parsed->version_text) <= *parse_version(kRunningVersion)) {
    return NothingNewer{};
  }
  return std::move(*parsed);
}

}  // namespace brevant
