/*
 * Turns clicks on the console and its tray icon into actions, and keeps what the console shows in
 * step with them. Actions leave through host_, a control request or a started program. Two stores
 * hold the display: the TfMang in slot_, changed through Apply, and view_, changed through
 * UpdateView under viewMutex_ and counted by a version. Refresh brings both up to date from the
 * language texts and the scheduler's state; a tray message does a smaller round of the same before
 * it acts.
 */
#include "console/ConsoleCommands.h"

#include <cstdio>
#include <thread>

#include "lang/pLang.h"
#include "platform/ControlChannel.h"
#include "platform/PathText.h"
#include "platform/ProgramStart.h"
#include "platform/ServiceHost.h"
#include "util/pFunc.h"
#include "util/ProductContact.h"

namespace ombrel {

namespace {

constexpr std::string_view kFrontEndName = "Mivo.exe";
constexpr std::string_view kManagerName = "MivoMan.exe";

// Strips spaces and tabs only, so line ends stay. For "  a@b " begin stops at 2 and end at 5,
// giving "a@b"; text of blanks alone gives an empty string.
std::string Trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return std::string(text.substr(begin, end - begin));
}

}  // namespace

ConsoleAddresses BuiltInAddresses() {
  return {OMBREL_SUPPORT_MAIL, OMBREL_HOME_ADDRESS, OMBREL_HOME_PAGE};
}

// Works byte by byte, so the name must already be in the code page the receiver expects. The
// percent sign is encoded too, which keeps the result unambiguous: "A B%" becomes "A%20B%25".
// Codes 127 and 128 pass unchanged.
std::string PercentEncodeLanguageName(std::string_view name) {
  static constexpr std::string_view kEncoded = "#%&*+<=>[]|";
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    // Where char is signed, byte E9 would otherwise be negative and print as FFFFFFE9, which the
    // buffer would cut to "%FF".
    auto code = static_cast<unsigned char>(ch);
    if (code <= 32 || code >= 129 || kEncoded.find(ch) != std::string_view::npos) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", code);
      out += hex;
    } else {
      out += ch;
    }
  }
  return out;
}

// Returns without waiting for the request's outcome, which is discarded. A code outside the four
// cases sends nothing.
void SendServiceControlTo(const std::string& programFolder, int code) {
  const char* request = nullptr;
  switch (code) {
    case kSERVICE_CONTROL_STOP: request = "stop"; break;
    case kSERVICE_CONTROL_PAUSE: request = "pause"; break;
    case kSERVICE_CONTROL_CONTINUE: request = "continue"; break;
    case kSERVICE_CONTROL_SHUTDOWN: request = "shutdown"; break;
    default: return;
  }
  std::string socket = programFolder + std::string(platform::kControlSocketName);
  // The thread outlives this call, so it captures by value: its own copy of the path, and a
  // pointer to a string literal, which lives as long as the program.
  std::thread([socket, request] {
    (void)platform::SendControlRequest(socket, request, 30000);
  }).detach();
}

ConsoleCommands::ConsoleCommands(ConsoleSlot& slot, ConsoleHost host, std::string programFolder,
                                 std::string executablePath)
    : slot_(slot),
      host_(std::move(host)),
      programFolder_(std::move(programFolder)),
      executablePath_(std::move(executablePath)),
      starter_([](const std::vector<std::string>& args) { (void)platform::StartProgram(args); }),
      addresses_(BuiltInAddresses()) {
  // Reads the member because the parameter has been moved from. Setting it here gives a view taken
  // before the first Refresh its build text.
  view_.labBuildVal = FileVersionText(executablePath_);
}

// The home link follows at once, but the shown addresses and the mail link change only with the
// next Refresh, which copies them into view_.
void ConsoleCommands::SetAddresses(ConsoleAddresses addresses) { addresses_ = std::move(addresses); }

std::string ConsoleCommands::TrayTip(std::string_view separator, bool running) const {
  auto texts = CurrentTexts();
  return texts->ServiceHint + std::string(separator) +
         (running ? texts->ServiceRun : texts->ServicePause);
}

// The scheduler is switched before the display, so the console does not announce a pause that has
// yet to be requested. Only the TfMang changes here; view_ and its version stay as they are.
void ConsoleCommands::mPauseClick() {
  host_.EnableScheduler(false);
  auto texts = CurrentTexts();
  std::string tip = TrayTip(" - ", false);
  slot_.Apply([&](TfMang& console) {
    console.SetTrayState("Pause", tip);
    console.DrawStatusImage(kPicturePaused);
    console.SetStatusText(texts->ServicePause);
    console.SetPauseControls(true, true);
  });
  host_.LogMessage(texts->ServiceLog + " - " + texts->ServicePause, platform::EventType::kInformation,
                   kCategoryConsole, texts->LangSevrIdBase + kEventConsolePause);
}

void ConsoleCommands::mContinueClick() {
  host_.EnableScheduler(true);
  auto texts = CurrentTexts();
  std::string tip = TrayTip(" - ", true);
  slot_.Apply([&](TfMang& console) {
    console.SetTrayState("Run", tip);
    console.DrawStatusImage(kPictureRunning);
    console.SetStatusText(texts->ServiceRun);
    console.SetPauseControls(false, true);
  });
  // The log names the action, ServiceContinue, while the tip and status above name the resulting
  // state, ServiceRun. The event number is the language's base plus a fixed offset.
  host_.LogMessage(texts->ServiceLog + " - " + texts->ServiceContinue,
                   platform::EventType::kInformation, kCategoryConsole,
                   texts->LangSevrIdBase + kEventConsoleContinue);
}

void ConsoleCommands::mReloadClick() { host_.Reload(); }

void ConsoleCommands::mStopClick() {
  // The host's own function takes precedence when it is set; otherwise the request goes to the
  // control socket of programFolder_.
  if (host_.SendServiceControl) {
    host_.SendServiceControl(kSERVICE_CONTROL_STOP);
  } else {
    SendServiceControlTo(programFolder_, kSERVICE_CONTROL_STOP);
  }
}

void ConsoleCommands::mMivoClick() {
  // The arguments go to the program as they are: no command line to split, so no folder name
  // can change them.
  starter_({programFolder_ + std::string(kFrontEndName), "xxxxxx", "/s"});
}

// The names are joined without a separator, so programFolder_ must end with one.
void ConsoleCommands::mManagerClick() { starter_({programFolder_ + std::string(kManagerName)}); }

std::string ConsoleCommands::mHelpClick() {
  int context = View().helpContext;
  return "/help?context=" + std::to_string(context != 0 ? context : kConsoleHelpContext);
}

void ConsoleCommands::mConsoleClick() {
  slot_.Apply([](TfMang& console) { console.Show(); });
  Refresh();
}

std::string ConsoleCommands::labHomeValClick() {
  auto texts = CurrentTexts();
  // The maker's page knows a language by the name its language file gives it, in the ANSI code
  // page: the encoding's codes (129 to 255 each become "%XX") are that code page's, on Windows as
  // on Linux, whose texts hold the file's bytes as they stand.
  return addresses_.home + addresses_.homePage + "?Lang=" +
         PercentEncodeLanguageName(platform::SystemTextFromUtf8(texts->LanguageName));
}

// Takes the address from the view, so the link matches what the console displays.
std::string ConsoleCommands::labMailValClick() { return "mailto:" + Trim(View().labMailVal); }

void ConsoleCommands::Refresh() {
  auto texts = LoadLanguage(programFolder_);
  bool running = host_.SchedulerEnabled();
  slot_.Apply([&](TfMang& console) {
    if (running) {
      console.RunDisplay("-");
    } else {
      console.PauseDisplay("-");
    }
  });
  // A reference into texts, which must therefore stay alive until UpdateView has copied the
  // captions.
  const ConsoleWindowTexts& window = texts->ConsoleWindow();
  UpdateView([&](ConsoleView& view) {
    view.btnPause = texts->ServiceMenuPause;
    view.btnContinue = texts->ServiceMenuContinue;
    view.btnMivo = texts->ServiceMenuMivo;
    view.btnReload = texts->ServiceMenuReload;
    view.btnManager = texts->ServiceMenuManager;
    view.btnStop = texts->ServiceMenuStop;
    view.btnHelp = texts->ServiceMenuHelp;
    // The choice depends on the name now in the view, so it is read and replaced under the same
    // lock.
    view.fontName = FontNameToApply(texts->FontName, view.fontName);
    view.fontSize = texts->FontSize;
    // Keeps the low byte only: 134 stays 134, and 257 would become 1.
    view.fontCharset = texts->FontCharset & 0xFF;
    view.helpFile = texts->HelpFilePath;
    view.helpContext = kConsoleHelpContext;
    view.caption = window.Caption;
    view.btnOK = window.fMang_btnOk;
    view.capFontName = window.CapFontName;
    view.capFontSize = window.CapFontSize;
    view.capFontCharset = window.CapFontCharset & 0xFF;
    view.labCaption = window.fMang_labCaption;
    view.labVersion = window.fMang_labVersion;
    view.labBuild = window.fMang_labBuild;
    view.labAuthor = window.fMang_labAuthor;
    view.labTranslator = window.fMang_labTranslator;
    view.labMail = window.fMang_labMail;
    view.labHome = window.fMang_labHome;
    view.labCopyright = window.fMang_labCopyright;
    view.labTransVal = window.Translator;
    view.labMailVal = addresses_.mail;
    view.labHomeVal = addresses_.home;
    view.labBuildVal = FileVersionText(executablePath_);
  });
}

// Any mouse message renews the tray state and menu captions first. True means the menu is to be
// shown, on release of the right button; a double click opens the console and still returns false.
bool ConsoleCommands::TrayIconMessage(int mouseMessage) {
  auto texts = LoadLanguage(programFolder_);
  bool running = host_.SchedulerEnabled();
  std::string tip = TrayTip(" - ", running);
  slot_.Apply([&](TfMang& console) { console.SetTrayState(running ? "Run" : "Pause", tip); });
  UpdateView([&](ConsoleView& view) {
    view.applicationTitle = texts->ServiceName;
    view.fontName = FontNameToApply(texts->FontName, view.fontName);
    view.fontSize = texts->FontSize;
    view.fontCharset = texts->FontCharset & 0xFF;
    SetMenuCaptions(view, *texts);
  });
  if (mouseMessage == kWM_RBUTTONUP) {
    PopupMenu();
    return true;
  }
  if (mouseMessage == kWM_LBUTTONDBLCLK) mConsoleClick();
  return false;
}

void ConsoleCommands::PopupMenu() {
  // The menu never shows its design captions, also when it first opens on the status picture.
  Refresh();
  auto texts = CurrentTexts();
  UpdateView([&](ConsoleView& view) { SetMenuCaptions(view, *texts); });
}

// Takes no lock itself, so a caller passing view_ must be inside UpdateView.
void ConsoleCommands::SetMenuCaptions(ConsoleView& view, const LanguageTexts& texts) {
  view.mMivo = texts.ServiceMenuMivo;
  view.mReload = texts.ServiceMenuReload;
  view.mPause = texts.ServiceMenuPause;
  view.mContinue = texts.ServiceMenuContinue;
  view.mStop = texts.ServiceMenuStop;
  view.mManager = texts.ServiceMenuManager;
  view.mConsole = texts.ServiceMenuConsole;
  view.mHelp = texts.ServiceMenuHelp;
}

// Hides the console whatever CloseQuery then answers.
void ConsoleCommands::btnOKClick() {
  slot_.Apply([](TfMang& console) { console.Hide(); });
  CloseQuery();
}

bool ConsoleCommands::CloseQuery() {
  // Filled in through the capture, which relies on Apply running the function before it returns.
  bool close = false;
  slot_.Apply([&](TfMang& console) {
    close = console.CloseQuery();
    // A console that may close goes out of sight as well: the page has nothing else to close.
    if (close) console.Hide();
  });
  return close;
}

ConsoleView ConsoleCommands::View() const {
  std::lock_guard lock(viewMutex_);
  return view_;
}

// A reader that takes the version before the view at worst reads once more; in the other order a
// change between the two calls goes unnoticed.
std::uint64_t ConsoleCommands::ViewVersion() const {
  std::lock_guard lock(viewMutex_);
  return viewVersion_;
}

// The change runs with viewMutex_ held, so it must not call View, ViewVersion or UpdateView, which
// lock it again. The version rises even if no value differs: a right click adds three, from
// TrayIconMessage, Refresh and PopupMenu.
void ConsoleCommands::UpdateView(const std::function<void(ConsoleView&)>& change) {
  std::lock_guard lock(viewMutex_);
  change(view_);
  ++viewVersion_;
}

}  // namespace ombrel
