// zar: create, list, test and extract archives of the product's format, plain, split over
// volumes, or behind a self-restore program.
#include <CLI/CLI.hpp>
#include <iostream>
#include <map>

#include "archive/ListPassword.h"
#include "platform/Terminal.h"
#include "tools/zar/Zar.h"

namespace {

// Passwords never come from the command line, where other users of the machine can see them.
bool ReadPassword(bool wanted, std::string& password) {
  if (!wanted) return true;
  if (ombrel::platform::IsTerminal(ombrel::platform::StandardStream::kInput))
    std::cerr << "Password: " << std::flush;
  if (!ombrel::platform::ReadSecretLine(password) || password.empty()) {
    std::cerr << "zar: no password on standard input\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ombrel::zar;
  using ombrel::TRestoreMode;
  CLI::App app{"zar: create, list, test and extract Ombrel archives"};
  app.require_subcommand(1);

  if (!ombrel::SetListPasswordFromEnvironment()) {
    std::cerr << "zar: " << ombrel::ListPasswordSettingError() << "\n";
    return 2;
  }

  CreateOptions create;
  bool createPassword = false;
  auto* createCmd = app.add_subcommand("create", "Build an archive from source specifications");
  createCmd->add_option("archive", create.archive, "Archive file to write (.zar)")->required();
  createCmd
      ->add_option("sources", create.specs,
                   "Files and folders (a folder stands for every file below it), or masks "
                   "(\"folder/*.txt\"; \"folder/*.txt /s\" for the folders below as well)")
      ->required();
  createCmd->add_option("--level", create.level, "Compression: 0 none, 1 fastest, 2 default, 3 max")
      ->check(CLI::Range(0, 3));
  createCmd->add_option("--volume-size", create.volumeKiB, "Volume size in KiB (0: one volume)")
      ->check(CLI::Range(int64_t{0}, int64_t{2097151}));
  createCmd->add_flag("--incremental", create.incremental,
                      "Only files whose archive flag is set (clears it as well)");
  createCmd->add_flag("--clear-archive-flag", create.clearArchiveFlag,
                      "Clear the archive flag of every file handled");
  createCmd->add_option("--title", create.title, "Text stored in the archive header");
  createCmd->add_flag("--password-stdin", createPassword,
                      "Encrypt the file entries with a password read from standard input");
  createCmd->add_option("--end-flag", create.endFlag, "End tag of the trailers (4 characters)")
      ->check([](const std::string& v) {
        return v.size() == 4 ? std::string() : std::string("the end flag has 4 characters");
      });
  createCmd->add_flag("--pause", create.pause, "Ask on the terminal before each further volume");
  createCmd
      ->add_option("--home", create.home,
                   "Folder of the archive-state store (default: the folder of zar)")
      ->envname("OMBREL_HOME");
  createCmd
      ->add_option("--self-restore", create.selfRestore,
                   "Put this restore program in front of the archive (a self-restoring archive)")
      ->check(CLI::ExistingFile);
  createCmd
      ->add_option("--format", create.format,
                   "Archive format: 2 sealed (authenticated, AES-256-GCM with a password; the "
                   "default), 1 the first format (for readers that know only it; not confidential)")
      ->check(CLI::Range(1, 2));
  createCmd->add_option("--threads", create.threads, "Compression threads (0: one per processor)")
      ->check(CLI::Range(0, 256));

  ReadOptions list;
  bool listJson = false, listPassword = false;
  auto* listCmd = app.add_subcommand("list", "Show the title, header figures and entries");
  listCmd->add_option("archive", list.archive, "Volume 1 of the archive")->required();
  listCmd->add_flag("--json", listJson, "Print JSON");
  listCmd->add_flag("--password-stdin", listPassword, "Read the entries' password from stdin");

  ReadOptions test;
  bool testPassword = false, testJson = false;
  auto* testCmd = app.add_subcommand("test", "Read and check every volume and every block");
  testCmd->add_option("archive", test.archive, "Volume 1 of the archive")->required();
  testCmd->add_flag("--password-stdin", testPassword, "Read the entries' password from stdin");
  testCmd->add_flag("--json", testJson, "Print the result as JSON");
  testCmd->add_option("--threads", test.threads, "Inflating threads (0: one per processor)")
      ->check(CLI::Range(0, 256));

  ExtractOptions extract;
  bool extractPassword = false;
  auto* extractCmd = app.add_subcommand("extract", "Restore the files with their times");
  extractCmd->add_option("archive", extract.archive, "Volume 1 of the archive")->required();
  extractCmd->add_option("patterns", extract.patterns,
                         "Extract only the entries these select: a name, a folder (everything "
                         "below it), or a pattern with * and ?");
  extractCmd->add_option("-C", extract.folder,
                         "Folder to restore into, each file at its whole path below it "
                         "(default: the current folder; -C / restores to the original places)");
  extractCmd->add_flag("--names-only", extract.namesOnly,
                       "Put every file into the folder by its name alone; a second file of the "
                       "same name is refused, never written over the first");
  bool fullPathKept = false;
  extractCmd->add_flag("--full-path", fullPathKept, "Whole paths below the folder (the default)");
  std::map<std::string, TRestoreMode> modes{{"all", ombrel::rmAll},
                                            {"no-overwrite", ombrel::rmNoOverwrite},
                                            {"newer", ombrel::rmNewer},
                                            {"existing", ombrel::rmExisting},
                                            {"existing-newer", ombrel::rmExistingNewer}};
  extractCmd->add_option("--mode", extract.mode, "all|no-overwrite|newer|existing|existing-newer")
      ->transform(CLI::CheckedTransformer(modes, CLI::ignore_case));
  extractCmd->add_option("--threads", extract.threads, "Inflating threads (0: one per processor)")
      ->check(CLI::Range(0, 256));
  extractCmd->add_flag("--password-stdin", extractPassword,
                       "Read the entries' password from stdin");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  if (*createCmd) {
    if (!ReadPassword(createPassword, create.password)) return 2;
    return CreateCommand(create);
  }
  if (*listCmd) {
    if (!ReadPassword(listPassword, list.password)) return 2;
    return ListCommand(list, listJson);
  }
  if (*testCmd) {
    if (!ReadPassword(testPassword, test.password)) return 2;
    return TestCommand(test, testJson);
  }
  if (!ReadPassword(extractPassword, extract.password)) return 2;
  return ExtractCommand(extract);
}
