// Device enumeration: the system's setup API.
#pragma once

#include "platform/types.h"

#include <setupapi.h>

