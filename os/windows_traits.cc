/*
 * Carries hidden, system, archive and not-indexed attributes and the access control list from one
 * open file to another, and turns a mode's write bits into the read-only attribute. Attributes go
 * first, and a failure there returns an error before the security is touched. A shortfall in
 * security is only told in *not_kept, and the copy still returns 0.
 */
#include "os/windows_calls.h"

#include <windows.h>
#include <aclapi.h>

#include <string>

namespace zelvorn {

namespace {

// What of the access control list and owner could not be given is
// added to *not_kept.
void copy_security(HANDLE from, HANDLE to, std::string* not_kept) {
  // The owner and the list point into old_sd, so that descriptor is freed only after their last
  // use.
  PSID old_owner = nullptr;
  PACL old_dacl = nullptr;
  PSECURITY_DESCRIPTOR old_sd = nullptr;
  if (::GetSecurityInfo(from, SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                        &old_owner, nullptr, &old_dacl, nullptr,
                        &old_sd) != ERROR_SUCCESS) {
    *not_kept = "access control list (it cannot be read)";
    return;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(old_sd, &control, &revision);
  // Whether the list shuts out inherited entries is a flag of the descriptor, not of the list, so
  // it has to be passed on separately.
  const SECURITY_INFORMATION what =
      DACL_SECURITY_INFORMATION | ((control & SE_DACL_PROTECTED) != 0
                                       ? PROTECTED_DACL_SECURITY_INFORMATION
                                       : UNPROTECTED_DACL_SECURITY_INFORMATION);
  if (::SetSecurityInfo(to, SE_FILE_OBJECT, what, nullptr, nullptr, old_dacl,
                        nullptr) != ERROR_SUCCESS) {
    *not_kept = "access control list";
  }
  // The owner is compared, never set. If both steps fall short the text reads "access control list
  // and owner".
  PSID new_owner = nullptr;
  PSECURITY_DESCRIPTOR new_sd = nullptr;
  if (::GetSecurityInfo(to, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                        &new_owner, nullptr, nullptr, nullptr,
                        &new_sd) == ERROR_SUCCESS) {
    if (old_owner != nullptr && new_owner != nullptr &&
        !::EqualSid(old_owner, new_owner)) {
      *not_kept += std::string(not_kept->empty() ? "" : " and ") + "owner";
    }
    ::LocalFree(new_sd);
  }
  ::LocalFree(old_sd);
}

}  // namespace

int set_read_only_by_mode(HANDLE handle, mode_t mode) {
  FILE_BASIC_INFO basic = {};
  if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic,
                                      sizeof basic)) {
    return last_errno();
  }
  DWORD attributes = basic.FileAttributes;
  // One write bit of any class is enough: 0444 gives read-only, 0200 or 0644 clears it.
  if ((mode & 0222) == 0) {
    attributes |= FILE_ATTRIBUTE_READONLY;
  } else {
    attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  }
  if (attributes == basic.FileAttributes) return 0;
  return set_attributes(handle, attributes);
}

int copy_file_traits(HANDLE from, HANDLE to, std::string* not_kept) {
  FILE_BASIC_INFO old_basic = {};
  FILE_BASIC_INFO new_basic = {};
  if (!::GetFileInformationByHandleEx(from, FileBasicInfo, &old_basic,
                                      sizeof old_basic) ||
      !::GetFileInformationByHandleEx(to, FileBasicInfo, &new_basic,
                                      sizeof new_basic)) {
    return last_errno();
  }
  const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                     FILE_ATTRIBUTE_ARCHIVE |
                     FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  // The new file keeps its own bits outside the mask, read-only among them: old hidden and
  // read-only over new archive gives hidden alone.
  const DWORD attributes =
      (new_basic.FileAttributes & ~kept) | (old_basic.FileAttributes & kept);
  if (attributes != new_basic.FileAttributes) {
    int error = set_attributes(to, attributes);
    if (error != 0) return error;
  }
  copy_security(from, to, not_kept);
  return 0;
}

}  // namespace zelvorn
