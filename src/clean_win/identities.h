// Which file a step of a clean-up record means: a file's identity as the record writes it, in
// the members "volume", "file_id" and "file_id_high" (of the step itself, or of an object the
// step holds).
#pragma once

#include <optional>

#include "base/json.h"
#include "clean_win/clean_win.h"
#include "platform/platform.h"

namespace brevant {

FileIdentity identity_of(const platform::EntryFacts& facts);
// {"volume", "file_id", "file_id_high"}.
Json identity_json(const FileIdentity& identity);
// The identity an object holds in those three members; nothing when one is missing or is not an
// unsigned number.
std::optional<FileIdentity> recorded_identity(const Json& object);
// The identity recorded under `name` in the step (an object of those three members).
std::optional<FileIdentity> recorded_identity(const Json& step, std::string_view name);

}  // namespace brevant
