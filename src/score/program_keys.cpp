#include "base/case_id.h"
#include "base/unicode.h"
#include "score/score.h"

namespace brevant {

std::string process_case_id(std::string_view salt, std::string_view name, std::string_view path,
                            std::string_view parent_name) {
  std::string lower_name = to_lower(name);
  std::string key = path.empty() ? lower_name : to_lower(path);
  // A shell or a tool is a different case under each parent program that starts it.
  if (is_script_or_download_tool(lower_name) || RECON_TOOLS.contains(lower_name) ||
      lower_name == "cmstp.exe" || lower_name == "msbuild.exe") {
    key += '|';
    key += to_lower(parent_name);
  }
  return make_case_id(salt, key);
}

}  // namespace brevant
