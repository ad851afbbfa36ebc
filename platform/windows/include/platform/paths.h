// The system's own calls of this area (declared by pathcch.h).
#pragma once

#include "platform/errors.h"
#include "platform/types.h"

#include <pathcch.h>
