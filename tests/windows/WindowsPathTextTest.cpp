// Given real files on Windows (under Wine in CI): texts become paths and paths texts through the
// platform's helpers without the ANSI code page, for names in every language, names Windows takes
// only in the "\\?\" form and paths over 260 characters; a task file's text that is not UTF-8 is
// read in the ANSI code page; an entry restored to its original place goes back to its drive or
// share; and the service's secrets get an access list of the system and the administrators only.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive/RestorePath.h"
#include "ini/Profile.h"
#include "platform/FileSystem.h"
#include "platform/PathText.h"
#include "platform/ProgramStart.h"
#include "platform/windows/WindowsText.h"
#include "tests/support/TestFiles.h"
#include "tools/common/Extract.h"
// After <windows.h>, which they need.
#include <aclapi.h>
#include <sddl.h>

namespace ombrel {
namespace {

using platform::PathFromUtf8;
using platform::Utf8FromPath;

class WindowsPathTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::NewFileSystem({});
    ASSERT_TRUE(made.ok()) << made.status().message();
    fs_ = std::move(*made);
    home_ = Utf8FromPath(std::filesystem::absolute(folder_.path()));
  }
  std::string Home() const { return home_ + "/"; }
  void Write(const std::string& path, const std::string& content) {
    std::ofstream(PathFromUtf8(path), std::ios::binary) << content;
  }
  std::string Read(const std::string& path) {
    auto file = fs_->OpenForRead(path);
    if (!file.ok()) return "(" + file.status().message() + ")";
    std::string data(1000, '\0');
    auto got = (*file)->Read(data.data(), data.size());
    data.resize(got.ok() ? *got : 0);
    return data;
  }

  testing::TempFolder folder_;
  std::unique_ptr<platform::FileSystem> fs_;
  std::string home_;
};

TEST_F(WindowsPathTextTest, NamesInEveryLanguageRoundTrip) {
  const std::vector<std::string> names = {"café.txt", "報告書.txt", "한국어.txt", "🎉 party.txt", "trailing dot.",
                                          "trailing blank ", "CON", "nul.txt"};
  for (const std::string& name : names) Write(Home() + name, name);
  auto listed = fs_->ListFolder(home_);
  ASSERT_TRUE(listed.ok()) << listed.status().message();
  std::vector<std::string> found;
  for (const auto& entry : *listed) found.push_back(entry.name);
  for (const std::string& name : names) {
    EXPECT_NE(std::find(found.begin(), found.end(), name), found.end()) << name;
    EXPECT_EQ(Read(Home() + name), name);
    EXPECT_EQ(Utf8FromPath(PathFromUtf8(Home() + name)), Home() + name);
  }
  // Removed through the platform too: the library's remove_all, which the temporary folder uses,
  // reaches "CON" or "name." only by their plain names and does not come back under Wine.
  for (const std::string& name : names) EXPECT_TRUE(fs_->DeleteFile(Home() + name).ok()) << name;
}

TEST_F(WindowsPathTextTest, PathsOverTwoHundredSixtyCharacters) {
  std::string deep = home_;
  while (deep.size() < 300) deep += "/" + std::string(60, 'x') + "é";
  std::error_code ec;
  std::filesystem::create_directories(PathFromUtf8(deep), ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::string file = deep + "/long.txt";
  Write(file, "deep");
  EXPECT_EQ(Read(file), "deep");
  auto info = fs_->Stat(file);
  ASSERT_TRUE(info.ok()) << info.status().message();
  EXPECT_EQ(info->size, 4u);
  EXPECT_TRUE(PathFromUtf8(file).native().starts_with(L"\\\\?\\"));
  EXPECT_EQ(Utf8FromPath(PathFromUtf8(file)), file);
  EXPECT_EQ(Utf8FromPath(PathFromUtf8("//server/share/" + std::string(300, 'y'))), "//server/share/" + std::string(300, 'y'));
}

TEST_F(WindowsPathTextTest, TextsThatAreNotUtf8AreInTheAnsiCodePage) {
  if (::GetACP() != 1252) GTEST_SKIP() << "the cases are written for the ANSI code page 1252";
  EXPECT_EQ(PathFromUtf8("caf\xe9.txt").native(), L"caf\u00e9.txt");
  std::string note;
  EXPECT_EQ(platform::Utf8FromSystemText("Path0=D:\\Donn\xe9" "es\r\n", note), "Path0=D:\\Données\r\n");
  EXPECT_NE(note.find("ANSI code page 1252"), std::string::npos) << note;
  EXPECT_EQ(platform::Utf8FromSystemText("Path0=D:\\Données\r\n", note), "Path0=D:\\Données\r\n");
  EXPECT_EQ(note, "");
  // And back, for a reader of the older programs' text: what the code page lacks stays UTF-8 (no
  // best-fit "e" for "ę"), and a text that is not UTF-8 is in the code page already.
  EXPECT_EQ(platform::SystemTextFromUtf8("My Langç"), "My Lang\xe7");
  EXPECT_EQ(platform::SystemTextFromUtf8("Język"), "Język");
  EXPECT_EQ(platform::SystemTextFromUtf8("My Lang\xe7"), "My Lang\xe7");
  EXPECT_EQ(platform::SystemTextFromUtf8(""), "");

  Write(Home() + "ansi.tsk", "[Docs]\r\nPath0=D:\\Donn\xe9" "es\r\n");
  const ini::ProfileFile file = ini::ProfileFile::Load(Home() + "ansi.tsk");
  EXPECT_EQ(file.ReadString("Docs", "Path0", ""), "D:\\Données");
  EXPECT_NE(file.Note(), "");
}

TEST_F(WindowsPathTextTest, OriginalPlacesKeepTheirDriveOrShare) {
  struct Case {
    std::string name;
    std::string root;
    std::vector<std::string> rest;
  };
  const std::vector<Case> cases = {
      {"C:\\Users\\Anna\\x.txt", "C:/", {"Users", "Anna", "x.txt"}},
      {"d:/Données/y.txt", "d:/", {"Données", "y.txt"}},
      {"\\\\server\\share\\plans\\z.txt", "//server/share/", {"plans", "z.txt"}},
      {"/home/anna/w.txt", "/", {"home", "anna", "w.txt"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> components;
    std::string error;
    ASSERT_TRUE(RestoreComponents(c.name, components, error)) << c.name << ": " << error;
    EXPECT_EQ(OriginalRestoreRoot(c.name, components), c.root) << c.name;
    EXPECT_EQ(components, c.rest) << c.name;
  }
  const auto roots = platform::RootFolders();
  EXPECT_NE(std::find(roots.begin(), roots.end(), "C:/"), roots.end());
}

// The access list of `path`: whether it is protected, and the SIDs it allows, as SDDL texts.
std::vector<std::string> AllowedSids(const std::string& path, bool& isProtected) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  std::vector<std::string> sids;
  std::wstring wide = platform::windows::WidePath(path);
  if (::GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS) {
    return {"(unreadable)"};
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  isProtected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD k = 0; dacl != nullptr && k < dacl->AceCount; ++k) {
    void* ace = nullptr;
    if (!::GetAce(dacl, k, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
      sids.push_back("(not an allowing entry)");
      continue;
    }
    wchar_t* text = nullptr;
    if (::ConvertSidToStringSidW(&allowed->SidStart, &text)) {
      sids.push_back(platform::windows::Narrow(text));
      ::LocalFree(text);
    }
  }
  ::LocalFree(descriptor);
  std::sort(sids.begin(), sids.end());
  return sids;
}

TEST_F(WindowsPathTextTest, SecretsAreTheSystemsAndTheAdministratorsOnly) {
  // Wine keeps a file's access list only as its Unix mode bits and gives back one made from them.
  if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr)
    GTEST_SKIP() << "Wine keeps no access lists on files";
  const std::vector<std::string> expected = {"S-1-5-18", "S-1-5-32-544"};  // SYSTEM, Administrators
  ASSERT_TRUE(platform::WritePrivateFile(Home() + "Console.token", "{}").ok());
  ASSERT_TRUE(ini::WriteProfileString(Home() + "Mivo.tsk", "Docs", "Path0", "C:\\Data").ok());
  Write(Home() + "kept.tsk", "[Docs]\r\n");  // written before, with the folder's inherited list
  ASSERT_TRUE(ini::WriteProfileString(Home() + "kept.tsk", "Docs", "Path0", "C:\\Data").ok());
  for (const std::string name : {"Console.token", "Mivo.tsk", "kept.tsk"}) {
    bool isProtected = false;
    EXPECT_EQ(AllowedSids(Home() + name, isProtected), expected) << name;
    EXPECT_TRUE(isProtected) << name;
  }
  EXPECT_EQ(ini::ProfileFile::Load(Home() + "kept.tsk").ReadString("Docs", "Path0", ""), "C:\\Data");
}

}  // namespace
}  // namespace ombrel
