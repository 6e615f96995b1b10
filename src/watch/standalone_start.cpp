// The start of the standalone loop: the mode word it shows and the one it runs, and the
// machine's salt, which keys every case id and so is never replaced when it cannot be read.
#include "base/json.h"
#include "base/random_hex.h"
#include "base/state_files.h"
#include "platform/platform.h"
#include "watch/watch.h"

namespace brevant {
namespace {

constexpr std::string_view kSaltFile = "standalone.json";

}  // namespace

std::string shown_mode(const std::string& mode) {
  if (mode == "report" || mode == "pause" || mode == "decide" || mode == "kill") return mode;
  return "kill";
}

std::string session_mode(const std::string& shown) {
  if (shown == "report" || shown == "kill") return shown;
  return "pause";
}

Result<std::string> settle_salt(const std::string& state_folder) {
  platform::FileSystem& files = platform::files();
  std::string path = join_path(state_folder, kSaltFile);
  auto info = files.stat(path, true);
  if (info && info->kind != platform::FileKind::missing) {
    auto text = files.read_file(path);
    // A salt file that cannot be read is never replaced: every case id would change.
    if (!text) return fail("the state folder " + state_folder + " cannot be read.");
    std::optional<Json> value = parse_json(*text);
    std::optional<std::string> salt = value ? json_text(*value, "salt") : std::nullopt;
    if (salt && is_lower_hex(*salt, 64)) return *salt;
  } else if (!info) {
    return fail("the state folder " + state_folder + " cannot be read.");
  }
  std::string salt = random_hex(32);
  Json file = Json::object();
  file["salt"] = salt;
  if (!write_replace(path, dump_json(file))) {
    return fail("the state folder " + state_folder + " cannot be written.");
  }
  return salt;
}

}  // namespace brevant
