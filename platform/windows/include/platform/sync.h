// The system's own calls of this area (declared by windows.h).
#pragma once

#include "platform/errors.h"
#include "platform/types.h"
