#include "platform/windows/folder_acl.h"

#include <aclapi.h>
#include <sddl.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/windows/backend.h"
#include "platform/windows/handle.h"

namespace brevant::platform::windows_backend {
namespace {

// Rights that let a holder change what a folder holds or who may use it.
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                     FILE_DELETE_CHILD | FILE_WRITE_ATTRIBUTES | DELETE |
                                     WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// Accounts that may own a private folder or write to it besides the running user: the system,
// the administrators, the servicing account of Windows itself, and "the owner" (checked apart).
constexpr std::array<const wchar_t*, 4> kTrustedSids = {
    L"S-1-5-18",                                                        // SYSTEM
    L"S-1-5-32-544",                                                    // Administrators
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",  // TrustedInstaller
    L"S-1-3-4",                                                         // OWNER RIGHTS
};

// A SID allocated by the system, freed at the end of its scope.
struct LocalSid {
  PSID sid = nullptr;
  ~LocalSid() {
    if (sid != nullptr) ::LocalFree(sid);
  }
};

// The SIDs a private folder may be owned or written by.
class TrustedAccounts {
 public:
  static Result<TrustedAccounts> of_running_user() {
    auto user = running_user_sid();
    if (!user) return fail(user.error());
    TrustedAccounts accounts;
    if (auto added = accounts.add(*user); !added) return fail(added.error());
    for (const wchar_t* text : kTrustedSids) {
      if (auto added = accounts.add(text); !added) return fail(added.error());
    }
    return accounts;
  }

  bool contains(PSID sid) const {
    for (const auto& trusted : sids_) {
      if (::EqualSid(trusted->sid, sid)) return true;
    }
    return false;
  }

 private:
  Status add(const std::wstring& text) {
    auto sid = std::make_unique<LocalSid>();
    if (!::ConvertStringSidToSidW(text.c_str(), &sid->sid)) return fail(last_os_error());
    sids_.push_back(std::move(sid));
    return {};
  }

  std::vector<std::unique_ptr<LocalSid>> sids_;
};

// The SID and mask of an entry that allows access; nothing for any other kind of entry.
// Entries of the object kinds (which carry GUIDs before the SID) do not occur on files; one
// that does is taken as allowing anyone.
struct Grant {
  PSID sid = nullptr;  // null: anyone
  ACCESS_MASK mask = 0;
};

std::optional<Grant> grant_of(const ACE_HEADER* header) {
  switch (header->AceType) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
      // Both share the layout header, mask, SID.
      const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
      return Grant{const_cast<DWORD*>(&ace->SidStart), ace->Mask};
    }
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_COMPOUND_ACE_TYPE:
      return Grant{nullptr, reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header)->Mask};
    default:
      return std::nullopt;  // denials and audits give no one access
  }
}

// True when an entry of the list lets someone untrusted write. Entries that apply only to what
// is created inside are skipped: they say nothing about who may change the folder itself.
bool others_may_write(PACL dacl, const TrustedAccounts& trusted) {
  for (DWORD index = 0; index < dacl->AceCount; ++index) {
    void* raw = nullptr;
    if (!::GetAce(dacl, index, &raw)) return true;
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    std::optional<Grant> grant = grant_of(header);
    if (!grant || (grant->mask & kWriteRights) == 0) continue;
    if (grant->sid == nullptr || !trusted.contains(grant->sid)) return true;
  }
  return false;
}

// What setting a copy of the access list of `descriptor` says: protected or inheriting as that
// one is.
Result<SECURITY_INFORMATION> access_list_information(PSECURITY_DESCRIPTOR descriptor) {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!::GetSecurityDescriptorControl(descriptor, &control, &revision)) {
    return fail(last_os_error());
  }
  return DACL_SECURITY_INFORMATION |
         ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                             : UNPROTECTED_DACL_SECURITY_INFORMATION);
}

}  // namespace

SecurityDescriptor::~SecurityDescriptor() {
  if (descriptor_ != nullptr) ::LocalFree(descriptor_);
}

SecurityDescriptor::SecurityDescriptor(SecurityDescriptor&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, nullptr)) {}

PACL SecurityDescriptor::dacl() const {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL acl = nullptr;
  if (!::GetSecurityDescriptorDacl(descriptor_, &present, &acl, &defaulted) || !present) {
    return nullptr;
  }
  return acl;
}

Result<std::wstring> running_user_sid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return fail(last_os_error());
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size == 0 ? sizeof(TOKEN_USER) : size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(),
                             static_cast<DWORD>(buffer.size()), &size)) {
    return fail(last_os_error());
  }
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return fail(last_os_error());
  }
  std::wstring out(text);
  ::LocalFree(text);
  return out;
}

Result<SecurityDescriptor> owner_only_security(bool folder) {
  auto user = running_user_sid();
  if (!user) return fail(user.error());
  // "P": protected, so nothing is inherited from the parent; "OICI": files and folders made
  // inside inherit the same entries.
  const std::wstring flags = folder ? L"OICI" : L"";
  std::wstring sddl = L"D:P";
  for (const std::wstring& sid : {std::wstring(L"SY"), std::wstring(L"BA"), *user}) {
    sddl += L"(A;" + flags + L";FA;;;" + sid + L")";
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    return fail(last_os_error());
  }
  return SecurityDescriptor(descriptor);
}

Status restrict_to_owner(HANDLE file) {
  auto security = owner_only_security(false);
  if (!security) return fail(security.error());
  DWORD error = ::SetSecurityInfo(file, SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, security->dacl(), nullptr);
  if (error != ERROR_SUCCESS) return fail(os_error_text(error));
  return {};
}

Status copy_access_list(const std::wstring& model, const std::wstring& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  DWORD error = ::GetNamedSecurityInfoW(model.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, &dacl, nullptr, &raw);
  if (error != ERROR_SUCCESS) return fail(os_error_text(error));
  SecurityDescriptor descriptor(raw);
  auto what = access_list_information(raw);
  if (!what) return fail(what.error());
  std::wstring name = path;
  error =
      ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, *what, nullptr, nullptr, dacl, nullptr);
  if (error != ERROR_SUCCESS) return fail(os_error_text(error));
  return {};
}

Status check_private_security(PSECURITY_DESCRIPTOR descriptor) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted)) return fail(last_os_error());
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) {
    return fail(last_os_error());
  }
  auto trusted = TrustedAccounts::of_running_user();
  if (!trusted) return fail(trusted.error());
  if (owner == nullptr || !trusted->contains(owner)) return fail("is owned by another user");
  // No access list at all lets everyone do everything.
  if (!present || dacl == nullptr || others_may_write(dacl, *trusted)) {
    return fail("can be written by other users");
  }
  return {};
}

Result<HandleSecurity> security_of(HANDLE object, SECURITY_INFORMATION what) {
  PSID owner = nullptr;
  PSID group = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  DWORD error = ::GetSecurityInfo(
      object, SE_FILE_OBJECT, what, (what & OWNER_SECURITY_INFORMATION) ? &owner : nullptr,
      (what & GROUP_SECURITY_INFORMATION) ? &group : nullptr,
      (what & DACL_SECURITY_INFORMATION) ? &dacl : nullptr, nullptr, &raw);
  if (error != ERROR_SUCCESS) return fail(os_error_text(error));
  return HandleSecurity{SecurityDescriptor(raw), owner, group, dacl};
}

Status check_folder_security(HANDLE folder) {
  auto security = security_of(folder, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
  if (!security) return fail(security.error());
  return check_private_security(security->descriptor.get());
}

// Gives `to` the access list of `from`, protected or inheriting as that one is.
Status copy_access_list(HANDLE from, HANDLE to) {
  auto security = security_of(from, DACL_SECURITY_INFORMATION);
  if (!security) return fail(security.error());
  auto what = access_list_information(security->descriptor.get());
  if (!what) return fail(what.error());
  DWORD error =
      ::SetSecurityInfo(to, SE_FILE_OBJECT, *what, nullptr, nullptr, security->dacl, nullptr);
  if (error != ERROR_SUCCESS) return fail(os_error_text(error));
  return {};
}

Result<std::vector<unsigned char>> own_entries_of(const ACL* list) {
  std::vector<unsigned char> buffer;
  if (list == nullptr) return buffer;
  buffer.assign(list->AclSize, 0);
  auto* own = reinterpret_cast<PACL>(buffer.data());
  if (!::InitializeAcl(own, list->AclSize, list->AclRevision)) return fail(last_os_error());
  auto* source = const_cast<PACL>(list);  // GetAce takes a non-const list, and only reads it
  for (DWORD index = 0; index < list->AceCount; ++index) {
    void* raw = nullptr;
    if (!::GetAce(source, index, &raw)) return fail(last_os_error());
    auto* header = static_cast<ACE_HEADER*>(raw);
    if (!::AddAce(own, list->AclRevision, MAXDWORD, raw, header->AceSize)) {
      return fail(last_os_error());
    }
    void* added = nullptr;
    if (!::GetAce(own, index, &added)) return fail(last_os_error());
    static_cast<ACE_HEADER*>(added)->AceFlags &= static_cast<BYTE>(~INHERITED_ACE);
  }
  return buffer;
}

// A copy keeps the access its source had, what the source took from its folder included, and
// takes nothing from the folder it is made in.
Status copy_access_list_as_own(HANDLE from, HANDLE to) {
  auto security = security_of(from, DACL_SECURITY_INFORMATION);
  if (!security) return fail(security.error());
  auto own = own_entries_of(security->dacl);
  if (!own) return fail(own.error());
  // No list at all (everyone may) stays none.
  PACL list = own->empty() ? nullptr : reinterpret_cast<PACL>(own->data());
  DWORD error = ::SetSecurityInfo(to, SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, list, nullptr);
  if (error != ERROR_SUCCESS) return fail(os_error_text(error));
  return {};
}

}  // namespace brevant::platform::windows_backend
