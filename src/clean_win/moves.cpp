#include "clean_win/moves.h"

#include "base/sha256.h"
#include "clean_win/paths.h"
#include "platform/move_errors.h"

namespace brevant {
namespace {

// The file `name` in `folder`, opened, when it is `expected` and no other.
Result<std::unique_ptr<platform::OpenEntry>> open_same(platform::OpenFolder& folder,
                                                       const std::string& name,
                                                       const platform::EntryFacts& expected) {
  auto arrived = platform::files().open_entry(folder, name);
  if (!arrived) return fail(arrived.error());
  auto facts = (*arrived)->facts();
  if (!facts) return fail(facts.error());
  if (!facts->same_file(expected)) return fail(std::string(kSwappedWhy));
  return arrived;
}

// A copy under `to_name` that bears that name only once it is whole, flushed, and has the
// source's owner and group and `bits`; an unfinished copy is discarded.
Result<std::unique_ptr<platform::OpenEntry>> copy_checked(const MoveSource& source,
                                                          platform::OpenFolder& to,
                                                          const std::string& to_name,
                                                          uint32_t bits) {
  platform::FileSystem& files = platform::files();
  auto copy = files.new_entry(to, to_name);
  if (!copy) return fail(copy.error());
  platform::OpenEntry& made = **copy;
  Status done = files.copy_content(source.file, made);
  // The bytes that arrived decide, not those that were looked at before the copy: the source
  // may have been written meanwhile through a descriptor someone kept.
  constexpr uint32_t kSetId = 04000u | 02000u;
  if (done && (bits & kSetId) != 0 && source.vouches_for_set_id &&
      !source.vouches_for_set_id(made)) {
    bits &= ~kSetId;
  }
  // Owner first: a change of owner clears the set-id bits that the mode then gives.
  if (done) done = files.set_open_owner(made, source.facts.owner, source.facts.group);
  if (done) done = files.set_open_permissions(made, bits);
  if (done) done = files.sync_entry(made);
  if (done && source.before_naming) {
    auto facts = made.facts();
    done = facts ? source.before_naming(*facts) : Status(fail(facts.error()));
  }
  if (done) done = files.name_entry(made);
  if (!done) {
    (void)files.discard_entry(made);
    return fail(done.error());
  }
  return std::move(*copy);
}

// After a copy: the source goes, when its name still holds the checked file.
Status remove_source(const MoveSource& source) {
  auto still = open_same(source.folder, source.name, source.facts);
  if (!still) return fail(still.error());
  still->reset();
  return platform::files().remove_entry(source.folder, source.name);
}

constexpr std::size_t kHashChunk = 1 << 20;

}  // namespace

Result<std::string> sha256_of_open(platform::OpenEntry& file) {
  Sha256 digest;
  for (uint64_t at = 0;;) {
    auto piece = platform::files().read_entry(file, at, kHashChunk);
    if (!piece) return fail(piece.error());
    if (piece->empty()) break;
    digest.add(*piece);
    at += piece->size();
  }
  constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : digest.finish()) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

Result<Place> split_place(std::string_view path) {
  std::vector<std::string_view> parts = path_components(path);
  std::string folder = parent_text(path);
  if (parts.empty() || folder.empty())
    return fail(std::string(path) + " names no file in a folder");
  std::string_view name = parts.back();
  if (name == "." || name == "..") return fail(std::string(path) + " names no file in a folder");
  // A drive's root is "C:\"; "C:" alone would be the working folder on that drive.
  if (folder.size() == 2 && folder[1] == ':') folder += platform::system().path_separator();
  return Place{std::move(folder), std::string(name)};
}

Result<std::unique_ptr<platform::OpenEntry>> move_checked(const MoveSource& source,
                                                          platform::OpenFolder& to,
                                                          const std::string& to_name,
                                                          uint32_t copy_bits) {
  platform::FileSystem& files = platform::files();
  Status renamed = files.rename_entry(source.folder, source.name, to, to_name);
  if (renamed) {
    if (source.own_folder) return std::unique_ptr<platform::OpenEntry>();
    auto arrived = open_same(to, to_name, source.facts);
    if (arrived) return arrived;
    // Not the checked file: it goes back untouched where it was found. When that place is taken
    // again meanwhile it stays where it is, and the record that names it gives it back.
    (void)files.rename_entry(to, to_name, source.folder, source.name);
    return fail(arrived.error());
  }
  if (source.copy_only_across_file_systems && !platform::is_across_file_systems(renamed.error())) {
    return fail(renamed.error());
  }
  auto copy = copy_checked(source, to, to_name, copy_bits);
  if (!copy) return copy;
  if (Status removed = remove_source(source); !removed) {
    copy->reset();
    (void)files.remove_entry(to, to_name);
    return fail(removed.error());
  }
  return copy;
}

}  // namespace brevant
