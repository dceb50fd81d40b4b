/*
 * Returns the paths the build passes in as macros, one function each.
 */
#include "tests/support/TestPaths.h"

namespace ombrel::test {

const char* SourceDir() { return OMBREL_TEST_SOURCE_DIR; }
const char* MivoSvrPath() { return OMBREL_TEST_MIVOSVR_PATH; }
const char* ZarPath() { return OMBREL_TEST_ZAR_PATH; }

}  // namespace ombrel::test
