// Runs under ThreadSanitizer
// Given a program folder with (or without) Mivo.Ini and MivoSvr.lng, LoadLanguage fills every text
// from the chosen section or its built-in default, the shipped file is written out byte for byte
// only when missing, and readers in other threads see one whole text set or the next.
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lang/pLang.h"
#include "ini/Profile.h"
#include "platform/Resources.h"
#include "util/pFunc.h"
#include "tests/support/TestFiles.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using ombrel::testing::ReadFileBytes;
using ombrel::testing::TempFolder;
using ombrel::testing::WriteFileBytes;
using ini::ProfileFile;

// An absent resource comes back as an empty string, so a test that compares against this result
// first asserts that it is not empty. The size is passed on, so the bytes are not cut at a zero.
std::string ShippedFile() {
  auto data = platform::FindResource("lang/MivoSvr.lng");
  if (!data) return {};
  return std::string(reinterpret_cast<const char*>(data->data()), data->size());
}

TEST(LanguageFile, IsWrittenOutByteForByteOnlyWhenMissing) {
  TempFolder home{"lang"};
  const std::string path = LanguageFilePathIn(home.home());
  const std::string shipped = ShippedFile();
  ASSERT_FALSE(shipped.empty());

  EXPECT_TRUE(WriteLanguageFileIfMissing(path));
  EXPECT_EQ(ReadFileBytes(path), shipped);
  // The language file itself accounts for the one entry; anything left beside it would make the
  // count 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator()), 1)
      << "no temporary file is left behind";

  // An existing file, edited by a user, is never replaced.
  WriteFileBytes(path, "[English]\nServiceRun=Edited\n");
  // False here means that nothing was written because a file was there, not that writing failed.
  EXPECT_FALSE(WriteLanguageFileIfMissing(path));
  EXPECT_EQ(ReadFileBytes(path), "[English]\nServiceRun=Edited\n");
  EXPECT_EQ(LoadLanguage(home.home())->ServiceRun, "Edited");

  // Deleting it and starting again writes the shipped file again.
  fs::remove(path);
  EXPECT_TRUE(WriteLanguageFileIfMissing(path));
  EXPECT_EQ(ReadFileBytes(path), shipped);
}

TEST(SaveResourceToFile, WritesNamedResourceAndReportsFailures) {
  TempFolder home{"lang"};
  const fs::path target = home.path() / "out.lng";
  // The target exists beforehand because SaveResourceToFile replaces a file, where
  // WriteLanguageFileIfMissing leaves it alone.
  WriteFileBytes(target, "an older file that is replaced");
  SaveResourceToFile("lngfile", "Lang", target.string());  // names compare in any case
  EXPECT_EQ(ReadFileBytes(target), ShippedFile());

  // An unknown resource name must throw and leave no target behind, not even an empty one.
  EXPECT_THROW(SaveResourceToFile("LNGFILE", "NOSUCH", (home.path() / "x").string()),
               std::runtime_error);
  EXPECT_FALSE(fs::exists(home.path() / "x"));
  // The message is needed here, so the exception is caught by hand; ADD_FAILURE covers the case
  // where nothing is thrown.
  try {
    SaveResourceToFile("LNGFILE", "LANG", (home.path() / "missing/folder/MivoSvr.lng").string());
    ADD_FAILURE() << "writing into a missing folder must fail";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("missing/folder/MivoSvr.lng"), std::string::npos)
        << e.what();
  }
}

TEST(LanguageFile, ShippedFileHoldsEveryKeyWithItsDocumentedTraits) {
  const std::string shipped = ShippedFile();
  const ProfileFile file = ProfileFile::Parse(shipped);
  // The loop walks the program's own key table, so a key added there without a line in the shipped
  // file fails here under its name.
  for (const LanguageKey& key : LanguageKeys()) {
    EXPECT_TRUE(file.HasKey("English", key.name)) << key.name;
  }
  EXPECT_EQ(file.SectionNames(), std::vector<std::string>{"English"});
  // A reverse search limited to position 0 is a test for "starts with".
  EXPECT_EQ(shipped.rfind(';', 0), 0u) << "opens with the comment block for translators";
  // The newline ties the match to the start of a line and the blank ends the key, so a longer key
  // with the same beginning does not count.
  EXPECT_NE(shipped.find("\nfMang_btnOK "), std::string::npos);
  EXPECT_EQ(shipped.find("fMang_btnOk"), std::string::npos);
  const auto first = shipped.find("\nServicePause ");
  ASSERT_NE(first, std::string::npos);
  // Searching from first + 1 keeps the first hit from being found again.
  EXPECT_NE(shipped.find("\nServicePause ", first + 1), std::string::npos) << "listed twice";
  EXPECT_NE(shipped.find("\nServiceRun              = Running\n"), std::string::npos)
      << "keys are padded with blanks before \"=\"";
}

// One program folder set-up and what LoadLanguage must make of it.
struct LoadCase {
  // Goes into SCOPED_TRACE, so a failed expectation inside a shared check tells which set-up it
  // belongs to.
  const char* name;
  std::optional<std::string> settings;  // Mivo.Ini; nothing: no file
  std::optional<std::string> language;  // MivoSvr.lng; nothing: the shipped file
  // The folder is passed with its closing separator, since the checks append file names to it
  // directly.
  std::function<void(const LanguageTexts&, const std::string& folder)> check;
};

// Each case gets a fresh folder, its files are written, LoadLanguage runs once and the check looks
// at the result. The first check refers to shippedFile by reference, so that object must outlive
// the table.
TEST(LoadLanguage, EdgeCases) {
  const std::string shipped = ShippedFile();
  const ProfileFile shippedFile = ProfileFile::Parse(shipped);
  // A file without the VolPause key, used further down to show that a missing prompt falls back to
  // its default.
  const std::string volPauseFree =
      "[English]\nServiceRun=Running\nBackupError=Backup <%s> error!\n";

  const std::vector<LoadCase> cases = {
      {"no Mivo.Ini, shipped file: English, every text as shipped", std::nullopt, std::nullopt,
       [&](const LanguageTexts& t, const std::string& folder) {
         EXPECT_EQ(t.LanguageName, "English");
         for (const LanguageKey& key : LanguageKeys()) {
           // Get serves texts only; integer values are read through their members, as the
           // expectations further down do.
           if (key.isInteger) continue;
           // The "?" cannot pass for a real text, so a key missing from the shipped section shows
           // up as a difference.
           EXPECT_EQ(t.Get(key.name), shippedFile.ReadString("English", key.name, "?"))
               << key.name;
         }
         EXPECT_EQ(t.FontName, "MS Sans Serif");
         // The shipped text says Folder and the built-in default says Flder, so this key tells
         // which of the two a load used; later tests rely on the same difference.
         EXPECT_EQ(t.SelfRest_Path3, "Select Restore Folder");
         EXPECT_EQ(t.SelfRest_Info1, "Backup Information");
         EXPECT_EQ(t.ConsoleWindow().fMang_btnOk, "&OK");  // spelled fMang_btnOK in the file
         EXPECT_EQ(t.ConsoleWindow().CapFontSize, 18);
         EXPECT_NE(t.ConsoleWindow().Translator, "");
         EXPECT_EQ(t.ServicePause, "Pause");
         EXPECT_EQ(t.LangSevrIdBase, 1000);
         EXPECT_EQ(t.FontSize, 8);
         EXPECT_EQ(t.FontCharset, 1);
         EXPECT_EQ(t.HelpFilePath, folder + "Mivo.Hlp");
       }},
      {"Mivo.Ini without the key: English", "[Common]\nOther=1\n", std::nullopt,
       [](const LanguageTexts& t, const std::string&) {
         EXPECT_EQ(t.LanguageName, "English");
         EXPECT_EQ(t.SelfRest_Path3, "Select Restore Folder");
       }},
      {"unknown section: every built-in default, templates still from [English]",
       "[Common]\nLanguage=Klingon\n",
       "[English]\nServiceRun=Shipped run\nNormalTplList=Normal,Plain\nTranslator=Someone\n",
       [](const LanguageTexts& t, const std::string&) {
         // The requested name is kept even though the file has no such section.
         EXPECT_EQ(t.LanguageName, "Klingon");
         for (const LanguageKey& key : LanguageKeys()) {
           // NormalTplList is left out of the comparison because it comes from [English] whatever
           // language is chosen, here giving "Normal,Plain".
           if (key.isInteger || key.name == "NormalTplList") continue;
           EXPECT_EQ(t.Get(key.name), key.defaultValue) << key.name;
         }
         EXPECT_EQ(t.SelfRest_Path3, "Select Restore Flder");
         // [English] holds Translator=Someone, so the empty value proves that an unknown section
         // does not borrow from [English].
         EXPECT_EQ(t.ConsoleWindow().Translator, "");
         EXPECT_EQ(t.ServiceRun, "Running");
         EXPECT_EQ(t.NormalTplList, "Normal,Plain");
         EXPECT_EQ(t.LangSevrIdBase, 1000);
         EXPECT_EQ(t.ConsoleWindow().CapFontSize, 18);
       }},
      {"second section chosen; NormalTplList only from [English]",
       "[Common]\nLanguage=Deutsch\n",
       "[English]\nServiceRun=Running\nNormalTplList=Normal\n"
       "[Deutsch]\nServiceRun=L\xC3\xA4uft\nNormalTplList=Deutsch\nCaption=Konsole\n",
       [](const LanguageTexts& t, const std::string&) {
         EXPECT_EQ(t.LanguageName, "Deutsch");
         EXPECT_EQ(t.ServiceRun, "L\xC3\xA4uft");
         // The [Deutsch] section has its own NormalTplList, and it must be ignored.
         EXPECT_EQ(t.NormalTplList, "Normal");
         EXPECT_EQ(t.ConsoleWindow().Caption, "Konsole");
         // Get finds console window texts too, and the case of the key does not matter.
         EXPECT_EQ(t.Get("caption"), "Konsole");
         // A key missing from the chosen section takes its built-in default.
         EXPECT_EQ(t.ServiceStop, "Stop");
       }},
      {"ServiceRun present but empty gives the empty text", std::nullopt,
       "[English]\nServiceRun=\n",
       [](const LanguageTexts& t, const std::string&) { EXPECT_EQ(t.ServiceRun, ""); }},
      {"integers: 0x7D0 is 2000, letters give the default", std::nullopt,
       "[English]\nLangSevrIdBase=0x7D0\nFontSize=abc\nFontCharset=$A\nCapFontSize=\n",
       [](const LanguageTexts& t, const std::string&) {
         // The prefix marks hexadecimal: 7 * 256 + 13 * 16 + 0 = 2000.
         EXPECT_EQ(t.LangSevrIdBase, 2000);
         // "abc" would be valid hexadecimal, but without a prefix it is no number, so the default
         // 8 applies. With the "$" prefix, "$A" on the next line gives 10.
         EXPECT_EQ(t.FontSize, 8);
         EXPECT_EQ(t.FontCharset, 10);
         // An empty integer takes its default, unlike an empty text, which stays empty.
         EXPECT_EQ(t.ConsoleWindow().CapFontSize, 18);
       }},
      {"integers: letters for the base give 1000; 0X upper case", std::nullopt,
       "[English]\nLangSevrIdBase=abcd\nFontSize=0X0C\n",
       [](const LanguageTexts& t, const std::string&) {
         EXPECT_EQ(t.LangSevrIdBase, 1000);
         EXPECT_EQ(t.FontSize, 12);
       }},
      {"FontName present but empty: the console keeps its design font", std::nullopt,
       "[English]\nFontName=\n",
       [](const LanguageTexts& t, const std::string&) {
         // The load keeps the empty name as it stands; the fallback is chosen later, by
         // FontNameToApply.
         EXPECT_EQ(t.FontName, "");
         EXPECT_EQ(FontNameToApply(t.FontName, "MS Sans Serif"), "MS Sans Serif");
       }},
      {"no VolPause: the default prompt, filled in", std::nullopt, volPauseFree,
       [](const LanguageTexts& t, const std::string&) {
         // The disk number and the task name fill the default's placeholders in order, which also
         // checks that the default is a usable format.
         EXPECT_EQ(FormatText(t.VolPause, 2, "Daily"),
                   "Please insert disk [2], then press <OK> to continue backup <Daily>.");
       }},
      {"upper-case key with blanks around \"=\" and after the value", std::nullopt,
       "[english]\n   SERVICERUN    =    Up and running   \n",
       [](const LanguageTexts& t, const std::string&) {
         // The section name matches in lower case as well. Blanks around the key and the value are
         // dropped, while those inside "Up and running" stay.
         EXPECT_EQ(t.ServiceRun, "Up and running");
       }},
      {"HelpFile names the help file in the program folder", std::nullopt,
       "[English]\nHelpFile=Hilfe.hlp\n",
       [](const LanguageTexts& t, const std::string& folder) {
         EXPECT_EQ(t.HelpFilePath, folder + "Hilfe.hlp");
       }},
  };

  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder home{"lang"};
    // Without settings no file is written at all, which differs from a file that lacks the
    // Language key; both are cases in the table.
    if (c.settings) WriteFileBytes(home.path() / "Mivo.Ini", *c.settings);
    WriteFileBytes(home.path() / "MivoSvr.lng", c.language.value_or(shipped));
    const auto loaded = LoadLanguage(home.home());
    // LoadLanguage returns the new set and also makes it current, so both routes must lead to the
    // same one.
    EXPECT_EQ(CurrentTexts(), loaded);
    c.check(*loaded, home.home());
  }
}

TEST(LoadLanguage, LanguageFileDeletedWhileRunningGivesDefaultsAndWritesNothing) {
  TempFolder home{"lang"};
  ASSERT_TRUE(WriteLanguageFileIfMissing(LanguageFilePathIn(home.home())));
  const auto before = LoadLanguage(home.home());
  EXPECT_EQ(before->SelfRest_Path3, "Select Restore Folder");

  fs::remove(LanguageFilePathIn(home.home()));
  const auto after = LoadLanguage(home.home());
  // With the file gone the load succeeds on built-in defaults. Writing the file is left to
  // WriteLanguageFileIfMissing, so a load must not bring it back.
  EXPECT_EQ(after->SelfRest_Path3, "Select Restore Flder");
  EXPECT_EQ(after->FontName, "");
  EXPECT_FALSE(fs::exists(LanguageFilePathIn(home.home())));
  // A reader holding the earlier set keeps it unchanged.
  EXPECT_EQ(before->SelfRest_Path3, "Select Restore Folder");
}

TEST(LoadLanguage, EditedFileTakesEffectAtTheNextLoad) {
  TempFolder home{"lang"};
  WriteFileBytes(home.path() / "MivoSvr.lng", "[English]\nServiceRun=One\n");
  EXPECT_EQ(LoadLanguage(home.home())->ServiceRun, "One");
  WriteFileBytes(home.path() / "MivoSvr.lng", "[English]\nServiceRun=Two\n");
  // Changing the file alone has no effect; the current set stays until the next LoadLanguage.
  EXPECT_EQ(CurrentTexts()->ServiceRun, "One");
  LoadLanguage(home.home());
  EXPECT_EQ(CurrentTexts()->ServiceRun, "Two");
  EXPECT_EQ(CurrentTexts()->Get("SERVICERUN"), "Two");
  // An unknown key gives an empty text through Get, while Find can tell "absent" from "empty".
  EXPECT_EQ(CurrentTexts()->Get("NoSuchKey"), "");
  EXPECT_FALSE(CurrentTexts()->Find("LangSevrIdBase").has_value()) << "integers are members";
}

TEST(FormatText, FillsPlaceholdersAndLeavesBrokenOnesAlone) {
  struct Case {
    const char* format;
    std::vector<std::string> args;
    const char* expected;
  };
  // Plain placeholders take the arguments in turn, and an index such as %1:s counts from 0, so
  // with {"2", "Daily"} it gives "Daily". A placeholder without an argument, an unknown letter or
  // a lone closing percent sign stays as written.
  const Case cases[] = {
      {"Backup <%s> complete!", {"Daily"}, "Backup <Daily> complete!"},
      {"Disk [%d] of <%s>", {"2", "Daily"}, "Disk [2] of <Daily>"},
      {"<%1:s> Disk [%0:d]", {"2", "Daily"}, "<Daily> Disk [2]"},
      {"100%% done, %s", {"ok"}, "100% done, ok"},
      {"%s%s%s%n%p", {"a"}, "a%s%s%n%p"},    // more placeholders than arguments
      {"%9:s and %x and 50%", {"a"}, "%9:s and %x and 50%"},
      {"%s", {"%s %d"}, "%s %d"},            // arguments are not scanned again
      {"", {}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatTextArgs(c.format, c.args), c.expected) << c.format;
  }
  // A name that is too long is cut to its first 31 characters, not replaced by the design font.
  EXPECT_EQ(FontNameToApply(std::string(40, 'F'), "MS Sans Serif"), std::string(31, 'F'));
}

// The texts in each folder end in that folder's letter, so a set put together from two loads shows
// as differing last letters.
TEST(LoadLanguage, ReadersSeeWholeSetsWhileAnotherThreadLoads) {
  TempFolder a{"lang"};
  TempFolder b{"lang"};
  WriteFileBytes(a.path() / "MivoSvr.lng",
             "[English]\nServiceRun=Run A\nServiceStop=Stop A\nFtpTran_KBpS=KB A\n");
  WriteFileBytes(b.path() / "MivoSvr.lng",
             "[English]\nServiceRun=Run B\nServiceStop=Stop B\nFtpTran_KBpS=KB B\n");
  // Must come before the readers start: the built-in "Running" and "Stop" end in different letters
  // and would be counted as mixed.
  LoadLanguage(a.home());

  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // The set is taken once per round and all three texts are read from it. Separate calls to
        // CurrentTexts could fall on either side of a load and report a mix that is none.
        const auto texts = CurrentTexts();
        const char set = texts->ServiceRun.back();
        // Two texts are read as members and one through Get, so the lookup by name must belong to
        // the same set as the members.
        if (texts->ServiceStop.back() != set || texts->Get("FtpTran_KBpS").back() != set) {
          ++mixed;
        }
        ++reads;
      }
    });
  }
  // Even rounds load b and odd rounds a. The last round is 299, so a is current at the end, as the
  // final expectation requires.
  for (int i = 0; i < 300; ++i) LoadLanguage((i % 2 == 0 ? b : a).home());
  // Must be set before the joins, or the readers would loop forever.
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(mixed.load(), 0);
  // Without a single read, the zero count of mixed sets would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(CurrentTexts()->ServiceRun, "Run A");
}

}  // namespace
}  // namespace ombrel
