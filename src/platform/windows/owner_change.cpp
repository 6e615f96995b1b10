#include "platform/windows/owner_change.h"

#include <aclapi.h>

#include <array>
#include <vector>

#include "platform/windows/backend.h"
#include "platform/windows/folder_acl.h"
#include "platform/windows/handle.h"

namespace brevant::platform::windows_backend {
namespace {

// Naming another account as owner needs the first; the second lets the system take the file
// for this account when its access list gives this account no right to change the owner.
constexpr std::array<const wchar_t*, 2> kOwnerPrivileges = {L"SeRestorePrivilege",
                                                            L"SeTakeOwnershipPrivilege"};

// Switches privileges of the process's token on while it lives, and puts them back as they were.
class PrivilegesOn {
 public:
  static Result<PrivilegesOn> switch_on() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw)) {
      return fail(last_os_error());
    }
    PrivilegesOn on(Handle{raw});
    std::vector<unsigned char> wanted(sizeof(TOKEN_PRIVILEGES) +
                                      kOwnerPrivileges.size() * sizeof(LUID_AND_ATTRIBUTES));
    auto* privileges = reinterpret_cast<TOKEN_PRIVILEGES*>(wanted.data());
    privileges->PrivilegeCount = static_cast<DWORD>(kOwnerPrivileges.size());
    for (std::size_t i = 0; i < kOwnerPrivileges.size(); ++i) {
      if (!::LookupPrivilegeValueW(nullptr, kOwnerPrivileges[i], &privileges->Privileges[i].Luid)) {
        return fail(last_os_error());
      }
      privileges->Privileges[i].Attributes = SE_PRIVILEGE_ENABLED;
    }
    on.previous_.resize(wanted.size());
    DWORD size = 0;
    if (!::AdjustTokenPrivileges(on.token_.get(), FALSE, privileges,
                                 static_cast<DWORD>(on.previous_.size()),
                                 reinterpret_cast<TOKEN_PRIVILEGES*>(on.previous_.data()), &size)) {
      on.previous_.clear();
      return fail(last_os_error());
    }
    // The call succeeds when the token lacks a privilege, and says so only here.
    if (::GetLastError() == ERROR_NOT_ALL_ASSIGNED) {
      return fail("this account may not name another owner (it lacks the restore privilege)");
    }
    return on;
  }

  PrivilegesOn(PrivilegesOn&& other) noexcept = default;
  PrivilegesOn& operator=(PrivilegesOn&&) = delete;
  ~PrivilegesOn() {
    if (previous_.empty()) return;
    ::AdjustTokenPrivileges(token_.get(), FALSE,
                            reinterpret_cast<TOKEN_PRIVILEGES*>(previous_.data()), 0, nullptr,
                            nullptr);
  }

 private:
  explicit PrivilegesOn(Handle token) : token_(std::move(token)) {}

  Handle token_;
  std::vector<unsigned char> previous_;  // what to put back; empty: nothing was changed
};

Status write_owner(HANDLE file, PSID owner, PSID group) {
  SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION;
  if (group != nullptr) what |= GROUP_SECURITY_INFORMATION;
  DWORD error = ::SetSecurityInfo(file, SE_FILE_OBJECT, what, owner, group, nullptr, nullptr);
  if (error != ERROR_SUCCESS) return fail(os_error_text(error));
  return {};
}

// The owner and, when one was set, the group read back from the file: a change the system did
// not make is a failure.
Status owner_is(HANDLE file, PSID owner, PSID group) {
  SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION;
  if (group != nullptr) what |= GROUP_SECURITY_INFORMATION;
  auto security = security_of(file, what);
  if (!security) return fail(security.error());
  if (security->owner == nullptr || !::EqualSid(security->owner, owner)) {
    return fail("the file's owner could not be set");
  }
  if (group != nullptr && (security->group == nullptr || !::EqualSid(security->group, group))) {
    return fail("the file's group could not be set");
  }
  return {};
}

}  // namespace

Status set_owner(HANDLE file, PSID owner, PSID group) {
  // This account itself, or an owner the file has already, needs no privilege.
  if (write_owner(file, owner, group) && owner_is(file, owner, group)) return {};
  auto on = PrivilegesOn::switch_on();
  if (!on) return fail(on.error());
  if (Status written = write_owner(file, owner, group); !written) return written;
  return owner_is(file, owner, group);
}

}  // namespace brevant::platform::windows_backend
