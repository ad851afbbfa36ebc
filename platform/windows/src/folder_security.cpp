// The folder trust check's judgement of one descriptor: the owner, and each
// allow entry of the DACL that names someone untrusted.
#include "folder_security.h"

#include <cstring>
#include <iterator>

namespace {

// Rights through which someone changes the entries of a folder, or takes the
// folder itself, in the file rights' own terms (generic rights mapped first).
constexpr ACCESS_MASK kChangesEntries = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY;
constexpr ACCESS_MASK kMovesEntries = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;

bool SidIs(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

// The installer service, NT SERVICE\TrustedInstaller: a service SID, which
// the system has no well-known type for.
bool IsInstallerService(PSID sid) {
  static const DWORD kSubAuthorities[] = {80, 956008885, 3418522649, 1831038044, 1853292631, 2271478464};
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  const SID_IDENTIFIER_AUTHORITY* authority = GetSidIdentifierAuthority(sid);
  if (*GetSidSubAuthorityCount(sid) != std::size(kSubAuthorities) ||
      std::memcmp(authority->Value, nt.Value, sizeof(nt.Value)) != 0)
    return false;
  for (DWORD i = 0; i < std::size(kSubAuthorities); ++i)
    if (*GetSidSubAuthority(sid, i) != kSubAuthorities[i]) return false;
  return true;
}

bool IsTrustedOwner(PSID sid, PSID user) {
  if (sid == nullptr || !IsValidSid(sid)) return false;
  return (user != nullptr && EqualSid(sid, user)) || SidIs(sid, WinLocalSystemSid) ||
         SidIs(sid, WinBuiltinAdministratorsSid) || IsInstallerService(sid);
}

// An entry for the creator owner matches nobody in an access check; on what
// is created below it becomes its creator's, and only a trusted principal
// can create here or on the way (an untrusted one that may add names above
// makes things of its own, which are not on the way). The owner rights entry
// speaks for the owner, already trusted when entries are judged.
bool IsTrustedInEntry(PSID sid, PSID user) {
  return IsTrustedOwner(sid, user) || SidIs(sid, WinCreatorOwnerSid) || SidIs(sid, WinCreatorOwnerRightsSid);
}

// Allow entries and the SID they name; null for the allow kinds whose SID
// stands elsewhere (object entries), which are judged as untrusted.
bool AllowEntry(const ACE_HEADER* header, ACCESS_MASK* mask, PSID* sid) {
  switch (header->AceType) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
      // Both kinds begin as the plain allow entry.
      const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
      *mask = ace->Mask;
      *sid = const_cast<DWORD*>(&ace->SidStart);
      return true;
    }
    case ACCESS_ALLOWED_COMPOUND_ACE_TYPE:
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
      *mask = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header)->Mask;
      *sid = nullptr;
      return true;
    default:
      return false;  // deny, audit and label entries open nothing
  }
}

// The rights of an entry that reach what matters in this place.
ACCESS_MASK DangerousRights(const ACE_HEADER* header, ACCESS_MASK mask, FolderPlace place) {
  const bool inheritOnly = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
  const bool inherited = (header->AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) != 0;
  ACCESS_MASK dangerous = 0;
  if (!inheritOnly) {
    // On the folder itself.
    dangerous |= mask & (place == FolderPlace::kHolder ? kChangesEntries | kMovesEntries : kMovesEntries);
  }
  if (place == FolderPlace::kHolder && inherited) {
    // On the files and folders the program makes here: the same bits write a
    // file's data or append to it, and take or re-permission it.
    dangerous |= mask & (kChangesEntries | kMovesEntries);
  }
  return dangerous;
}

}  // namespace

bool FolderSecurityClosedToOthers(PSID owner, const ACL* dacl, PSID user, FolderPlace place) {
  if (!IsTrustedOwner(owner, user)) return false;
  if (dacl == nullptr) return false;  // a NULL DACL grants everyone everything
  GENERIC_MAPPING fileMapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(const_cast<ACL*>(dacl), i, &entry)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    ACCESS_MASK mask = 0;
    PSID sid = nullptr;
    if (!AllowEntry(header, &mask, &sid)) continue;
    if (sid != nullptr && IsValidSid(sid) && IsTrustedInEntry(sid, user)) continue;
    MapGenericMask(&mask, &fileMapping);
    if (DangerousRights(header, mask, place) != 0) return false;
  }
  return true;
}
