#include "agent/agent.h"
#include "base/random_hex.h"
#include "base/state_files.h"
#include "platform/platform.h"

namespace brevant {
namespace {

constexpr std::string_view kDamaged = "The saved credential is damaged. Enrol again.";

}  // namespace

Result<std::optional<Json>> load_credential(std::string_view state_folder) {
  std::string path = join_path(state_folder, kCredentialFile);
  auto info = platform::files().stat(path, false);
  if (!info || info->kind == platform::FileKind::missing ||
      info->kind == platform::FileKind::symlink) {
    return std::optional<Json>();
  }
  // The file holds the service token. One that other users could read or change (copied in
  // by hand, or restored from a backup) is made private before it is used. A reader that may
  // not change it (another user's file) reads it all the same.
  (void)platform::files().set_owner_only(path);
  auto text = read_state_file(path);
  if (!text || !*text) return fail(std::string(kDamaged));
  auto credential = parse_json(**text);
  if (!credential) return fail(std::string(kDamaged));
  auto server = normalize_server_address(json_text(*credential, "server").value_or(""));
  if (!server) return fail(server.error());
  bool token_ok = is_hex64(json_text(*credential, "token").value_or(""));
  std::string pin = json_text(*credential, "pin").value_or("");
  if (!token_ok || !(pin.empty() || is_hex64(pin))) return fail(std::string(kDamaged));
  return std::optional<Json>(std::move(*credential));
}

Status save_credential(std::string_view state_folder, const Json& credential) {
  if (auto ready = ensure_state_folder(state_folder); !ready) return ready;
  platform::FileSystem& files = platform::files();
  std::string temporary = join_path(state_folder, "agent-" + random_hex(6) + ".tmp");
  // The file holds the service token: it is made private before the token goes in, and a
  // failed save takes its temporary file away again.
  Status saved = files.write_file(temporary, "", false);
  if (saved) saved = files.set_owner_only(temporary);
  if (saved) saved = files.write_file(temporary, dump_json(credential), true);
  if (saved) saved = files.rename(temporary, join_path(state_folder, kCredentialFile));
  if (!saved) (void)files.remove_file(temporary);
  return saved;
}

Status remove_credential(std::string_view state_folder) {
  return platform::files().remove_file(join_path(state_folder, kCredentialFile));
}

}  // namespace brevant
