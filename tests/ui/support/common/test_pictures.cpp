// The tests' own pictures (TRX_SAMPLE: known pixels for the decoders) are
// found by name like the program's, from a table the program does not carry.
#include "resources/resource_table.h"

extern const TrxResourceEntry g_TrxTestResources[];

namespace {

const bool g_added = (TrxAddResourceTable(g_TrxTestResources), true);

}  // namespace
