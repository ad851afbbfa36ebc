// Test programs only: plug-in libraries built by this user count as trusted
// when the tests do not run as root, so the snapshot tests can load the fake
// creator from the build tree. Product programs never define this hook.
#include <unistd.h>

extern "C" int TrovexTrustLibraryOwnerForTest(unsigned owner) { return geteuid() != 0 && owner == geteuid(); }
