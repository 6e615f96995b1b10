// The startup allowed list: the keys of startup places the owner put back. `restore` adds to it
// and the startup pass uses elements up; each change re-reads the file under the state folder's
// lock, so neither loses what the other wrote.
#include <algorithm>

#include "base/state_files.h"
#include "base/unicode.h"
#include "clean_win/clean_win.h"
#include "platform/platform.h"

namespace brevant {
namespace {

std::string allowed_path(std::string_view state_folder) {
  return join_path(state_folder, kStartupAllowedFile);
}

Status write_allowed(std::string_view state_folder, const std::vector<std::string>& list) {
  return write_replace(allowed_path(state_folder), dump_json(Json(list)));
}

}  // namespace

Result<std::vector<std::string>> read_startup_allowed(std::string_view state_folder) {
  std::string path = allowed_path(state_folder);
  platform::FileSystem& files = platform::files();
  auto info = files.stat(path, false);
  if (!info) return fail(info.error());
  if (info->kind == platform::FileKind::missing) return std::vector<std::string>{};
  auto text = files.read_file(path);
  if (!text) return fail(text.error());
  std::optional<Json> value = parse_json(*text);
  std::vector<std::string> list;
  if (!value || !value->is_array()) return list;
  for (const Json& element : *value) {
    if (!element.is_string()) return std::vector<std::string>{};
    list.push_back(element.get<std::string>());
  }
  return list;
}

bool allow_startup_item(std::string_view state_folder, std::string_view item) {
  auto lock = lock_state_folder(state_folder);
  if (!lock) return false;
  auto list = read_startup_allowed(state_folder);
  if (!list) return false;  // never write over a list that could not be read
  std::string element = to_lower(item);
  if (std::find(list->begin(), list->end(), element) != list->end()) return false;
  if (list->size() >= kStartupAllowedLimit) return false;
  list->push_back(std::move(element));
  return write_allowed(state_folder, *list).has_value();
}

void remove_startup_allowed(std::string_view state_folder, const std::vector<std::string>& used) {
  if (used.empty()) return;
  auto lock = lock_state_folder(state_folder);
  if (!lock) return;
  auto list = read_startup_allowed(state_folder);
  if (!list) return;
  bool removed = false;
  for (const std::string& element : used) {
    auto found = std::find(list->begin(), list->end(), element);
    if (found == list->end()) continue;
    list->erase(found);
    removed = true;
  }
  if (removed) (void)write_allowed(state_folder, *list);
}

}  // namespace brevant
