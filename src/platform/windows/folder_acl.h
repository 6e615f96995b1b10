// Owner-only security for what the files backend creates, and the check that a folder is
// private: who owns it and whom its access list lets write.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "base/result.h"

namespace brevant::platform::windows_backend {

// A security descriptor allocated by the system, freed at the end of its scope.
class SecurityDescriptor {
 public:
  explicit SecurityDescriptor(PSECURITY_DESCRIPTOR descriptor) : descriptor_(descriptor) {}
  ~SecurityDescriptor();
  SecurityDescriptor(SecurityDescriptor&& other) noexcept;
  SecurityDescriptor& operator=(SecurityDescriptor&&) = delete;
  SecurityDescriptor(const SecurityDescriptor&) = delete;
  SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;

  PSECURITY_DESCRIPTOR get() const { return descriptor_; }
  // The access list inside, or null.
  PACL dacl() const;

 private:
  PSECURITY_DESCRIPTOR descriptor_;
};

// The parts `what` names (owner, group, access list) of an opened object's security, the
// handle opened with READ_CONTROL. The pointers point into `descriptor`; those not asked for are
// null.
struct HandleSecurity {
  SecurityDescriptor descriptor;
  PSID owner = nullptr;
  PSID group = nullptr;
  PACL dacl = nullptr;
};
Result<HandleSecurity> security_of(HANDLE object, SECURITY_INFORMATION what);

// The running user's SID as its text form ("S-1-5-21-...").
Result<std::wstring> running_user_sid();

// A protected access list that gives full control to SYSTEM, Administrators and the running
// user and to no one else. A folder's entries are inherited by what is created inside it.
Result<SecurityDescriptor> owner_only_security(bool folder);

// Gives an opened file (opened with WRITE_DAC) the owner-only access list, inheriting nothing.
Status restrict_to_owner(HANDLE file);

// Gives `path` the access list of `model`; a model that inherits from its folder makes the
// copy inherit from its own.
Status copy_access_list(const std::wstring& model, const std::wstring& path);

// Gives the opened `to` (opened with WRITE_DAC) the access list of the opened `from` (opened
// with READ_CONTROL), protected or inheriting as that one is.
Status copy_access_list(HANDLE from, HANDLE to);

// The entries of the access list `list` as entries of its own: the same grants and denials in
// the same order, none marked as taken from a folder. Empty for no list at all.
Result<std::vector<unsigned char>> own_entries_of(const ACL* list);

// Gives the opened `to` the entries of the opened `from`'s access list as its own, protected, so
// that it takes nothing from the folder it is in.
Status copy_access_list_as_own(HANDLE from, HANDLE to);

// Checks a folder's security descriptor (its owner and access list) as below.
Status check_private_security(PSECURITY_DESCRIPTOR descriptor);

// Checks the owner and access list of an opened folder or file (opened with READ_CONTROL): the
// owner must be SYSTEM, Administrators or the running user, and no one else may write, delete or
// change its access list.
Status check_folder_security(HANDLE folder);

}  // namespace brevant::platform::windows_backend
