// Files opened themselves: the file is opened by its name relative to its held folder, as the
// entry itself (a reparse point is refused, never followed), and only when it is a regular file on
// disk, so nothing is ever read from a device or pipe; every change of attributes or owner goes
// through its handle, so it reaches the file that was checked and no other. A copy is made under
// a temporary name, marked to go with its handle, and only once it is whole, owned and flushed is
// the mark taken away and the copy renamed to its final name, so no partial copy ever bears it
// and a crash meanwhile leaves nothing.
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "platform/held_files.h"
#include "platform/open_folders.h"
#include "platform/windows/backend.h"
#include "platform/windows/file_info.h"
#include "platform/windows/folder_acl.h"
#include "platform/windows/handle_io.h"
#include "platform/windows/open_objects.h"
#include "platform/windows/owner_change.h"
#include "platform/windows/relative_files.h"

namespace brevant::platform::windows_backend {
namespace {

// What a file is opened with, the most first: reading its content, its attributes and its
// security, changing its attributes, its access list and its owner. A file whose access list
// grants less is opened with less, and a change it does not allow then fails when it is tried.
constexpr DWORD kRead = GENERIC_READ | READ_CONTROL | FILE_READ_ATTRIBUTES;
constexpr std::array<DWORD, 3> kEntryAccess = {
    kRead | FILE_WRITE_ATTRIBUTES | WRITE_DAC | WRITE_OWNER,
    kRead | FILE_WRITE_ATTRIBUTES,
    kRead,
};
// A new file: written, given its attributes, access list and owner, renamed and, unfinished,
// removed.
constexpr DWORD kNewAccess =
    kRead | GENERIC_WRITE | FILE_WRITE_ATTRIBUTES | WRITE_DAC | WRITE_OWNER | DELETE;

std::unexpected<std::string> os_failure() {
  return fail(last_os_error());
}

// What finding a file opens it with: its attributes and security only, which no sharing mode
// another program chose refuses, so no holder is asked for anything.
constexpr DWORD kFindAccess = FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
// How often an open that waits for a holder tries again.
constexpr DWORD kHeldRetryMs = 100;

// The file opened as itself, when it is a regular file (not a link, device or pipe).
Status check_regular(HANDLE file, const std::string& shown) {
  auto opened = describe(file);
  if (!opened) return fail(opened.error());
  if ((opened->info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return fail(shown + " is a link");
  }
  if (auto why = not_regular(*opened)) return fail(shown + " " + *why);
  return {};
}

Result<Handle> open_regular(HANDLE folder, const std::wstring& name, const std::string& shown) {
  Result<Handle> file = fail("not opened");
  for (DWORD access : kEntryAccess) {
    DWORD error = 0;
    file = open_below(folder, name, {access, kShareAll, FILE_OPEN, kItself}, &error);
    if (file || error != ERROR_ACCESS_DENIED) break;
  }
  if (!file) return fail(shown + ": " + file.error());
  if (Status regular = check_regular(file->get(), shown); !regular) return fail(regular.error());
  return std::move(*file);
}

// A regular file found in its folder and held by a handle that reads nothing, with the folder
// (held) and its name there, to open it for reading later.
class WindowsFoundEntry final : public FoundEntry {
 public:
  WindowsFoundEntry(Handle folder, std::wstring name, std::string shown, Handle file)
      : folder_(std::move(folder)),
        name_(std::move(name)),
        shown_(std::move(shown)),
        file_(std::move(file)) {}
  Result<EntryFacts> facts() override { return facts_of(file_.get()); }
  HANDLE folder() const { return folder_.get(); }
  const std::wstring& name() const { return name_; }
  const std::string& shown() const { return shown_; }

 private:
  Handle folder_;
  std::wstring name_;
  std::string shown_;
  Handle file_;
};

// The found file opened for reading, when its name still holds it; with `wait` a sharing or lock
// violation is tried again until the system's time for a holder has passed.
Result<Handle> open_found_file(WindowsFoundEntry& found, bool wait) {
  ULONGLONG until =
      ::GetTickCount64() + static_cast<ULONGLONG>(held_file_wait_seconds() * 1000.0);
  while (true) {
    auto file = open_regular(found.folder(), found.name(), found.shown());
    if (file) {
      auto now = facts_of(file->get());
      auto was = found.facts();
      if (!now || !was) return fail(now ? was.error() : now.error());
      if (!now->same_file(*was)) return fail(found.shown() + " changed");
      return file;
    }
    if (!wait || !is_held_by_another(file.error()) || ::GetTickCount64() >= until) return file;
    ::Sleep(kHeldRetryMs);
  }
}

// The longest name Windows file systems take, in UTF-16 units, and what a temporary name adds to
// the final one ("." 12 hexadecimal digits ".tmp").
constexpr std::size_t kNameUnits = 255;
constexpr std::size_t kTemporaryTail = 1 + 12 + 4;

}  // namespace

// The name a copy has while it is written: its final name (cut, never inside a surrogate pair, so
// that the whole fits the limit), 12 random hexadecimal digits and ".tmp", the form of the
// temporaries the start of the agent sweeps from its state folder.
Result<std::wstring> temporary_name(std::wstring_view final_name) {
  constexpr std::wstring_view kDigits = L"0123456789abcdef";
  unsigned char bytes[6];
  if (Status drawn = random().fill(bytes, sizeof bytes); !drawn) return fail(drawn.error());
  std::size_t keep = std::min(final_name.size(), kNameUnits - kTemporaryTail);
  if (keep < final_name.size() && keep > 1 && final_name[keep] >= 0xDC00 &&
      final_name[keep] <= 0xDFFF) {
    --keep;
  }
  std::wstring name(final_name.substr(0, keep));
  name += L'.';
  for (unsigned char byte : bytes) {
    name += kDigits[byte >> 4];
    name += kDigits[byte & 0x0F];
  }
  return name + L".tmp";
}

namespace {

// A SID from its text form, freed at the end of its scope.
class SidFromText {
 public:
  static Result<SidFromText> parse(const std::string& text) {
    SidFromText out;
    if (!::ConvertStringSidToSidW(widen(text).c_str(), &out.sid_)) {
      return fail("\"" + text + "\" is not an account");
    }
    return out;
  }
  SidFromText(SidFromText&& other) noexcept : sid_(std::exchange(other.sid_, nullptr)) {}
  SidFromText& operator=(SidFromText&&) = delete;
  ~SidFromText() {
    if (sid_ != nullptr) ::LocalFree(sid_);
  }
  PSID get() const { return sid_; }

 private:
  SidFromText() = default;
  PSID sid_ = nullptr;
};

// Flushes a folder's entries where the system lets this program: a rename written through the
// file system's log survives without it, so a folder that cannot be flushed is no failure.
void flush_folder(HANDLE folder) {
  Handle writable(::ReOpenFile(folder, GENERIC_WRITE, kShareAll, FILE_FLAG_BACKUP_SEMANTICS));
  if (writable) (void)::FlushFileBuffers(writable.get());
}

}  // namespace
}  // namespace brevant::platform::windows_backend

// What the seam's header declares, for this backend.
namespace brevant::platform {
using namespace windows_backend;

Result<std::unique_ptr<OpenEntry>> open_entry_in(OpenFolder& folder, const std::string& name) {
  auto held = windows_folder(folder);
  if (!held) return fail(held.error());
  auto wide = entry_name(name);
  if (!wide) return fail(wide.error());
  auto file = open_regular((*held)->handle(), *wide, name);
  if (!file) return fail(file.error());
  return std::make_unique<WindowsOpenEntry>(std::move(*file));
}

Result<std::unique_ptr<FoundEntry>> find_entry_in(OpenFolder& folder, const std::string& name) {
  auto held = windows_folder(folder);
  if (!held) return fail(held.error());
  auto wide = entry_name(name);
  if (!wide) return fail(wide.error());
  auto file = open_below((*held)->handle(), *wide, {kFindAccess, kShareAll, FILE_OPEN, kItself});
  if (!file) return fail(name + ": " + file.error());
  if (Status regular = check_regular(file->get(), name); !regular) return fail(regular.error());
  HANDLE kept = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), (*held)->handle(), ::GetCurrentProcess(), &kept, 0,
                         FALSE, DUPLICATE_SAME_ACCESS)) {
    return os_failure();
  }
  return std::unique_ptr<FoundEntry>(
      std::make_unique<WindowsFoundEntry>(Handle(kept), std::move(*wide), name, std::move(*file)));
}

Result<std::unique_ptr<OpenEntry>> open_found_of(FoundEntry& found, bool wait) {
  auto* mine = dynamic_cast<WindowsFoundEntry*>(&found);
  if (mine == nullptr) return fail("the file was not found by this system's backend");
  auto file = open_found_file(*mine, wait);
  if (!file) return fail(file.error());
  return std::make_unique<WindowsOpenEntry>(std::move(*file));
}

Result<bool> read_steady_of(OpenEntry& file, const std::function<Status()>& read) {
  auto opened = windows_entry(file);
  if (!opened) return fail(opened.error());
  auto before = file.facts();
  // Opened again sharing reading only: granted only while no one has the file open for writing,
  // and while it is held no one can open it so.
  Handle guard(::ReOpenFile((*opened)->handle(), GENERIC_READ, FILE_SHARE_READ, 0));
  Status done = read();
  if (!done) return fail(done.error());
  auto after = file.facts();
  return guard && before && after && after->same_file(*before) && after->size == before->size &&
         after->permissions == before->permissions;
}

Status set_permissions_of(OpenEntry& file, uint32_t bits) {
  auto opened = windows_entry(file);
  if (!opened) return fail(opened.error());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle((*opened)->handle(), &info)) return os_failure();
  // Windows keeps one bit of a mode: read-only exactly when the owner may not write.
  DWORD attributes = (bits & 0200) == 0 ? (info.dwFileAttributes | FILE_ATTRIBUTE_READONLY)
                                        : (info.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY);
  if (attributes == info.dwFileAttributes) return {};
  return set_attributes((*opened)->handle(), attributes);
}

Status set_owner_of(OpenEntry& file, const std::string& owner, const std::string& group) {
  auto opened = windows_entry(file);
  if (!opened) return fail(opened.error());
  auto owner_sid = SidFromText::parse(owner);
  if (!owner_sid) return fail(owner_sid.error());
  std::optional<SidFromText> group_sid;
  if (!group.empty()) {
    auto parsed = SidFromText::parse(group);
    if (!parsed) return fail(parsed.error());
    group_sid.emplace(std::move(*parsed));
  }
  return set_owner((*opened)->handle(), owner_sid->get(), group_sid ? group_sid->get() : nullptr);
}

Result<std::unique_ptr<OpenEntry>> new_entry_in(OpenFolder& folder, const std::string& final_name) {
  auto held = windows_folder(folder);
  if (!held) return fail(held.error());
  auto wide = entry_name(final_name);
  if (!wide) return fail(wide.error());
  auto temporary = temporary_name(*wide);
  if (!temporary) return fail(temporary.error());
  auto security = owner_only_security(false);
  if (!security) return fail(security.error());
  auto made = open_below(
      (*held)->handle(), *temporary,
      {kNewAccess, kShareAll, FILE_CREATE, FILE_NON_DIRECTORY_FILE | FILE_WRITE_THROUGH | kItself,
       FILE_ATTRIBUTE_NORMAL, security->get()});
  if (!made) return fail(made.error());
  auto entry = std::make_unique<WindowsOpenEntry>(std::move(*made));
  // Until it has its name the file goes with its handle: a crash leaves nothing behind.
  if (Status marked = set_delete_on_close(entry->handle(), true); !marked)
    return fail(marked.error());
  HANDLE kept = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), (*held)->handle(), ::GetCurrentProcess(), &kept, 0,
                         FALSE, DUPLICATE_SAME_ACCESS)) {
    return os_failure();  // the file goes as `entry` closes it
  }
  entry->folder = Handle(kept);
  entry->final_name = std::move(*wide);
  entry->temporary_name = std::move(*temporary);
  return std::unique_ptr<OpenEntry>(std::move(entry));
}

Result<std::string> read_entry_of(OpenEntry& file, uint64_t offset, std::size_t max) {
  auto opened = windows_entry(file);
  if (!opened) return fail(opened.error());
  return read_from((*opened)->handle(), offset, max);
}

Status copy_content_of(OpenEntry& from, OpenEntry& to) {
  auto source = windows_entry(from);
  auto target = windows_entry(to);
  if (!source || !target) return fail(source ? target.error() : source.error());
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx((*source)->handle(), start, nullptr, FILE_BEGIN)) return os_failure();
  if (Status copied = copy_bytes((*source)->handle(), (*target)->handle()); !copied) return copied;
  // The access list is to a Windows file what the mode bits are on Linux: it goes with the
  // content, and the copy takes nothing from the folder it is made in; the owner and group
  // follow through `set_owner_of`.
  return copy_access_list_as_own((*source)->handle(), (*target)->handle());
}

Status sync_entry_of(OpenEntry& file) {
  auto opened = windows_entry(file);
  if (!opened) return fail(opened.error());
  if (!::FlushFileBuffers((*opened)->handle())) return os_failure();
  return {};
}

Status name_entry_of(OpenEntry& file) {
  auto opened = windows_entry(file);
  if (!opened) return fail(opened.error());
  WindowsOpenEntry& made = **opened;
  if (!made.folder || made.named) return fail("the file is not a new one");
  if (Status kept = set_delete_on_close(made.handle(), false); !kept) return kept;
  if (Status renamed = rename_below(made.handle(), made.folder.get(), made.final_name); !renamed) {
    (void)delete_through(made.handle());  // unnamed again, it goes with its handle
    return renamed;
  }
  made.named = true;
  flush_folder(made.folder.get());
  return {};
}

Status discard_entry_of(OpenEntry& file) {
  auto opened = windows_entry(file);
  if (!opened) return fail(opened.error());
  WindowsOpenEntry& made = **opened;
  if (made.named || !made.folder || made.handle() == nullptr) return {};
  Status removed = delete_through(made.handle());
  made.close();  // the file goes now
  return removed;
}

}  // namespace brevant::platform
