// Where this build's source and build trees lie, for tests that run the
// build's programs or read the repository's files. Their text is in one file
// CMake writes into each build tree (trovex_build_trees), not in every test's
// compile line, so no other object depends on the folder: a clone elsewhere
// then compiles from the compiler cache.
#pragma once

#include <string>

namespace testsupport {

const std::string& SourceDir();
const std::string& BinaryDir();

}  // namespace testsupport
