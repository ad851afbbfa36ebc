// Which machine the platform layer presents: the disks of a machine
// description (the file named by TROVEX_MACHINE, or one a test names in
// process), or, without one, the block devices of this computer.
#pragma once

#include <string>

#include "platform/types.h"

// Loads the description at `path` and presents its machine from now on;
// null goes back to TROVEX_MACHINE (or this computer). Handles opened before
// keep the disks they had. 0, or the error of loading it with its text in
// `error` (which field of which disk).
DWORD UseMachineDescription(LPCWSTR path, std::wstring* error = nullptr);

// The text of the last load failure, empty when the machine loaded.
std::wstring GetMachineLoadError();

// Number of physical drives ("\\.\PhysicalDrive0" ...) the machine has.
DWORD GetMachineDiskCount();

// Makes this computer's disks unreachable for the rest of the process: with
// no description the machine then has no disks. Test programs call it at
// start-up (so does TROVEX_NO_HOST_DISKS=1), so no test can reach a real disk.
void ForbidHostDisks();

// Where this computer's block devices are listed ("/sys" normally); tests
// point it at a made-up tree. Takes effect at the next load.
void SetMachineSysRootForTest(const char* sysRoot);
