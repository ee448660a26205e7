// kestrela.exe: starts the application's engine and view in a window, keeps one instance at a time,
// and carries the sign-in token from a link to the application.
#include <windows.h>
#include <flutter_windows.h>

#include <optional>
#include <string>

#include "diagnostics/crash_capture.h"
#include "diagnostics/support_log.h"
#include "diagnostics/win32_handles.h"
#include "host/bundle_libraries.h"
#include "host/command_line.h"
#include "host/debug_console.h"
#include "host/hung_instance.h"
#include "host/instance_end.h"
#include "host/instance_handoff.h"
#include "host/instance_mutex.h"
#include "host/restart_registration.h"
#include "host/token_relay.h"
#include "kestrela_version.h"
#include "token/token_keeper.h"
#include "token/wipe.h"
#include "window/flutter_window.h"
#include "window/restart_argument.h"
#include "window/window_placement.h"

namespace {

// Without one of the instance's libraries there is no window: the user is told which file, also one
// who started the program from the Start menu (no console).
int EndForLibrary(const LibraryLoadFailure& failure) {
  const std::wstring line = DescribeLibraryLoadFailure(failure);
  WriteConsoleLine(line);
  SupportLog("libraries: " + ToUtf8(line.c_str()));
  MessageBoxW(nullptr, line.c_str(), kWindowTitle, MB_OK | MB_ICONERROR);
  LetCrashCaptureFinish();
  return SupportLogExit(kExitCodeLibraryNotLoaded);
}

// A later start whose link the running instance did not take. Without a link nothing is lost: only
// the window did not come forward.
int EndWithLinkNotHandedOver(const std::wstring& link) {
  if (link.empty()) return SupportLogExit(0);
  WriteConsoleLine(L"Kestrela: the running Kestrela did not answer; the link was not handed over.");
  return SupportLogExit(kExitCodeLinkNotHandedOver);
}

// A later start: hands the link to the running instance and ends. No value when the running
// instance ended meanwhile and this start takes its place.
std::optional<int> HandOverAsLaterStart(const InstanceMutex& instance_mutex, const std::wstring& link, bool restarted) {
  HWND not_answering = nullptr;
  LaterStartOutcome outcome =
      HandOffToRunningInstance(instance_mutex.handle.get(), link, LaterStartDeadline(), &not_answering);
  // Once per start, and only for a window that is there and does not answer.
  if (outcome == LaterStartOutcome::kNotResponding && !restarted) {
    SupportLog("hand-off: the running instance does not respond; asking the user whether to end it");
    outcome = AskToEndHungInstance(instance_mutex.handle.get(), link, not_answering);
  }
  switch (outcome) {
    case LaterStartOutcome::kHandedOver:
      SupportLog("hand-off: the running instance took it");
      return SupportLogExit(0);
    case LaterStartOutcome::kNotResponding:
    case LaterStartOutcome::kGaveUp:
      SupportLog("hand-off: the running instance did not answer in time");
      return EndWithLinkNotHandedOver(link);
    case LaterStartOutcome::kLeftRunning:
      SupportLog("hand-off: the user left the running instance as it is");
      return EndWithLinkNotHandedOver(link);
    case LaterStartOutcome::kCouldNotEnd:
      return EndWithLinkNotHandedOver(link);
    case LaterStartOutcome::kTookOver:
      SupportLog("hand-off: the running instance ended; this start takes its place");
      break;
  }
  return std::nullopt;
}

// The instance: its window, until the window and the engine have gone. Everything made here is
// released before it returns; the caller still holds the instance mutex.
int RunInstance(std::wstring& link, bool restarted, bool debug_console) {
  // First the system libraries only it uses, from the system folder, before any of its threads calls
  // into them (a first call would bind the library by the search order, the program's folder first).
  // The shell's is not loaded: the log's and the dumps' folders come from the registry, and only
  // their fallback, which loads it itself, calls into it. A failure is acted on below, once
  // the crash capture and the log's writer run: it then ends the instance as a bundle library's
  // failure does (EndForLibrary), its box waiting for the user under the crash capture and its line
  // and exit code logged by the writer.
  const std::optional<LibraryLoadFailure> system_failure = LoadInstanceSystemLibraries();
  // The token is in place before the window opens: the application may ask for it at once. Its one
  // owner tells the crash capture what no dump may hold, before any dump can be written.
  TokenKeeper tokens(KeepOutOfCrashDumps);
  tokens.TakeFromLink(link);
  Wipe(link);
  InstallCrashCapture();
  // The log's writer from now on, not from the first frame: its first write, holding the log's lock
  // across processes, would race a crash soon after the first frame, and the crash's line from the
  // watcher would wait for that lock in vain.
  StartSupportLog();
  if (system_failure) return EndForLibrary(*system_failure);
  const ComApartmentScope com;

  // Only the instance binds the engine and the plugins.
  if (const std::optional<LibraryLoadFailure> failure = LoadBundleLibraries()) return EndForLibrary(*failure);
  if (debug_console) FlutterDesktopResyncOutputStreams();

  ProjectDescription project(L"data");
  project.entry_point_arguments = EntrypointArguments();
  // The restart's marker is the system's, not the user's: the application sees what a start from
  // the Start menu gives it.
  if (restarted) project.entry_point_arguments.erase(project.entry_point_arguments.begin());

  // Both outlive the window, which hands them its messages, the end first: the end bounds every way
  // the instance can end and says when records are taken, the relay takes the records of later starts.
  InstanceEnd instance_end(tokens);
  TokenRelay relay(tokens, instance_end);
  FlutterWindow window(project);
  window.AddMessageHandler(instance_end);
  window.AddMessageHandler(relay);
  window.SetCreatedHandler([&relay, &instance_end](HWND created) {
    relay.Bind(created);
    instance_end.Bind(created);
  });
  // What only a crash needs waits for the first frame: the start is not slowed by it.
  window.SetFirstFrameHandler([] { LetCrashWatcherRun(); });
  window.RememberPlacement(kWindowPlacementKey);
  if (!window.Open(kWindowTitle, LogicalPoint{10, 10}, LogicalSize{1280, 720})) {
    SupportLog("window: could not be opened (the engine or its view could not be made)");
    LetCrashCaptureFinish();
    return SupportLogExit(1);
  }
  RegisterForRestart();
  // Destroying the window ends the engine, the view and the plugins, so nothing would be left to
  // post the quit message: the loop ends with the window. The application may still end it first.
  window.SetQuitOnDestroy(true);

  // Before the loop dispatches the application's first call: getInitialToken is answered from then on.
  if (flutter::FlutterViewController* controller = window.ViewController()) {
    relay.Start(controller->engine()->messenger());
  }

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) != 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }

  // The end, in order: the loop has ended (a close, the session's end, the application's quit);
  // records are refused and the window is hidden; what is queued and the tokens still unanswered are
  // run, at most InstanceEnd::kEndBound; the engine and the window go, while the watchdog ends a
  // process still there InstanceEnd::kProcessEndBound after its end began; the crash capture is let
  // finish; and only then is the exit code logged, so that a watchdog's end is logged as one.
  instance_end.AfterLoop();
  window.Teardown();
  LetCrashCaptureFinish();
  return SupportLogExit(0);
}

}  // namespace

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int) {
  LimitLibrarySearchToProgramAndSystem();
  // Before anything that could crash. Only the handlers: the dump writer's thread waits until this
  // start is the instance.
  InstallCrashHandlers();
  // Before any line is written: a start from a command prompt tells its user there.
  const bool debug_console = AttachConsoleForLines() == ConsoleKind::kOpenedToDebug;

  // The decision first: a later start hands its link over and ends before anything only an
  // instance needs (COM, the engine and the plugins, the dump writer's and the log's threads); its
  // log lines are written once, as it ends. Released in reverse order on every way out: the window
  // object (engine and plugins) while COM is still there, then COM, and the mutex last, so that no
  // new start becomes a first instance while this one still has a window.
  const InstanceMutex instance_mutex = ClaimInstanceMutex();
  // A start without a link hands over an empty one: the running instance comes forward. A start
  // the system or the installer made again has none either, and asks its user nothing.
  std::wstring link = FirstCommandLineArgument().value_or(std::wstring());
  const bool restarted = link == kRestartArgument;
  if (restarted) link.clear();
  // Whether there is a link, never what it says.
  SupportLog(std::string("start: Kestrela " KESTRELA_VERSION_TEXT ", ") + (instance_mutex.existed ? "later" : "first") +
             " start, " +
             (restarted      ? "restarted"
              : link.empty() ? "without a link"
                             : "with a link"));
  if (instance_mutex.existed) {
    if (const std::optional<int> exit_code = HandOverAsLaterStart(instance_mutex, link, restarted)) return *exit_code;
  }
  return RunInstance(link, restarted, debug_console);
}
