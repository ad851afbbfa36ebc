// Internal: the judgement of one folder's security descriptor for the folder
// trust check, apart from the calls that read it, so that it can be asked
// about any descriptor.
#pragma once

#include "platform/types.h"

// Where a folder stands for the file that the program puts in it or loads:
// the folder that holds it, or a folder on the way to that one.
enum class FolderPlace { kHolder, kAbove };

// Whether a folder with this owner and DACL (null: a NULL DACL, which lets
// everyone do everything) is closed to everyone but the trusted principals:
// `user` (the process token's user), the local system, the administrators
// and the installer service. The owner must be one of them. Nobody else may
// hold, through an allow entry:
// - in the holder: a right to add, remove, rename or re-permission what it
//   holds, on the folder itself or, through inheritance, on what the program
//   creates in it;
// - above it: a right to remove, rename or re-permission what it holds or the
//   folder itself. Adding new names there (as anyone may in the root of a
//   system drive) does not move the folders already on the way.
bool FolderSecurityClosedToOthers(PSID owner, const ACL* dacl, PSID user, FolderPlace place);
