// zar: create, list, test and extract archives of the product's format, plain, split over
// volumes, or behind a self-restore program.
//
// Exit codes as tar's: 0 done; 1 done, but something was left out, refused or changed (each named
// on standard error); 2 a failure or a usage error (with the usage line).
#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include "archive/ListPassword.h"
#include "archive/ShownText.h"
#include "platform/PathText.h"
#include "platform/Terminal.h"
#include "tools/zar/Zar.h"
#include "tools/zar/ZarFiles.h"

#ifndef OMBREL_VERSION
// Used when the build passes no version of its own. It has to be a string literal or convert to a
// string, since main appends it to "zar " for --version.
#define OMBREL_VERSION "0.0.0.0"
#endif

namespace {

// Covers failed commands and usage errors alike. The value 1 is kept apart for a command that
// finished but left something out, so scripts can tell the two cases.
constexpr int kExitFailed = 2;

// Printed on standard error after the message of each usage error, so standard output carries
// nothing but a command's own results.
constexpr const char* kUsage =
    "Usage: zar create [OPTIONS] ARCHIVE SOURCE...   (ARCHIVE - writes to standard output)\n"
    "       zar list [-v] [--json] ARCHIVE\n"
    "       zar test [--json] ARCHIVE\n"
    "       zar extract [OPTIONS] ARCHIVE [PATTERN...] (ARCHIVE - reads standard input)\n"
    "       zar --help | zar COMMAND --help | zar --version\n";

// Lines of a file ("-": standard input), for -T and --exclude-from; empty lines are skipped and a
// CR before the line end is dropped. False when the file cannot be read.
bool ReadLines(const std::string& path, std::vector<std::string>& lines) {
  // Declared outside the branch because `in` may point to it until the last line is read.
  std::ifstream file;
  std::istream* in = &std::cin;
  if (path != "-") {
    // Binary mode hands over line ends unchanged on every platform, which is why the CR is dropped
    // by hand below.
    file.open(ombrel::platform::PathFromUtf8(path), std::ios::binary);
    if (!file) return false;
    in = &file;
  }
  std::string line;
  while (std::getline(*in, line)) {
    // The CR goes before the test for emptiness: "a.txt\r" becomes "a.txt", and a line holding
    // only "\r" becomes empty and is skipped. Spaces are kept, so a line of blanks still counts as
    // an entry.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  // The loop ends with the fail bit set even after a good read to the end, so only the bad bit
  // tells a real read error. Lines read before such an error stay in `lines`.
  return !in->bad();
}

// The archive argument of a reader: "-" is standard input (kept in a private file while the
// command runs); a folder or a missing file is named as such before anything else happens.
bool ResolveArchive(std::string& archive, bool passwordOnInput) {
  if (archive == "-") {
    // The copy reads standard input to its end, which would leave nothing for ReadPassword, so the
    // pair is refused before a byte is consumed.
    if (passwordOnInput) {
      std::cerr << "zar: the archive and the password cannot both come from standard input\n";
      return false;
    }
    std::string error;
    // Replaces "-" in the caller's options with the path of the copy, so the command afterwards
    // opens it like any other file. On failure the name becomes empty, which is what the next two
    // lines test.
    archive = ombrel::zar::SpoolStandardInput(error);
    if (archive.empty()) std::cerr << "zar: " << error << "\n";
    return !archive.empty();
  }
  std::error_code ec;
  // The overload with an error code does not throw. A status that cannot be determined counts as
  // not existing, so a path that cannot be reached is also reported as "no such file".
  const auto status = std::filesystem::status(ombrel::platform::PathFromUtf8(archive), ec);
  if (std::filesystem::is_directory(status)) {
    std::cerr << "zar: " << ombrel::ShownText(archive) << " is a folder, not an archive\n";
    return false;
  }
  if (!std::filesystem::exists(status)) {
    std::cerr << "zar: " << ombrel::ShownText(archive) << ": no such file\n";
    return false;
  }
  return true;
}

// Passwords never come from the command line, where other users of the machine can see them.
bool ReadPassword(bool wanted, std::string& password) {
  if (!wanted) return true;
  // The prompt appears only when someone is typing; a piped password gets none. It goes to
  // standard error so that a listing or JSON on standard output stays unmixed, and is flushed
  // because it has no line end.
  if (ombrel::platform::IsTerminal(ombrel::platform::StandardStream::kInput))
    std::cerr << "Password: " << std::flush;
  // An empty line counts as no password: going on with it would be a different request from the
  // one --password-stdin made.
  if (!ombrel::platform::ReadSecretLine(password) || password.empty()) {
    std::cerr << "zar: no password on standard input\n";
    return false;
  }
  return true;
}

}  // namespace

// Declares the commands with their options bound to local structs, parses, checks what the parser
// cannot express, and then runs one command. The structs are filled by reference during the parse,
// so they must live until the chosen command returns.
int main(int argc, char** argv) {
  using namespace ombrel::zar;
  using ombrel::TRestoreMode;
  CLI::App app{"zar: create, list, test and extract Ombrel archives"};
  // Exactly one command is required, so the dispatch at the end may take extract as the remaining
  // case without testing for it.
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("zar ") + OMBREL_VERSION);
  // Installed before anything can register a temporary file, so there is no moment when an
  // interrupt would leave one behind for want of a handler.
  RemoveTemporariesOnSignal();

  // Comes before the parse, so a setting that is refused ends every call with 2, --help included.
  if (!ombrel::SetListPasswordFromEnvironment()) {
    std::cerr << "zar: " << ombrel::ListPasswordSettingError() << "\n";
    return 2;
  }

  CreateOptions create;
  bool createPassword = false;
  auto* createCmd = app.add_subcommand("create", "Build an archive from source specifications");
  createCmd->add_option("archive", create.archive, "Archive file to write (.zar); - for standard output")
      ->required();
  // Not marked as required, because the sources may come from -T files alone; main checks for an
  // empty list after reading those.
  createCmd->add_option("sources", create.specs,
                        "Files and folders (a folder stands for every file below it), or masks "
                        "(\"folder/*.txt\"; \"folder/*.txt /s\" for the folders below as well)");
  std::vector<std::string> filesFrom, excludeFrom;
  // A vector option would otherwise take all the words that follow. With one value per use, in
  // `create -T list.txt out.zar docs` the option takes list.txt, and out.zar and docs remain for
  // the archive and the sources.
  createCmd->add_option("-T,--files-from", filesFrom,
                        "Take sources from this file too, one a line (- for standard input)")
      ->allow_extra_args(false);
  createCmd->add_option("--exclude", create.excludes,
                        "Leave out files and folders whose name or path matches this pattern "
                        "(* and ?; repeatable)")
      ->allow_extra_args(false);
  createCmd->add_option("--exclude-from", excludeFrom, "Read --exclude patterns from this file, one a line")
      ->allow_extra_args(false);
  createCmd->add_flag("-v,--verbose", create.verbose, "Name every file on standard error as it is stored");
  createCmd->add_option("--level", create.level, "Compression: 0 none, 1 fastest, 2 default, 3 max")
      ->check(CLI::Range(0, 3));
  // The upper limit keeps the size in bytes within a signed 32-bit number: 2097151 * 1024 is
  // 2147482624, while one KiB more gives 2147483648, just past the largest value.
  createCmd->add_option("--volume-size", create.volumeKiB, "Volume size in KiB (0: one volume)")
      ->check(CLI::Range(int64_t{0}, int64_t{2097151}));
  createCmd->add_flag("--incremental", create.incremental,
                      "Only files whose archive flag is set (clears it as well)");
  createCmd->add_flag("--clear-archive-flag", create.clearArchiveFlag,
                      "Clear the archive flag of every file handled");
  createCmd->add_option("--title", create.title, "Text stored in the archive header");
  createCmd->add_flag("--password-stdin", createPassword,
                      "Encrypt the file entries with a password read from standard input");
  // A check returns an empty string to accept and a message to reject. The size counts bytes, so a
  // letter that takes two bytes in UTF-8 uses up two of the four.
  createCmd->add_option("--end-flag", create.endFlag, "End tag of the trailers (4 characters)")
      ->check([](const std::string& v) {
        return v.size() == 4 ? std::string() : std::string("the end flag has 4 characters");
      });
  createCmd->add_flag("--pause", create.pause, "Ask on the terminal before each further volume");
  // OMBREL_HOME applies only when --home is not given on the command line.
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
  createCmd->add_option("-C", create.folder,
                        "Take the sources relative to this folder and store their names relative "
                        "to it (as tar -C; the sealed format only)");

  ReadOptions list;
  bool listJson = false, listPassword = false;
  bool listVerbose = false;
  auto* listCmd = app.add_subcommand("list", "Name the entries, one a line (-v: with sizes, times and the header)");
  listCmd->add_option("archive", list.archive, "Volume 1 of the archive; - for standard input")->required();
  listCmd->add_flag("-v,--verbose", listVerbose, "Show the title, header figures and every entry's size and time");
  listCmd->add_flag("--json", listJson, "Print JSON");
  listCmd->add_flag("--password-stdin", listPassword, "Read the entries' password from stdin");

  ReadOptions test;
  bool testPassword = false, testJson = false;
  auto* testCmd = app.add_subcommand("test", "Read and check every volume and every block");
  testCmd->add_option("archive", test.archive, "Volume 1 of the archive; - for standard input")->required();
  testCmd->add_flag("--password-stdin", testPassword, "Read the entries' password from stdin");
  testCmd->add_flag("--json", testJson, "Print the result as JSON");
  testCmd->add_option("--threads", test.threads, "Inflating threads (0: one per processor)")
      ->check(CLI::Range(0, 256));

  ExtractOptions extract;
  bool extractPassword = false;
  auto* extractCmd = app.add_subcommand("extract", "Restore the files with their times");
  // Registered before the patterns, so the first bare word is the archive: `extract a.zar docs
  // *.txt` gives archive a.zar and two patterns.
  extractCmd->add_option("archive", extract.archive, "Volume 1 of the archive; - for standard input")
      ->required();
  extractCmd->add_flag("-v,--verbose", extract.verbose, "Name every entry on standard output as it is restored");
  extractCmd->add_option("--strip-components", extract.stripComponents,
                         "Leave out this many leading folders of every name (entries with no more "
                         "are passed over)")
      ->check(CLI::Range(0, 4096));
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
  // Turns the word into its TRestoreMode value whatever its case, so "Newer" selects rmNewer. A
  // word outside the map is a parse error and ends with the usage line.
  extractCmd->add_option("--mode", extract.mode, "all|no-overwrite|newer|existing|existing-newer")
      ->transform(CLI::CheckedTransformer(modes, CLI::ignore_case));
  extractCmd->add_option("--threads", extract.threads, "Inflating threads (0: one per processor)")
      ->check(CLI::Range(0, 256));
  extractCmd->add_flag("--password-stdin", extractPassword,
                       "Read the entries' password from stdin");

  // Looks at the first word before the parser does, so that a mistyped command such as `zar crate
  // a.zar` is named in the message. Words starting with "-" and an empty command line are left to
  // the parser.
  const std::string first = argc > 1 ? argv[1] : "";
  if (!first.empty() && first[0] != '-' && first != "create" && first != "list" && first != "test" &&
      first != "extract") {
    std::cerr << "zar: unknown command " << ombrel::ShownText(argv[1]) << "\n" << kUsage;
    return kExitFailed;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // The parser reports --help and --version as exceptions with code 0, and exit() prints their
    // text. Other parse errors carry the library's own codes, which are replaced by 2 to keep to
    // the exit codes promised above.
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    std::cerr << "zar: " << e.what() << "\n" << kUsage;
    return kExitFailed;
  }
  // Returns the exit code so that a check can report and leave in one statement. The checks that
  // use it run before CreateCommand, when main has not yet made a temporary file.
  auto usage = [](const std::string& message) {
    std::cerr << "zar: " << message << "\n" << kUsage;
    return kExitFailed;
  };

  int code;
  // A command converts to true when it was the one given on the command line.
  if (*createCmd) {
    for (const std::string& file : filesFrom) {
      // Tested before the list is read, since reading it would use up the input that the password
      // is to come from.
      if (file == "-" && createPassword) return usage("-T - and --password-stdin both want standard input");
      // Lines are added after the sources from the command line, file by file in the order of the
      // -T options.
      if (!ReadLines(file, create.specs)) return usage("cannot read " + ombrel::ShownText(file));
    }
    for (const std::string& file : excludeFrom) {
      if (!ReadLines(file, create.excludes)) return usage("cannot read " + ombrel::ShownText(file));
    }
    // Must follow the loops above: with `create out.zar -T list.txt` the sources are known only
    // now, and a list of empty lines counts as none.
    if (create.specs.empty()) return usage("nothing to archive: no source given");
    if (!create.folder.empty() && create.format == 1)
      return usage("-C on create needs the sealed format: the first format stores full paths only");
    if (create.archive == "-" && create.volumeKiB != 0)
      return usage("an archive on standard output is one volume: --volume-size cannot be used with -");
    if (create.archive == "-" && create.pause) return usage("--pause cannot be used with -");
    // Applies only when standard output is the terminal itself; a pipe or a redirection to a file
    // passes.
    if (create.archive == "-" && ombrel::platform::IsTerminal(ombrel::platform::StandardStream::kOutput))
      return usage("refusing to write an archive to a terminal");
    // Last of the checks, so nobody is asked for a password for a command that would then be
    // refused.
    if (!ReadPassword(createPassword, create.password)) return kExitFailed;
    code = CreateCommand(create);
  } else if (*listCmd) {
    // The order matters: a missing archive is reported before any prompt, and the clash over
    // standard input is found before either side reads it. A failure sets `code` rather than
    // returning, because the copy of standard input may already be registered and must still be
    // removed below.
    if (!ResolveArchive(list.archive, listPassword) || !ReadPassword(listPassword, list.password))
      code = kExitFailed;
    else
      code = ListCommand(list, listJson, listVerbose);
  } else if (*testCmd) {
    if (!ResolveArchive(test.archive, testPassword) || !ReadPassword(testPassword, test.password))
      code = kExitFailed;
    else
      code = TestCommand(test, testJson);
  } else if (!ResolveArchive(extract.archive, extractPassword) ||
             !ReadPassword(extractPassword, extract.password)) {
    code = kExitFailed;
  } else {
    // By now extract.archive names a real file, the copy if "-" was given; that copy has to exist
    // until the command is done.
    code = ExtractCommand(extract);
  }
  // Reached after success and failure alike, and only after the command returns, since a reader
  // may be working from the copy of standard input until then.
  RemoveTemporaries();
  return code;
}
