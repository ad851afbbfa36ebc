// Portable: the same declarations as on every other build.
#pragma once

#include "../../../include/platform/machine.h"
