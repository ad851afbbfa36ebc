// Internal: whether what a folder holds can be changed by users other than
// those trusted, for files this process creates or loads from it.
#pragma once

#include <sys/stat.h>

// Writable only by a trusted owner, or root's and sticky (/tmp), where
// nobody can rename or remove what another user put there.
inline bool FolderClosedToOthers(const struct stat& info, bool trustedOwner) {
  if (!S_ISDIR(info.st_mode)) return false;
  if (trustedOwner && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return info.st_uid == 0 && (info.st_mode & S_ISVTX) != 0;
}

// The absolute, link-free folder and each folder above it are closed to
// others, owned by root or this process's user. Only async-signal-safe calls
// and no allocation: the crash report asks it in signal context.
bool FolderChainClosedToOthers(const char* folder);
