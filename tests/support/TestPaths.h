// Where the tests find the source folder and the programs of the build. The places are compiled
// into one small library (TestPaths.cpp), not into every test: a test's object then does not
// depend on the folder the project was cloned into, and the compiler cache serves it to a second
// clone. Every test sees this header (the build includes it in each).
#pragma once

namespace ombrel::test {

const char* SourceDir();
const char* MivoSvrPath();
const char* ZarPath();

}  // namespace ombrel::test

#define OMBREL_SOURCE_DIR (::ombrel::test::SourceDir())
#define MIVOSVR_PATH (::ombrel::test::MivoSvrPath())
#define ZAR_PATH (::ombrel::test::ZarPath())
