/*
 * Turns a file's identity, three numbers that only together name the file, into the record's JSON
 * and back, so that a later step can tell whether it meets the same file.
 */
#include "clean_win/identities.h"

namespace brevant {

FileIdentity identity_of(const platform::EntryFacts& facts) {
  return {facts.volume, facts.file_id, facts.file_id_high};
}

Json identity_json(const FileIdentity& identity) {
  return {{"volume", identity.volume},
          {"file_id", identity.file_id},
          {"file_id_high", identity.file_id_high}};
}

std::optional<FileIdentity> recorded_identity(const Json& object) {
  const Json* volume = json_member(object, "volume");
  const Json* file_id = json_member(object, "file_id");
  const Json* high = json_member(object, "file_id_high");
  if (volume == nullptr || file_id == nullptr || high == nullptr) return std::nullopt;
  auto v = json_u64(*volume);
  auto f = json_u64(*file_id);
  auto h = json_u64(*high);
  // Asks whether each number could be read, not whether it is nonzero: a "file_id_high" of 0 is a
  // valid part.
  if (!v || !f || !h) return std::nullopt;
  return FileIdentity{*v, *f, *h};
}

std::optional<FileIdentity> recorded_identity(const Json& step, std::string_view name) {
  const Json* member = json_member(step, name);
  if (member == nullptr || !member->is_object()) return std::nullopt;
  return recorded_identity(*member);
}

}  // namespace brevant
