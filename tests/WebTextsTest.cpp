// Given the shipped language file and translations of it, the pages' texts come from the language
// section in use, each missing key with its English default, and the shipped file lists them all.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "frontend/WebTexts.h"
#include "lang/pLang.h"
#include "ini/Profile.h"
#include "platform/Resources.h"
#include "tests/support/TestFiles.h"

namespace ombrel {
namespace {

using ombrel::testing::TempFolder;
using ombrel::testing::WriteFileBytes;

TEST(WebTexts, TheShippedFileHoldsEveryTextWithItsDefault) {
  auto data = platform::FindResource("lang/MivoSvr.lng");
  ASSERT_TRUE(data);
  const auto file = ini::ProfileFile::Parse(std::string(reinterpret_cast<const char*>(data->data()), data->size()));
  for (const auto& [key, text] : WebTexts::Defaults()) {
    EXPECT_EQ(file.ReadString("English", key, "(missing)"), text) << key;
  }
}

TEST(WebTexts, TheSectionInUseWinsAndMissingKeysKeepTheirDefault) {
  TempFolder home("webtexts");
  const std::string folder = home.path().string() + "/";
  WriteFileBytes(home.path() / "Mivo.Ini", "[Common]\nLanguage=Deutsch\n");
  WriteFileBytes(home.path() / "MivoSvr.lng",
                 "[English]\nWeb_Save=Save it\n[Deutsch]\nWeb_Save=Speichern\nWeb_Saved=Aufgabe %s gespeichert.\nWeb_Tasks=\n");
  LoadLanguage(folder);
  const WebTexts texts = WebTexts::Load(folder);
  EXPECT_EQ(texts.Get("Web_Save"), "Speichern");
  EXPECT_EQ(texts.Format("Web_Saved", {"Docs"}), "Aufgabe Docs gespeichert.");
  EXPECT_EQ(texts.Get("Web_Tasks"), "") << "present and empty is empty, as every text";
  EXPECT_EQ(texts.Get("Web_Delete"), "Delete");
  EXPECT_EQ(texts.Get("NoSuchKey"), "");
  EXPECT_EQ(texts.Format("Web_Refused", {"a"}), "Refused: a ()") << "a missing argument leaves nothing";
}

}  // namespace
}  // namespace ombrel
