// UUIDs: the system's RPC calls, and the program's own text helpers.
#pragma once

#include "platform/types.h"

#include <string>

#include <rpc.h>

std::wstring GuidToString(const GUID& guid, bool braces = false, bool upperCase = false);
bool GuidFromString(const std::wstring& text, GUID* guid);
