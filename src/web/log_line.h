// The line reader's working form: a request whose texts point into the line or into the
// reader's scratch buffers, so that an ordinary line is read without copying.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/web.h"

namespace brevant {

struct RequestView {
  std::string_view client, method, target;
  uint16_t status = 0;
};

// Buffers a line may need (the text inside a container line, a W3C target put together), and
// the column list of the file last read, so that it is not looked up for every line.
struct LineScratch {
  std::string text;
  std::string target;
  std::optional<std::string> columns_path;            // the file whose column list is held
  const std::vector<std::string>* columns = nullptr;  // that list; none for a file without one
};

// What `parse_log_line` does, with the request's texts pointing into `line` or `scratch`.
std::optional<RequestView> read_log_line(WebWatchState& web, const std::string& path,
                                         std::string_view line, LineScratch& scratch);

// The two halves of `read_log_line`, for a reader of many lines of one file: the scratch made
// to hold the file's column list once, then each line read without asking which file it is of.
void use_file(WebWatchState& web, const std::string& path, LineScratch& scratch);
std::optional<RequestView> read_line_of_file(WebWatchState& web, const std::string& path,
                                             std::string_view line, LineScratch& scratch);

}  // namespace brevant
