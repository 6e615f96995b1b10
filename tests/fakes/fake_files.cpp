/*
 * Passes file operations on to the native backend, so files really are made, and lets a test step
 * in before they happen. A method first runs the hooks that apply to it, then looks for an
 * injected failure by operation word and path, and only then calls the backend. Files that are
 * opened or found come back in wrappers that remember their path, so later calls on them can be
 * matched too. The operation words are not the method names: several methods share one.
 */
#include "fakes/fake_files.h"

namespace brevant::fakes {
namespace {

// The work is done on the real disk, so a test needs a folder of its own.
platform::FileSystem& real() {
  return *platform::native().files;
}

// A name in an open folder, as the injected failures match it.
std::string entry_path(platform::OpenFolder& folder, const std::string& name) {
  // Uses the separator of the native system, so that a failure set for a path matches whether the
  // file is reached by its path or by a name in an open folder.
  return folder.path() + platform::native().system->path_separator() + name;
}

// A file held open by the real backend, with the path the injected failures match it by.
class FakeOpenEntry final : public platform::OpenEntry {
 public:
  // Takes over the backend's object. The path is the one from the time of opening and does not
  // follow a later rename.
  FakeOpenEntry(std::unique_ptr<platform::OpenEntry> inner, std::string path)
      : inner_(std::move(inner)), path_(std::move(path)) {}
  Result<platform::EntryFacts> facts() override { return inner_->facts(); }
  // The backend must be handed the object it made itself, not this wrapper.
  platform::OpenEntry& inner() { return *inner_; }
  const std::string& path() const { return path_; }

 private:
  std::unique_ptr<platform::OpenEntry> inner_;
  std::string path_;
};

// A file found by the real backend, with the path the injected failures match it by.
class FakeFoundEntry final : public platform::FoundEntry {
 public:
  // Kept apart from FakeOpenEntry because the platform has two types: a found file has to go
  // through open_found() before its content can be used.
  FakeFoundEntry(std::unique_ptr<platform::FoundEntry> inner, std::string path)
      : inner_(std::move(inner)), path_(std::move(path)) {}
  Result<platform::EntryFacts> facts() override { return inner_->facts(); }
  platform::FoundEntry& inner() { return *inner_; }
  const std::string& path() const { return path_; }

 private:
  std::unique_ptr<platform::FoundEntry> inner_;
  std::string path_;
};

// The cast throws std::bad_cast for an entry that did not come from FakeFiles, so entries opened
// directly at the native backend cannot be mixed in.
FakeOpenEntry& held(platform::OpenEntry& file) {
  return dynamic_cast<FakeOpenEntry&>(file);
}

Result<std::unique_ptr<platform::OpenEntry>> wrapped(
    Result<std::unique_ptr<platform::OpenEntry>> opened, std::string path) {
  // A failure goes on unchanged, and just a file that was really opened gets a wrapper and a path.
  if (!opened) return opened;
  return std::unique_ptr<platform::OpenEntry>(
      std::make_unique<FakeOpenEntry>(std::move(*opened), std::move(path)));
}

}  // namespace

// There is one hook at a time: setting another replaces it, and an empty function turns it off.
void FakeFiles::before_entry_step(std::function<void(std::string_view)> hook) {
  std::lock_guard<std::mutex> hold(mutex_);
  entry_hook_ = std::move(hook);
}

void FakeFiles::run_entry_hook(std::string_view operation) {
  // The hook is copied under the lock and run after the lock is released. A hook may call fail()
  // or other methods that take mutex_, and would deadlock if it were still held.
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    hook = entry_hook_;
  }
  if (hook) hook(operation);
}

void FakeFiles::before_move(std::function<void()> hook) {
  std::lock_guard<std::mutex> hold(mutex_);
  move_hook_ = std::move(hook);
}

void FakeFiles::run_move_hook() {
  // Copied and then run without the lock, for the same reason as the entry hook. It gets no
  // operation word, so it cannot tell which kind of move or exclusive copy is about to start.
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    hook = move_hook_;
  }
  if (hook) hook();
}

void FakeFiles::on_step(StepHook hook) {
  std::lock_guard<std::mutex> hold(mutex_);
  step_hook_ = std::move(hook);
}

Status FakeFiles::step(std::string_view operation, const std::string& path,
                       const std::function<Status()>& act) {
  // This one copy serves both calls below, so a hook that is replaced during the step still gets
  // its second call.
  StepHook hook;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    hook = step_hook_;
  }
  if (hook) hook(operation, path, false);
  Status done = act();
  // The second call, with true, comes only when the step succeeded. A step that fails in the
  // backend is seen once, with false.
  if (hook && done) hook(operation, path, true);
  return done;
}

// Failures add up and stay in force for repeated calls until clear_failures().
void FakeFiles::fail(std::string operation, std::string path_part, std::string error) {
  std::lock_guard<std::mutex> hold(mutex_);
  failures_.push_back({std::move(operation), std::move(path_part), std::move(error)});
}

void FakeFiles::clear_failures() {
  std::lock_guard<std::mutex> hold(mutex_);
  failures_.clear();
}

std::optional<std::string> FakeFiles::injected(std::string_view operation,
                                               const std::string& path) {
  std::lock_guard<std::mutex> hold(mutex_);
  for (const Failure& f : failures_) {
    // The operation must be equal, while path_part may stand anywhere in the path: "trusted"
    // matches /tmp/a/trusted.json and also /tmp/trusted/b. The first failure that fits wins, in
    // the order they were set.
    if (f.operation == operation && path.find(f.path_part) != std::string::npos) return f.error;
  }
  return std::nullopt;
}

// Returns from the method that uses it, so nothing after it runs. The namespace is spelled out
// because FakeFiles::fail would otherwise be found first.
#define BREVANT_INJECT(op, path) \
  if (auto error = injected(op, path)) return brevant::fail(*error)

Result<platform::FileInfo> FakeFiles::stat(const std::string& path, bool follow) {
  BREVANT_INJECT("stat", path);
  return real().stat(path, follow);
}
Result<std::string> FakeFiles::read_file(const std::string& path) {
  // The word "read" covers whole files, ranges, reads that follow no link and reads of open files,
  // so one failure stops them all.
  BREVANT_INJECT("read", path);
  return real().read_file(path);
}
Result<std::string> FakeFiles::read_range(const std::string& path, uint64_t offset,
                                          std::size_t max) {
  BREVANT_INJECT("read", path);
  return real().read_range(path, offset, max);
}
Result<std::optional<std::string>> FakeFiles::read_file_no_follow(const std::string& path,
                                                                  std::size_t max, bool tail) {
  BREVANT_INJECT("read", path);
  return real().read_file_no_follow(path, max, tail);
}
Status FakeFiles::write_file(const std::string& path, std::string_view bytes, bool sync) {
  BREVANT_INJECT("write", path);
  // The failure is checked before step(), so a step hook never sees a write that was made to fail.
  return step("write", path, [&] { return real().write_file(path, bytes, sync); });
}
Status FakeFiles::append_file(const std::string& path, std::string_view bytes) {
  BREVANT_INJECT("append", path);
  return real().append_file(path, bytes);
}
Status FakeFiles::rename(const std::string& from, const std::string& to) {
  // Matched and reported by the target. A failure set for the old name has no effect here.
  BREVANT_INJECT("rename", to);
  return step("rename", to, [&] { return real().rename(from, to); });
}
Status FakeFiles::sync_folder(const std::string& path) {
  BREVANT_INJECT("sync_folder", path);
  return real().sync_folder(path);
}
Status FakeFiles::sync_file(const std::string& path) {
  BREVANT_INJECT("sync_file", path);
  return real().sync_file(path);
}
Status FakeFiles::check_private_folder(const std::string& path) {
  BREVANT_INJECT("private", path);
  return real().check_private_folder(path);
}
Status FakeFiles::copy_file(const std::string& from, const std::string& to) {
  // Matched by the target as well, so a failure set for the source does not stop the copy.
  BREVANT_INJECT("copy", to);
  return real().copy_file(from, to);
}
Status FakeFiles::remove_file(const std::string& path) {
  BREVANT_INJECT("remove", path);
  return step("remove", path, [&] { return real().remove_file(path); });
}
Status FakeFiles::remove_tree(const std::string& path) {
  BREVANT_INJECT("remove_tree", path);
  return real().remove_tree(path);
}
Status FakeFiles::create_directories(const std::string& path, bool owner_only) {
  BREVANT_INJECT("mkdir", path);
  return real().create_directories(path, owner_only);
}
Result<std::vector<platform::DirEntry>> FakeFiles::list_directory(const std::string& path) {
  BREVANT_INJECT("list", path);
  return real().list_directory(path);
}
Status FakeFiles::set_read_only(const std::string& path, bool read_only) {
  BREVANT_INJECT("read_only", path);
  return real().set_read_only(path, read_only);
}
Status FakeFiles::set_owner_only(const std::string& path) {
  BREVANT_INJECT("owner_only", path);
  return step("owner_only", path, [&] { return real().set_owner_only(path); });
}
Status FakeFiles::copy_permissions(const std::string& model, const std::string& path) {
  BREVANT_INJECT("permissions", path);
  return step("permissions", path, [&] { return real().copy_permissions(model, path); });
}
Result<std::string> FakeFiles::read_link(const std::string& path) {
  BREVANT_INJECT("read_link", path);
  return real().read_link(path);
}
Result<std::string> FakeFiles::full_path(const std::string& path) {
  BREVANT_INJECT("full_path", path);
  return real().full_path(path);
}
Result<std::unique_ptr<platform::FileLock>> FakeFiles::lock_file(const std::string& path) {
  // Shares its word with try_lock_private_file(), so one failure covers both ways to take a lock.
  BREVANT_INJECT("lock", path);
  return real().lock_file(path);
}
Result<std::unique_ptr<platform::FileLock>> FakeFiles::try_lock_private_file(
    const std::string& path) {
  BREVANT_INJECT("lock", path);
  return real().try_lock_private_file(path);
}
Status FakeFiles::keep_program_file(const std::string& program, const std::string& old) {
  // The injected failure goes by "rename" but the step hook is told "keep_program", so a test must
  // use the word that belongs to its means.
  BREVANT_INJECT("rename", old);
  return step("keep_program", old, [&] {
    // With moves_program_aside set, a plain rename is used and the program's path stays vacant
    // until something is put there. Tests can thus take either way through the callers.
    return moves_program_aside ? real().rename(program, old)
                               : real().keep_program_file(program, old);
  });
}

Status FakeFiles::rename_no_replace(const std::string& from, const std::string& to) {
  // The hook comes before the failure check, so it can change the files or set a failure that
  // already hits this call.
  run_move_hook();
  // Either end can be made to fail: the source is looked up first, then the target.
  BREVANT_INJECT("rename_no_replace", from);
  BREVANT_INJECT("rename_no_replace", to);
  return real().rename_no_replace(from, to);
}
Status FakeFiles::copy_file_exclusive(const std::string& from, const std::string& to) {
  run_move_hook();
  // Both ends count here too, unlike in copy_file().
  BREVANT_INJECT("copy_exclusive", from);
  BREVANT_INJECT("copy_exclusive", to);
  return real().copy_file_exclusive(from, to);
}
Status FakeFiles::remove_empty_folder(const std::string& path) {
  BREVANT_INJECT("rmdir", path);
  return real().remove_empty_folder(path);
}

Result<std::unique_ptr<platform::OpenFolder>> FakeFiles::open_folder(const std::string& path,
                                                                     platform::FolderWay way) {
  BREVANT_INJECT("open_folder", path);
  return real().open_folder(path, way);
}
Status FakeFiles::rename_entry(platform::OpenFolder& from, const std::string& name,
                               platform::OpenFolder& to, const std::string& to_name) {
  // Both hooks run, the one for moves first. Neither is told the path.
  run_move_hook();
  run_entry_hook("rename_entry");
  // Uses the word of rename_no_replace() with full paths, so a test need not know whether the
  // caller moves by path or by open folder.
  BREVANT_INJECT("rename_no_replace", entry_path(from, name));
  BREVANT_INJECT("rename_no_replace", entry_path(to, to_name));
  return real().rename_entry(from, name, to, to_name);
}
Status FakeFiles::remove_entry(platform::OpenFolder& folder, const std::string& name) {
  run_entry_hook("remove_entry");
  // The same word as remove_file(), but without a step, so the step hook hears nothing of it.
  BREVANT_INJECT("remove", entry_path(folder, name));
  return real().remove_entry(folder, name);
}
std::string FakeFiles::own_owner() {
  return real().own_owner();
}
Result<std::unique_ptr<platform::OpenFolder>> FakeFiles::open_child_folder(
    platform::OpenFolder& parent, const std::string& name, bool make) {
  BREVANT_INJECT("open_child", entry_path(parent, name));
  return real().open_child_folder(parent, name, make);
}
Status FakeFiles::check_private(platform::OpenFolder& folder) {
  BREVANT_INJECT("private", folder.path());
  return real().check_private(folder);
}
Result<std::unique_ptr<platform::OpenEntry>> FakeFiles::open_entry(platform::OpenFolder& folder,
                                                                   const std::string& name) {
  run_entry_hook("open_entry");
  // Built once for the failure check and for the wrapper, so later calls on the file match the
  // same path.
  std::string path = entry_path(folder, name);
  BREVANT_INJECT("open_entry", path);
  return wrapped(real().open_entry(folder, name), path);
}
Result<std::unique_ptr<platform::FoundEntry>> FakeFiles::find_entry(platform::OpenFolder& folder,
                                                                    const std::string& name) {
  // Announced as "open_entry" like open_entry() itself, so a hook or failure set for opening also
  // covers a file that is just looked up.
  run_entry_hook("open_entry");
  std::string path = entry_path(folder, name);
  BREVANT_INJECT("open_entry", path);
  auto found = real().find_entry(folder, name);
  if (!found) return brevant::fail(found.error());
  return std::unique_ptr<platform::FoundEntry>(
      std::make_unique<FakeFoundEntry>(std::move(*found), std::move(path)));
}
Result<std::unique_ptr<platform::OpenEntry>> FakeFiles::open_found(platform::FoundEntry& found,
                                                                   bool wait) {
  // The found entry stays with the caller. The opened one gets the same path, so a failure set for
  // it goes on matching.
  auto& mine = dynamic_cast<FakeFoundEntry&>(found);
  return wrapped(real().open_found(mine.inner(), wait), mine.path());
}
Result<bool> FakeFiles::read_steady(platform::OpenEntry& file,
                                    const std::function<Status()>& read) {
  // Has no failure of its own. A test makes it fail through what the callback does, such as a
  // read_entry() call with a failure set for "read".
  return real().read_steady(held(file).inner(), read);
}
Status FakeFiles::set_open_permissions(platform::OpenEntry& file, uint32_t bits) {
  // Here too the hook runs first and can still set the failure that is checked next.
  run_entry_hook("entry_permissions");
  BREVANT_INJECT("entry_permissions", held(file).path());
  return real().set_open_permissions(held(file).inner(), bits);
}
Status FakeFiles::set_open_owner(platform::OpenEntry& file, const std::string& owner,
                                 const std::string& group) {
  run_entry_hook("entry_owner");
  BREVANT_INJECT("entry_owner", held(file).path());
  return real().set_open_owner(held(file).inner(), owner, group);
}
Result<std::unique_ptr<platform::OpenEntry>> FakeFiles::new_entry(platform::OpenFolder& folder,
                                                                  const std::string& final_name) {
  run_move_hook();
  run_entry_hook("new_entry");
  // Uses the final name, so a test can aim at the file by the name it is meant to get.
  std::string path = entry_path(folder, final_name);
  BREVANT_INJECT("copy_exclusive", path);
  return wrapped(real().new_entry(folder, final_name), path);
}
Result<std::string> FakeFiles::read_entry(platform::OpenEntry& file, uint64_t offset,
                                          std::size_t max) {
  BREVANT_INJECT("read", held(file).path());
  return real().read_entry(held(file).inner(), offset, max);
}
Status FakeFiles::copy_content(platform::OpenEntry& from, platform::OpenEntry& to) {
  run_entry_hook("copy_content");
  // new_entry() checks the same word for the target. A failure set for the target path therefore
  // stops the copy there already, and one for the source path stops it here.
  BREVANT_INJECT("copy_exclusive", held(from).path());
  BREVANT_INJECT("copy_exclusive", held(to).path());
  return real().copy_content(held(from).inner(), held(to).inner());
}
Status FakeFiles::sync_entry(platform::OpenEntry& file) {
  run_entry_hook("sync_entry");
  // A word apart from "sync_file", so syncing an open file and syncing by path can fail
  // separately.
  BREVANT_INJECT("sync_entry", held(file).path());
  return real().sync_entry(held(file).inner());
}
Status FakeFiles::name_entry(platform::OpenEntry& file) {
  run_entry_hook("name_entry");
  // Checked before the backend is called, so after an injected failure the file has not been given
  // its name by this call.
  BREVANT_INJECT("name_entry", held(file).path());
  return real().name_entry(held(file).inner());
}
Status FakeFiles::discard_entry(platform::OpenEntry& file) {
  // Clearing up can be watched by the hook but has no injected failure.
  run_entry_hook("discard_entry");
  return real().discard_entry(held(file).inner());
}

#undef BREVANT_INJECT

}  // namespace brevant::fakes
