#pragma once

namespace qm::test {

// Paths of this build and checkout. They live in a source the build writes (TestPaths.cpp in the
// build tree), so no test source is compiled with a path of the checkout and a compiler cache
// serves checkouts in other folders too.
const char* sourceDir();               // the checkout
const char* fileProviderBinary();      // quillmere-fileprovider
const char* appBinary();               // quillmere, the application
const char* fakeFileProviderBinary();  // the stand-in serving program of tests/fusehost
const char* testServersDir();          // tests/servers: the test servers' scripts

}  // namespace qm::test
