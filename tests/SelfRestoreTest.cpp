// Given tasks with SelfExec, `MivoSvr run` writes a self-restoring archive: the restore program
// (the shipped template "Restore", a template copied from Templet/, or one the front-end writes)
// with the archive behind it. The .exe lists and restores its files, asks for the password, reads
// further volumes beside it, speaks the language the title carries, and refuses damaged input.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "archive/ArchiveReader.h"
#include "archive/SelfRestoreBlock.h"
#include "job/SelfRestore.h"
#include "lang/pLang.h"
#include "tests/support/TestFiles.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using ombrel::testing::ReadFileBytes;

struct Result {
  int exitCode;
  std::string out;
};

class SelfRestoreTest : public ::testing::Test {
 protected:
  SelfRestoreTest() {
    // A folder of its own (mkdtemp): runs of the same test side by side never meet.
    std::string pattern = (fs::temp_directory_path() / "ombrel-selfrestore-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    home_ = pattern;
    fs::create_directories(home_ / "src" / "sub");
    fs::create_directories(home_ / "dest");
  }
  ~SelfRestoreTest() override { fs::remove_all(home_); }

  std::string Home() const { return home_.string() + "/"; }
  std::string Dest() const { return Home() + "dest/"; }

  // A task named T writing T.exe (no date or time in the name) into dest/.
  void WriteTask(const std::string& extra) {
    std::ofstream(home_ / "Mivo.tsk", std::ios::binary)
        << "[T]\nPathCount=1\nPath0=" << Home() << "src\nFileH=T\nFileD=0\nFileT=0\nLocalPath="
        << Dest() << "\nSelfExec=1\n" << extra;
  }

  fs::path MakeSource(const std::string& relative, std::size_t size) {
    std::mt19937 random(static_cast<unsigned>(size));
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(random() % 7 == 0 ? random() : 'a');
    fs::path path = home_ / "src" / relative;
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  // Runs a shell command line with `input` on standard input; output and errors together.
  Result Shell(const std::string& command, const std::string& input = "") {
    fs::path in = home_ / "stdin", out = home_ / "stdout";
    std::ofstream(in, std::ios::binary) << input;
    int status = std::system((command + " <'" + in.string() + "' >'" + out.string() + "' 2>&1").c_str());
    return Result{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFileBytes(out)};
  }
  Result RunTask() { return Shell("'" + std::string(MIVOSVR_PATH) + "' --home '" + Home() + "' run T"); }
  Result Exe(const std::string& args, const std::string& input = "") {
    return Shell("'" + Dest() + "T.exe' " + args, input);
  }

  nlohmann::json ZarList(const std::string& archive) {
#ifdef ZAR_PATH
    Result r = Shell("'" + std::string(ZAR_PATH) + "' list --json '" + archive + "'");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    return nlohmann::json::parse(r.out, nullptr, false);
#else
    (void)archive;
    return nlohmann::json();
#endif
  }

  // Restores into out/ and compares every source file with its restored copy, times included.
  void ExpectRestoredCopies() {
    for (const auto& entry : fs::recursive_directory_iterator(home_ / "src")) {
      if (!entry.is_regular_file()) continue;
      fs::path copy = home_ / "out" / fs::relative(entry.path(), "/");
      ASSERT_TRUE(fs::exists(copy)) << copy;
      EXPECT_EQ(ReadFileBytes(copy), ReadFileBytes(entry.path())) << copy;
      auto delta = fs::last_write_time(copy) - fs::last_write_time(entry.path());
      EXPECT_LE(std::chrono::abs(delta), std::chrono::seconds(2)) << copy;
    }
  }

  fs::path home_;
};

TEST_F(SelfRestoreTest, RestoreTemplateMakesAnExeThatListsAndRestores) {
  MakeSource("a.txt", 10);
  MakeSource("sub/b.bin", 70000);
  MakeSource("empty", 0);
  WriteTask("Templet=Restore\nComment=1\nCommentText=weekly set\n");
  Result run = RunTask();
  ASSERT_EQ(run.exitCode, 0) << run.out;

  // The service's template is written out, executable, and is the program in front.
  fs::path templ = home_ / "Templet" / "Restore.exe";
  ASSERT_TRUE(fs::exists(templ));
  EXPECT_EQ(fs::status(templ).permissions() & fs::perms::all, fs::perms(0755));
  fs::path exe = Dest() + "T.exe";
  EXPECT_NE(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::status(exe).permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
  EXPECT_EQ(ReadFileBytes(exe).substr(0, fs::file_size(templ)), ReadFileBytes(templ));

  nlohmann::json list = ZarList(exe.string());
  if (!list.is_null()) {
    EXPECT_EQ(list["startOffset"], fs::file_size(templ));
    std::string title = list["title"];
    EXPECT_TRUE(title.ends_with("|weekly set||")) << title;
  }

  Result shown = Exe("");
  EXPECT_EQ(shown.exitCode, 0) << shown.out;
  for (const char* text : {"Task Name: T", "Comment: weekly set", "sub/b.bin", "a.txt", "--restore",
                           "--to FOLDER"})
    EXPECT_NE(shown.out.find(text), std::string::npos) << text << "\n" << shown.out;

  Result restored = Exe("--to '" + Home() + "out'");
  EXPECT_EQ(restored.exitCode, 0) << restored.out;
  EXPECT_NE(restored.out.find("Restore complete. 3 restored"), std::string::npos) << restored.out;
  ExpectRestoredCopies();
  if (::geteuid() == 0) {
    // This format keeps no modes: as root the program makes every file 0600 and folder 0700.
    const fs::path sub = home_ / "out" / fs::relative(home_ / "src" / "sub", "/");
    EXPECT_EQ(fs::status(sub / "b.bin").permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_EQ(fs::status(sub).permissions() & fs::perms::all, fs::perms(0700));
  }

  // An existing template is kept as it is.
  std::ofstream(templ, std::ios::binary | std::ios::app) << "x";
  auto size = fs::file_size(templ);
  ASSERT_EQ(RunTask().exitCode, 0);
  EXPECT_EQ(fs::file_size(templ), size);
}

TEST_F(SelfRestoreTest, RestoreModesChooseFilesByPresenceAndTime) {
  MakeSource("old.txt", 5);
  MakeSource("new.txt", 6);
  MakeSource("gone.txt", 7);
  WriteTask("Templet=Restore\n");
  ASSERT_EQ(RunTask().exitCode, 0);
  const fs::path out = home_ / "out";
  auto prepare = [&] {
    fs::remove_all(out);
    ASSERT_EQ(Exe("--to '" + out.string() + "' --names-only").exitCode, 0);
    // old.txt is changed later than the archive's copy, new.txt earlier, gone.txt is removed.
    auto now = fs::file_time_type::clock::now();
    std::ofstream(out / "old.txt") << "local";
    fs::last_write_time(out / "old.txt", now + std::chrono::hours(1));
    std::ofstream(out / "new.txt") << "local";
    fs::last_write_time(out / "new.txt", now - std::chrono::hours(24 * 400));
    fs::remove(out / "gone.txt");
  };
  struct Case {
    const char* mode;
    bool oldRestored, newRestored, goneRestored;
  } cases[] = {{"all", true, true, true},
               {"no-overwrite", false, false, true},
               {"newer", false, true, true},
               {"existing", true, true, false},
               {"existing-newer", false, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    prepare();
    Result r = Exe("--to '" + out.string() + "' --names-only --mode " + c.mode);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(ReadFileBytes(out / "old.txt") != "local", c.oldRestored);
    EXPECT_EQ(ReadFileBytes(out / "new.txt") != "local", c.newRestored);
    EXPECT_EQ(fs::exists(out / "gone.txt"), c.goneRestored);
  }
}

TEST_F(SelfRestoreTest, SplitArchiveReadsVolumesBesideTheExeAndNamesAMissingOne) {
  MakeSource("big.bin", 3 * 1024 * 1024);
  MakeSource("small.txt", 100);
  WriteTask("Templet=Restore\nCompressRate=0\nVolume=1\nVolSize=1024\n");
  Result run = RunTask();
  ASSERT_EQ(run.exitCode, 0) << run.out;
  ASSERT_TRUE(fs::exists(Dest() + "T.002"));
  ASSERT_TRUE(fs::exists(Dest() + "T.003"));
  EXPECT_EQ(ReadFileBytes(Dest() + "T.002").substr(0, 3), "KW3");

  Result restored = Exe("--to '" + Home() + "out'");
  EXPECT_EQ(restored.exitCode, 0) << restored.out;
  ExpectRestoredCopies();

  fs::rename(Dest() + "T.003", Home() + "T.003");
  fs::remove_all(home_ / "out");
  Result missing = Exe("--to '" + Home() + "out'");
  EXPECT_NE(missing.exitCode, 0);
  EXPECT_NE(missing.out.find("volume 3 is missing: " + Dest() + "T.003"), std::string::npos)
      << missing.out;
}

TEST_F(SelfRestoreTest, LanguageBlockCarriesTheTextsTheExeShows) {
  MakeSource("a.txt", 10);
  // The first file does not compress: its blocks are stored, and they decode under any password.
  std::mt19937 random(7);
  std::string noise(40000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  std::ofstream(home_ / "src" / "0.bin", std::ios::binary) << noise;
  std::ofstream(home_ / "Mivo.Ini") << "[Common]\nLanguage=Deutsch\n";
  std::ofstream(home_ / "MivoSvr.lng")
      << "[English]\nNormalTplList=Normal\n[Deutsch]\nSelfRest_Task1=Aufgabe:\n"
         "SelfRest_Comp0=Fertig.\nSelfRest_PwEr0=Falsches Kennwort!\nSelfRest_Caption=Ombrel-Wiederherstellung\n"
         "FontSize=10\n";
  WriteTask("Templet=Restore\nUsePassword=1\nPassword=stored\nShift=geheim\n");
  Result run = RunTask();
  ASSERT_EQ(run.exitCode, 0) << run.out;

  nlohmann::json list = ZarList(Dest() + "T.exe");
  if (!list.is_null()) {
    std::vector<std::string> fields = SplitTitleFields(std::string(list["title"]));
    ASSERT_EQ(fields.size(), kTitleFieldCount + kSelfRestoreItemCount);
    EXPECT_EQ(fields[4], "Deutsch");
    EXPECT_EQ(fields[5], "Ombrel-Wiederherstellung - ");
    EXPECT_EQ(fields[4 + SelfRestoreItemIndex("SelfRest_Task1")], "Aufgabe:");
    EXPECT_EQ(fields[4 + SelfRestoreItemIndex("FontSize")], "10");
    EXPECT_EQ(fields[4 + SelfRestoreItemIndex("SelfRest_Modify")], "Self-Restore archive is corrupted!");
    EXPECT_EQ(fields[4 + SelfRestoreItemIndex(kSelfRestoreContactMail)], "support@ombrel.example");
  }

  Result shown = Exe("");
  EXPECT_NE(shown.out.find("Aufgabe: T"), std::string::npos) << shown.out;
  Result wrong = Exe("--to '" + Home() + "out'", "falsch\n");
  EXPECT_NE(wrong.exitCode, 0);
  EXPECT_NE(wrong.out.find("Falsches Kennwort!"), std::string::npos) << wrong.out;
  EXPECT_FALSE(fs::exists(home_ / "out" / fs::relative(home_ / "src" / "a.txt", "/")));
  EXPECT_FALSE(fs::exists(home_ / "out" / fs::relative(home_ / "src" / "0.bin", "/")));
  Result right = Exe("--to '" + Home() + "out'", "geheim\n");
  EXPECT_EQ(right.exitCode, 0) << right.out;
  EXPECT_NE(right.out.find("Fertig."), std::string::npos) << right.out;
  ExpectRestoredCopies();
}

// A sealed archive's restore program speaks the language of the title's block as the first
// format's does. The title of an encrypted one is encrypted with everything else: the program
// part carries the block in clear as well, so the password is refused in the archive's language.
TEST_F(SelfRestoreTest, ASealedArchiveSpeaksTheLanguageOfItsTitle) {
  MakeSource("a.txt", 10);
  MakeSource("sub/b.bin", 900000);  // more than one chunk: the damage below is not in the title's
  std::ofstream(home_ / "Mivo.Ini") << "[Common]\nLanguage=Deutsch\n";
  std::ofstream(home_ / "MivoSvr.lng")
      << "[English]\nNormalTplList=Normal\n[Deutsch]\nSelfRest_Task1=Aufgabe:\nSelfRest_Comp0=Fertig.\n"
         "SelfRest_PwEr0=Falsches Kennwort!\nSelfRest_Modify=Das Archiv ist defekt!\n"
         "SelfRest_Errs0=Fehler beim Wiederherstellen!\nError=Fehler\nSelfRest_Title=Ombrel-Wiederherstellung\n";
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "not encrypted");
    fs::remove_all(home_ / "dest");
    fs::create_directories(home_ / "dest");
    WriteTask(std::string("Templet=Restore\nArchiveFormat=2\n") +
              (encrypted ? "UsePassword=1\nPassword=stored\nShift=geheim\n" : ""));
    Result run = RunTask();
    ASSERT_EQ(run.exitCode, 0) << run.out;
    const std::string input = encrypted ? "geheim\n" : "";

    Result shown = Exe("");
    EXPECT_EQ(shown.exitCode, 0) << shown.out;
    EXPECT_NE(shown.out.find("Ombrel-Wiederherstellung"), std::string::npos) << shown.out;
    EXPECT_EQ(shown.out.find("Aufgabe: T") != std::string::npos, !encrypted) << shown.out;
    fs::remove_all(home_ / "out");
    if (encrypted) {
      Result wrong = Exe("--to '" + Home() + "out'", "falsch\n");
      EXPECT_NE(wrong.exitCode, 0);
      EXPECT_NE(wrong.out.find("Fehler: Falsches Kennwort!"), std::string::npos) << wrong.out;
      EXPECT_FALSE(fs::exists(home_ / "out" / fs::relative(home_ / "src", "/")));
    }
    Result right = Exe("--to '" + Home() + "out'", input);
    EXPECT_EQ(right.exitCode, 0) << right.out;
    EXPECT_NE(right.out.find("Fertig."), std::string::npos) << right.out;
    ExpectRestoredCopies();

    // A flipped byte in the archive's last chunk: found, and told in the archive's language.
    std::string bytes = ReadFileBytes(home_ / "dest" / "T.exe");
    ASSERT_GT(bytes.size(), 200000u);
    bytes[bytes.size() - 12 - 40] ^= 1;
    std::ofstream(home_ / "dest" / "T.exe", std::ios::binary | std::ios::trunc) << bytes;
    fs::remove_all(home_ / "out");
    Result damaged = Exe("--to '" + Home() + "out'", input);
    EXPECT_NE(damaged.exitCode, 0);
    EXPECT_NE(damaged.out.find("Fehler: Das Archiv ist defekt!"), std::string::npos) << damaged.out;
    EXPECT_NE(damaged.out.find("Fehler beim Wiederherstellen!"), std::string::npos) << damaged.out;
    Result tested = Exe("--test", input);
    EXPECT_NE(tested.exitCode, 0);
    EXPECT_NE(tested.out.find("Das Archiv ist defekt!"), std::string::npos) << tested.out;
  }
}

TEST_F(SelfRestoreTest, NormalTemplateIsWrittenByTheFrontEnd) {
  MakeSource("a.txt", 10);
  ASSERT_EQ(std::system(("mkdir -p '" + Home() + "Templet'").c_str()), 0);
  // The stand-in front-end records its arguments and copies a restore program over the file at
  // the path (keeping that file's mode, as cp does).
  WriteTask("Templet=Restore\n");
  ASSERT_EQ(RunTask().exitCode, 0);  // writes Templet/Restore.exe
  std::ofstream(home_ / "Mivo.exe")
      << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> '" << Home() << "args'; done\n"
      << "cp '" << Home() << "Templet/Restore.exe' \"$1\"\n";
  fs::permissions(home_ / "Mivo.exe", fs::perms(0755));
  std::ofstream(home_ / "MivoSvr.lng") << "[English]\nNormalTplList=Normal,Classic\n";
  fs::copy_file(home_ / "Templet" / "Restore.exe", home_ / "Templet" / "classic.exe");

  struct Case {
    const char* templet;
    bool frontEnd;
  } cases[] = {{"Normal", true}, {"Classic", true}, {"classic", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.templet);
    fs::remove(home_ / "args");
    WriteTask(std::string("Templet=") + c.templet + "\n");
    Result run = RunTask();
    ASSERT_EQ(run.exitCode, 0) << run.out;
    // The front-end writes into the run's temporary name, which becomes T.exe when complete.
    const std::string args = ReadFileBytes(home_ / "args");
    if (c.frontEnd) {
      EXPECT_EQ(args.rfind(Dest() + ".T.exe.", 0), 0u) << args;
      EXPECT_NE(args.find(".part\n/e\n"), std::string::npos) << args;
    } else {
      EXPECT_EQ(args, "");
    }
    Result test = Exe("--test");
    EXPECT_EQ(test.exitCode, 0) << test.out;
  }

  // A destination with two blanks, quotes and " /e " in its path reaches the front-end whole, as
  // the second of three arguments.
  const std::string odd = Home() + "d  \"q' /e x/";
  fs::create_directories(odd);
  fs::remove(home_ / "args");
  std::ofstream(home_ / "Mivo.tsk", std::ios::binary)
      << "[T]\nPathCount=1\nPath0=" << Home() << "src\nFileH=T\nFileD=0\nFileT=0\nLocalPath=" << odd
      << "\nSelfExec=1\nTemplet=Normal\n";
  Result run = RunTask();
  ASSERT_EQ(run.exitCode, 0) << run.out;
  const std::string args = ReadFileBytes(home_ / "args");
  EXPECT_EQ(args.rfind(odd + ".T.exe.", 0), 0u) << args;
  EXPECT_NE(args.find(".part\n/e\n"), std::string::npos) << args;
  EXPECT_TRUE(fs::is_regular_file(odd + "T.exe"));
}

TEST_F(SelfRestoreTest, MissingProgramFailsTheRunAndLeavesNothing) {
  MakeSource("a.txt", 10);
  struct Case {
    const char* name;
    std::string keys;
  } cases[] = {{"no such template", "Templet=Nothing\n"},
               {"name leaving the folder", "Templet=../Templet/Restore\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteTask(c.keys);
    Result run = RunTask();
    EXPECT_EQ(run.exitCode, 2) << run.out;
    EXPECT_TRUE(fs::is_empty(home_ / "dest"));
  }
  // A front-end that is there but writes nothing fails the run as well.
  std::ofstream(home_ / "Mivo.exe") << "#!/bin/sh\nexit 0\n";
  fs::permissions(home_ / "Mivo.exe", fs::perms(0755));
  WriteTask("Templet=Normal\n");
  Result run = RunTask();
  EXPECT_EQ(run.exitCode, 2) << run.out;
  EXPECT_TRUE(fs::is_empty(home_ / "dest"));
}

TEST_F(SelfRestoreTest, NormalTemplateWithoutFrontEndIsTheBuiltInProgram) {
  // Without Mivo.exe the default template gives a working self-restoring archive, from the kept
  // Templet/Restore.exe or, when that file is empty, from the program's own copy.
  MakeSource("a.txt", 30000);
  for (bool usableTemplate : {true, false}) {
    SCOPED_TRACE(usableTemplate ? "Templet/Restore.exe usable" : "Templet/Restore.exe empty");
    WriteTask("Templet=Normal\n");
    if (!usableTemplate) {
      fs::create_directories(home_ / "Templet");
      std::ofstream(home_ / "Templet" / "Restore.exe", std::ios::trunc).close();
    }
    Result run = RunTask();
    ASSERT_EQ(run.exitCode, 0) << run.out;
    Result test = Exe("--test");
    EXPECT_EQ(test.exitCode, 0) << test.out;
    fs::remove_all(home_ / "out");
    Result restored = Exe("--to '" + Home() + "out'");
    EXPECT_EQ(restored.exitCode, 0) << restored.out;
    ExpectRestoredCopies();
  }
}

TEST_F(SelfRestoreTest, DamagedArchiveAndBareProgramAreRefused) {
  MakeSource("a.txt", 40000);
  WriteTask("Templet=Restore\n");
  ASSERT_EQ(RunTask().exitCode, 0);
  const std::string exe = Dest() + "T.exe";
  const auto size = fs::file_size(exe);

  Result bare = Shell("'" + Home() + "Templet/Restore.exe'");
  EXPECT_EQ(bare.exitCode, 1);
  EXPECT_NE(bare.out.find("carries no archive"), std::string::npos) << bare.out;

  // A byte of the last entry's data changed, and the file cut short.
  {
    std::fstream f(exe, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(size - 100));
    f.put('\x5A');
  }
  Result flipped = Exe("--to '" + Home() + "out'");
  EXPECT_EQ(flipped.exitCode, 1);
  EXPECT_NE(flipped.out.find("Self-Restore archive is corrupted!"), std::string::npos) << flipped.out;
  fs::resize_file(exe, size - 20);
  Result cut = Exe("");
  EXPECT_EQ(cut.exitCode, 1);
  EXPECT_NE(cut.out.find("Self-Restore archive is corrupted!"), std::string::npos) << cut.out;
}

// The restore program names the real cause: a FIFO or a device is refused before it is opened (a
// FIFO would hang), a file that is no archive is not called "a restore program alone", damage in
// an archive that is not encrypted is damage rather than a wrong password, and an encrypted one
// without a password says so; --help shows --archive.
TEST_F(SelfRestoreTest, RestoreProgramNamesTheRealCause) {
  MakeSource("a.txt", 40000);
  WriteTask("Templet=Restore\n");
  ASSERT_EQ(RunTask().exitCode, 0);
  const std::string restore = "timeout 60 '" + Home() + "Templet/Restore.exe'";
  EXPECT_NE(Shell(restore + " --help").out.find("--archive"), std::string::npos);

  ASSERT_EQ(Shell("mkfifo '" + Home() + "fifo'").exitCode, 0);
  std::ofstream(home_ / "text.zar") << "This is a text file of some length, and no archive at all.";
  struct Case {
    std::string archive, message;
  };
  const std::vector<Case> cases = {
      {Home() + "fifo", "is not a regular file (a FIFO)"},
      {"/dev/zero", "is not a regular file (a device)"},
      {Home() + "text.zar", "not an archive of this product"},
      {Home() + "none.zar", "no such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    Result r = Shell(restore + " --archive '" + c.archive + "' --test");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("restore program alone"), std::string::npos) << r.out;
  }

  // The first compressed block of a file damaged in an archive without a password.
  nlohmann::json list = ZarList(Dest() + "T.exe");
  if (list.is_object()) {
    const auto& entry = list["entries"][1];
    const std::string name = entry["name"];
    const uint64_t payload = entry["offset"].get<uint64_t>() + 4 + name.size() + 4 + 4 + 4;
    {
      std::fstream f(Dest() + "T.exe", std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(payload + 2));
      f.write("\xff\x00\xff\x00\xff\x00", 6);
    }
    Result damaged = Exe("--to '" + Home() + "out'");
    EXPECT_EQ(damaged.exitCode, 1);
    EXPECT_EQ(damaged.out.find("Incorrect password"), std::string::npos) << damaged.out;
    EXPECT_NE(damaged.out.find("damaged"), std::string::npos) << damaged.out;
  }

  WriteTask("Templet=Restore\nUsePassword=1\nPassword=stored\nShift=geheim\n");
  ASSERT_EQ(RunTask().exitCode, 0);
  Result none = Exe("--to '" + Home() + "out'");
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_NE(none.out.find("encrypted, and no password was given"), std::string::npos) << none.out;
  EXPECT_FALSE(fs::exists(home_ / "out" / fs::relative(home_ / "src" / "a.txt", "/")));
}

TEST_F(SelfRestoreTest, ServiceStartWritesTheRestoreTemplate) {
  const std::string svr =
      "'" + std::string(MIVOSVR_PATH) + "' --console off --home '" + Home() + "'";
  ASSERT_EQ(std::system((svr + " >/dev/null 2>&1 </dev/null & echo $! > '" + Home() + "pid'").c_str()), 0);
  const fs::path templ = home_ / "Templet" / "Restore.exe";
  for (int k = 0; k < 300 && !fs::exists(templ); ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string pid = ReadFileBytes(home_ / "pid");
  Shell(svr + " ctl stop");
  // The service was started by a shell that is gone, so nobody reaps it: gone or a zombie is stopped.
  Shell("for k in $(seq 100); do case $(ps -o stat= -p " + pid + ") in ''|Z*) exit 0;; esac; sleep 0.1; done; kill -9 " +
        pid);
  ASSERT_TRUE(fs::exists(templ));
  EXPECT_EQ(fs::status(templ).permissions() & fs::perms::all, fs::perms(0755));
  Result bare = Shell("'" + templ.string() + "'");
  EXPECT_NE(bare.out.find("carries no archive"), std::string::npos) << bare.out;
}

// The block itself: "|" for English (exactly), all 48 items otherwise.
TEST(SelfRestoreTitle, EnglishGetsOneBarOtherNamesTheWholeBlock) {
  LanguageTexts texts;
  texts.LanguageName = "English";
  EXPECT_EQ(SelfRestoreTitleExtension(texts), "|");
  texts.LanguageName = "english";
  texts.SelfRest_Caption = "Cap";
  texts.SelfRest_Title = "Tit";
  texts.FontSize = 8;
  texts.FontCharset = 1;
  std::string block = SelfRestoreTitleExtension(texts);
  std::vector<std::string> fields = SplitTitleFields("|" + block);
  ASSERT_EQ(fields.size(), kSelfRestoreItemCount);
  EXPECT_EQ(fields[0], "english");
  EXPECT_EQ(fields[1], "Cap - ");
  EXPECT_EQ(fields[SelfRestoreItemIndex("SelfRest_Title")], "Tit - ");
  EXPECT_EQ(fields[SelfRestoreItemIndex("FontCharset")], "1");
  EXPECT_TRUE(block.ends_with("|"));
}

TEST(SelfRestoreTemplate, NormalTemplateTestIsExact) {
  struct Case {
    const char* templet;
    const char* list;
    bool normal;
  } cases[] = {{"Normal", "Normal", true},          {"Classic", "Normal,Classic", true},
               {"classic", "Normal,Classic", false}, {"Norm", "Normal", false},
               {"Classic", "Normal, Classic", false}, {"", "Normal", false},
               {"", "Normal,", true}};
  for (const Case& c : cases)
    EXPECT_EQ(IsNormalTemplate(c.templet, c.list), c.normal) << c.templet << " in " << c.list;
}

}  // namespace
}  // namespace ombrel
