// The console's commands and view (unit pMang): the handlers behind the buttons, the tray menu, the
// tray icon's mouse messages and the about panel's links, and the captions, fonts and about-panel
// values that the console's refresh applies. The state they change (tray record, status panel,
// control states) is the TfMang in the service's ConsoleSlot; what they need of the service itself
// (the scheduler's timer, the schedule list, the event log, the service manager) comes through a
// ConsoleHost that the service fills in.
//
// Threads: every handler runs in the service thread, which owns the console; View() and the
// launch helpers may be called from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "console/pMang.h"
#include "platform/EventLog.h"

namespace ombrel {

struct LanguageTexts;

// Mouse messages that the tray icon sends with its callback message.
inline constexpr int kWM_MOUSEMOVE = 0x0200;
inline constexpr int kWM_LBUTTONDOWN = 0x0201;
inline constexpr int kWM_LBUTTONUP = 0x0202;
inline constexpr int kWM_LBUTTONDBLCLK = 0x0203;
inline constexpr int kWM_RBUTTONDOWN = 0x0204;
inline constexpr int kWM_RBUTTONUP = 0x0205;
// The tray icon's callback message.
inline constexpr int kTrayIconMessage = 0x08D2;

// Service control codes for SendServiceControl.
inline constexpr int kSERVICE_CONTROL_STOP = 1;
inline constexpr int kSERVICE_CONTROL_PAUSE = 2;
inline constexpr int kSERVICE_CONTROL_CONTINUE = 3;
inline constexpr int kSERVICE_CONTROL_SHUTDOWN = 5;

// Event numbers of the console's commands, added to LangSevrIdBase; their category.
inline constexpr int kEventConsolePause = 3;
inline constexpr int kEventConsoleContinue = 4;
inline constexpr int kCategoryConsole = 2;

// The help context the console's refresh sets and Help opens.
inline constexpr int kConsoleHelpContext = 30;

// What the console's commands reach in the service. Every member is set by the service; the
// scheduler members are safe to call from the service thread.
struct ConsoleHost {
  // The scheduler's timer (timServ): enabled means running, disabled paused.
  std::function<bool()> SchedulerEnabled;
  std::function<void(bool enabled)> EnableScheduler;
  // The service's reload of the schedule list (as `MivoSvr ctl reload`): the timer off, a wait
  // for a scan under way in the main thread to end (also one that ends by an error), the list
  // read again from the task file, the timer back on. Throws with a message when the read fails.
  std::function<void()> Reload;
  // One event-log entry under the service's name.
  std::function<void(const std::string& text, platform::EventType type, int category, int eventId)>
      LogMessage;
  // Hands a control code to the service manager stand-in (see SendServiceControlTo).
  std::function<void(int code)> SendServiceControl;
};

// The texts and values the refresh and the tray-icon handling put into the window and the menu.
// Captions keep their "&" access-key marks.
struct ConsoleView {
  std::string applicationTitle;  // ServiceName, set by the tray-icon handling
  // Buttons.
  std::string btnPause = "&Pause";
  std::string btnContinue = "&Continue";
  std::string btnMivo = "&Ombrel...";
  std::string btnReload = "&Reload";
  std::string btnManager = "&Manager...";
  std::string btnStop = "&Stop";
  std::string btnOK = "&OK";
  std::string btnHelp = "&Help";
  // Tray menu items.
  std::string mMivo = "&Ombrel...";
  std::string mReload = "&Reload Tasks";
  std::string mPause = "&Pause";
  std::string mContinue = "&Continue";
  std::string mManager = "&Manager...";
  std::string mHelp = "&Help";
  std::string mConsole = "C&onsole...";
  std::string mStop = "S&top";
  // Window and about panel.
  std::string caption = "Ombrel Service Console";
  std::string fontName = "MS Sans Serif";
  int fontSize = 8;
  int fontCharset = 1;
  std::string capFontName = "Impact";
  int capFontSize = 18;
  int capFontCharset = 1;
  std::string labCaption = "Ombrel Service";
  std::string labVersion = "Version 2.3";
  std::string labBuild = "Build:";
  std::string labBuildVal;
  std::string labAuthor = "Author:";
  std::string labAuthorVal = "Korvane";
  std::string labTranslator = "Translator:";
  std::string labTransVal;
  std::string labMail = "E-Mail:";
  std::string labMailVal;
  std::string labHome = "Home:";
  std::string labHomeVal;
  std::string labCopyright;
  std::string helpFile;  // the window's help file
  int helpContext = 0;
};

// The about panel's addresses, settings of the build.
struct ConsoleAddresses {
  std::string mail;      // the maker's support e-mail address
  std::string home;      // the maker's home-page address
  std::string homePage;  // the page of the home-page link, behind the address
};
ConsoleAddresses BuiltInAddresses();

// The language name as the home-page link carries it: codes 0 to 32 and 129 to 255 and the
// characters # % & * + < = > [ ] | become "%" and two upper-case hexadecimal digits.
std::string PercentEncodeLanguageName(std::string_view name);

// Starts a program without waiting for it and without a shell; whether it started is not looked
// at. The default starts it with platform::StartProgram.
using ProgramStarter = std::function<void(const std::vector<std::string>& args)>;

// Sends `code` to the service of `programFolder` through its control channel, the way the service
// manager would; returns at once (the request travels in a thread of its own, since the service
// thread that handles it may be the caller's). Unknown codes and a service that does not answer
// are ignored.
void SendServiceControlTo(const std::string& programFolder, int code);

class ConsoleCommands {
 public:
  // `slot` and `host` must outlive the commands. `programFolder` ends in "/".
  ConsoleCommands(ConsoleSlot& slot, ConsoleHost host, std::string programFolder,
                  std::string executablePath);

  void SetProgramStarter(ProgramStarter starter) { starter_ = std::move(starter); }
  void SetAddresses(ConsoleAddresses addresses);

  // Commands of the buttons and the tray menu.
  void mPauseClick();
  void mContinueClick();
  // The service's reload; its failure is passed on.
  void mReloadClick();
  void mStopClick();
  void mMivoClick();
  void mManagerClick();
  // The address of the help page to open (the console serves HelpFilePath there).
  std::string mHelpClick();
  // Shows the console; showing runs the refresh.
  void mConsoleClick();
  // The addresses the links open: the home page with "?Lang=" and the encoded LanguageName (in the
  // ANSI code page, see platform::SystemTextFromUtf8), and "mailto:" with the shown address,
  // blanks around it removed.
  std::string labHomeValClick();
  std::string labMailValClick();

  // The refresh of the whole console, run when it is shown and when the tray menu opens.
  void Refresh();
  // The tray icon's callback message with mouse message `mouseMessage`. True when the tray menu
  // is to open (after its refresh, which this runs too).
  bool TrayIconMessage(int mouseMessage);
  // The tray menu is about to open (on the tray icon or the status picture): runs its refresh.
  void PopupMenu();
  // OK (and Enter, Esc): hide, then a close request.
  void btnOKClick();
  // The close box: a close request. True when the console may close.
  bool CloseQuery();

  // What the window and the menu show now.
  ConsoleView View() const;
  // Grows by one at every change of View().
  std::uint64_t ViewVersion() const;

 private:
  void StartFrontEnd(const std::string& commandLine);
  void UpdateView(const std::function<void(ConsoleView&)>& change);
  std::string TrayTip(std::string_view separator, bool running) const;
  static void SetMenuCaptions(ConsoleView& view, const LanguageTexts& texts);

  ConsoleSlot& slot_;
  ConsoleHost host_;
  std::string programFolder_;
  std::string executablePath_;
  ProgramStarter starter_;
  ConsoleAddresses addresses_;

  mutable std::mutex viewMutex_;
  ConsoleView view_;
  std::uint64_t viewVersion_ = 0;
};

}  // namespace ombrel
