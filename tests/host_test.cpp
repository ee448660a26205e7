// The entry point's helpers: UTF-8 arguments for the application, and the relay that takes
// hand-off records in the running instance and has their tokens delivered.
#include <windows.h>
#include <shellapi.h>

#include <flutter/binary_messenger.h>
#include <flutter/standard_method_codec.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/win32_handles.h"
#include "host/command_line.h"
#include "host/handoff_record.h"
#include "host/instance_end.h"
#include "host/restart_registration.h"
#include "host/token_relay.h"
#include "support/front_calls.h"
#include "support/import_hook.h"
#include "support/recording_window.h"
#include "support/relay_window.h"
#include "support/test_support.h"
#include "token/token_keeper.h"
#include "window/restart_argument.h"
#include "window/win32_window.h"
#include "window/window_names.h"

using testing_support::DispatchQueued;
using testing_support::FrontCall;
using testing_support::FrontCallRecorder;
using testing_support::g_answer_during_destroy;
using testing_support::g_foreground_refused;
using testing_support::g_front_calls;
using testing_support::g_link_during_destroy;
using testing_support::g_previous_calls;
using testing_support::Hex;
using testing_support::ImportHook;
using testing_support::kPreviousResult;
using testing_support::RecordingMessenger;
using testing_support::SendRecord;
using testing_support::Utf8;

namespace {

TEST(ToUtf8, ConvertsValidTextAndEmptiesInvalidText) {
  const std::wstring lone_high(1, wchar_t(0xD800));
  const std::wstring lone_low = L"a" + std::wstring(1, wchar_t(0xDC00));
  const struct {
    const wchar_t* text;
    std::string utf8;
  } cases[] = {
      {nullptr, ""},
      {L"", ""},
      {L"a", "a"},
      {L"\u00e9", "\xC3\xA9"},
      {L"\U0001F600", "\xF0\x9F\x98\x80"},
      {lone_high.c_str(), ""},
      {lone_low.c_str(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(ToUtf8(c.text)), Hex(c.utf8));
}

const wchar_t* g_command_line = L"";
LPWSTR WINAPI FakeGetCommandLineW() { return const_cast<LPWSTR>(g_command_line); }

TEST(CommandLine, ArgumentsAfterTheProgramNameInOrderAsUtf8) {
  ImportHook hook("GetCommandLineW", &FakeGetCommandLineW);
  ASSERT_TRUE(hook.installed());
  const std::wstring with_lone_surrogate = L"kestrela.exe " + std::wstring(1, wchar_t(0xDBFF)) + L" x";
  const struct {
    std::wstring command_line;
    std::vector<std::string> arguments;
    std::optional<std::wstring> first;
  } cases[] = {
      {L"kestrela.exe", {}, std::nullopt},
      {L"\"C:\\Program Files\\kestrela.exe\" a \"\" b", {"a", "", "b"}, L"a"},
      {L"kestrela.exe \"\"", {""}, L""},
      {L"kestrela.exe caf\u00e9 \U0001F600", {"caf\xC3\xA9", "\xF0\x9F\x98\x80"}, L"caf\u00e9"},
      {with_lone_surrogate, {"", "x"}, std::wstring(1, wchar_t(0xDBFF))},
  };
  for (const auto& c : cases) {
    g_command_line = c.command_line.c_str();
    EXPECT_EQ(EntrypointArguments(), c.arguments) << c.command_line.size();
    EXPECT_EQ(FirstCommandLineArgument(), c.first) << c.command_line.size();
  }
}

// Windows' rules for splitting a command line, case by case; each case is also split by the
// system's own CommandLineToArgvW, which the program no longer binds for it, unless Wine's splits it
// otherwise than Windows does.
TEST(CommandLine, SplitsByTheSystemsRules) {
  // Wine ends an unquoted program name at a space or tab only; Windows at any character up to
  // U+0020, as verified there.
  constexpr bool kWineDiffers = true;
  const struct {
    std::wstring command_line;
    std::vector<std::wstring> arguments;
    bool wine_differs = false;
  } cases[] = {
      {L"", {}},
      {L"kestrela.exe", {}},
      {L"kestrela.exe   ", {}},
      {L"kestrela.exe a", {L"a"}},
      {L"kestrela.exe \t a \t\t b ", {L"a", L"b"}},
      {L"kestrela.exe a\nb", {L"a\nb"}},  // only spaces and tabs separate
      {L"kestrela.exe a\u0001b\rc \u000C d\u001F", {L"a\u0001b\rc", L"\u000C", L"d\u001F"}},
      // The program name: quoted up to the next quote, with no escapes; else up to a space, a tab or
      // another character up to U+0020 (below).
      {L"\"C:\\Program Files\\kestrela.exe\" kestrela://open?auth_token=t", {L"kestrela://open?auth_token=t"}},
      {L"\"C:\\Program Files\\\" a", {L"a"}},
      {L"\"C:\\kestrela.exe\"a b", {L"a", L"b"}},
      {L"\"C:\\kestrela.exe", {}},
      {L"C:\\a\\\"b c", {L"c"}},
      {L"C:\\a\"b c\" d", {L"c d"}},
      // An unquoted name ends at the first character up to U+0020, which goes with it.
      {L"kestrela.exe\nkestrela://open?auth_token=t", {L"kestrela://open?auth_token=t"}, kWineDiffers},
      {L"kestrela.exe\rlink", {L"link"}, kWineDiffers},
      {L"kestrela.exe\u000Clink", {L"link"}, kWineDiffers},
      {L"kestrela.exe\u0001a b", {L"a", L"b"}, kWineDiffers},
      {L"kestrela.exe\u001F", {}},
      {L"kestrela.exe\n\nlink", {L"\nlink"}, kWineDiffers},  // one character ends it; the next is an argument's
      {L"kestrela.exe!a b", {L"b"}},                         // U+0021 is part of the name
      // A quoted name: the arguments begin right after it, where a control character is no separator.
      {L"\"C:\\kestrela.exe\"\nlink", {L"\nlink"}},
      {L"\"C:\\kestrela.exe\"\u0001a b", {L"\u0001a", L"b"}},
      // Quotes.
      {L"kestrela.exe \"kestrela://open?auth_token=a b\"", {L"kestrela://open?auth_token=a b"}},
      {L"kestrela.exe \"\" a \"\"", {L"", L"a", L""}},
      {L"kestrela.exe a\"b c\"d e", {L"ab cd", L"e"}},
      {L"kestrela.exe \"a b", {L"a b"}},
      {L"kestrela.exe \"a\"\"b c\"", {L"a\"b", L"c"}},  // two quotes inside quotes: one, and the quoting ends
      {L"kestrela.exe \"\"\"a\"\"\"", {L"\"a\""}},
      {L"kestrela.exe \"\"\"\" x", {L"\" x"}},
      // Backslashes: literal unless a quote follows.
      {L"kestrela.exe a\\\\b c\\ d\\\\", {L"a\\\\b", L"c\\", L"d\\\\"}},
      {L"kestrela.exe \"C:\\dir\\\\\" x", {L"C:\\dir\\", L"x"}},
      {L"kestrela.exe a\\\"b", {L"a\"b"}},
      {L"kestrela.exe a\\\\\"b c\"", {L"a\\b c"}},
      {L"kestrela.exe a\\\\\\\"b", {L"a\\\"b"}},
      {L"kestrela.exe \"a\\\\\\\" b\"", {L"a\\\" b"}},
      {L"kestrela.exe \"a\\\"\" b", {L"a\"", L"b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ArgumentsAfterProgramName(c.command_line), c.arguments) << Utf8(c.command_line);
    if (c.command_line.empty()) continue;  // the system gives the program's path for an empty one
    if (c.wine_differs) continue;
    int count = 0;
    const ArgumentArray argv(CommandLineToArgvW(c.command_line.c_str(), &count));
    ASSERT_TRUE(argv) << Utf8(c.command_line);
    const std::vector<std::wstring> system(argv.get() + 1, argv.get() + count);
    EXPECT_EQ(system, c.arguments) << "the system's split of " << Utf8(c.command_line);
  }
  // The command line ends at its first NUL.
  EXPECT_EQ(ArgumentsAfterProgramName(std::wstring(L"kestrela.exe a\0b", 16)), std::vector<std::wstring>{L"a"});
}

std::vector<std::pair<std::wstring, DWORD>> g_restart_registrations;
HRESULT WINAPI RecordRestartRegistration(PCWSTR command_line, DWORD flags) {
  g_restart_registrations.emplace_back(command_line != nullptr ? command_line : L"", flags);
  return S_OK;
}

// Whatever this start was given, the command line registered to start it again holds no link and so
// no token: any program of the user can read it, and a start the system makes is a first start. It
// holds the restart's marker alone, which no link can be and no token comes from.
// Read as it is made, since Wine answers GetApplicationRestartSettings with E_NOTIMPL.
TEST(RestartRegistration, HoldsNoLinkAndNoToken) {
  ImportHook command_line("GetCommandLineW", &FakeGetCommandLineW);
  ImportHook restart("RegisterApplicationRestart", &RecordRestartRegistration);
  ASSERT_TRUE(command_line.installed() && restart.installed());
  g_command_line = L"\"C:\\Kestrela\\kestrela.exe\" kestrela://open?auth_token=restart_secret";
  RegisterForRestart();
  ASSERT_EQ(g_restart_registrations.size(), 1u);
  const std::wstring registered = g_restart_registrations[0].first;
  EXPECT_EQ(registered, kRestartArgument);
  EXPECT_EQ(Utf8(registered).find("restart_secret"), std::string::npos);
  TokenKeeper tokens;
  tokens.TakeFromLink(registered);
  EXPECT_FALSE(tokens.current().has_value());
  EXPECT_EQ(g_restart_registrations[0].second, static_cast<DWORD>(RESTART_NO_CRASH | RESTART_NO_HANG));
}

HRESULT g_co_initialize_result = S_OK;
int g_co_uninitialize_calls = 0;
HRESULT WINAPI FakeCoInitializeEx(void*, DWORD) { return g_co_initialize_result; }
void WINAPI CountCoUninitialize() { ++g_co_uninitialize_calls; }

// COM is undone only when it was really taken: S_FALSE (already initialised) must be balanced too,
// a failure (another apartment model on the thread) must not be.
TEST(ComApartmentScope, UninitialisesOnlyWhatItInitialised) {
  ImportHook initialize("CoInitializeEx", &FakeCoInitializeEx);
  ImportHook uninitialize("CoUninitialize", &CountCoUninitialize);
  ASSERT_TRUE(initialize.installed() && uninitialize.installed());
  const struct {
    HRESULT result;
    int uninitialize_calls;
  } cases[] = {{S_OK, 1}, {S_FALSE, 1}, {RPC_E_CHANGED_MODE, 0}, {E_OUTOFMEMORY, 0}};
  for (const auto& c : cases) {
    g_co_initialize_result = c.result;
    g_co_uninitialize_calls = 0;
    {
      const ComApartmentScope com;
    }
    EXPECT_EQ(g_co_uninitialize_calls, c.uninitialize_calls) << std::hex << c.result;
  }
}

// The relay's own tests; the end's are in instance_end_test.
class TokenRelayTest : public testing_support::RelayWindowTest {};

TEST_F(TokenRelayTest, TokenIsStoredPushedAndTheWindowShown) {
  EXPECT_EQ(HandOff(L"kestrela://open?auth_token=a%00b"), TRUE);
  EXPECT_EQ(tokens_.current(), std::string("a\0b", 3));
  EXPECT_EQ(messenger_.pushed, std::vector<std::string>{std::string("a\0b", 3)});
  EXPECT_TRUE(IsWindowVisible(window_));

  // No token, an empty one, or one the application could not read as UTF-8: the token stays and
  // nothing is pushed, but the record is taken and the window still shows.
  for (const wchar_t* link : {L"", L"kestrela://open", L"kestrela://open?auth_token=&x=1",
                              L"kestrela://open?auth_token=%FF", L"kestrela://open?auth_token=%ED%A0%80"}) {
    ShowWindow(window_, SW_HIDE);
    EXPECT_EQ(HandOff(link), TRUE);
    EXPECT_TRUE(IsWindowVisible(window_));
  }
  EXPECT_EQ(tokens_.current(), std::string("a\0b", 3));
  EXPECT_EQ(messenger_.pushed.size(), 1u);

  // The same token again is pushed again.
  HandOff(L"x?auth_token=b");
  HandOff(L"x?auth_token=b");
  EXPECT_EQ(messenger_.pushed, (std::vector<std::string>{std::string("a\0b", 3), "b", "b"}));
  EXPECT_TRUE(g_previous_calls.empty());
}

// The integrity level GetTokenInformation reports while a test asks for one (0: the call fails).
DWORD g_reported_integrity = 0;

BOOL WINAPI ReportIntegrity(HANDLE, TOKEN_INFORMATION_CLASS kind, void* buffer, DWORD size, DWORD* needed) {
  struct Label {
    TOKEN_MANDATORY_LABEL label;
    SID sid;  // one sub-authority: the level
  };
  *needed = sizeof(Label);
  if (kind != TokenIntegrityLevel || g_reported_integrity == 0 || size < sizeof(Label)) return FALSE;
  auto* label = static_cast<Label*>(buffer);
  label->sid = SID{SID_REVISION, 1, SECURITY_MANDATORY_LABEL_AUTHORITY, {g_reported_integrity}};
  label->label.Label.Sid = &label->sid;
  label->label.Label.Attributes = SE_GROUP_INTEGRITY;
  return TRUE;
}

// Windows keeps lower-integrity programs from sending to a window. Only an instance above medium
// integrity (started as administrator) lets WM_COPYDATA through, so that the user's normal starts
// can still hand it their links; at medium integrity, or when the level cannot be read, the filter
// is left alone and a low-integrity program cannot hand the instance a token.
TEST(TokenRelayBinding, LiftsTheCopyDataFilterOnlyAboveMediumIntegrity) {
  static std::vector<std::pair<UINT, DWORD>> filtered;
  const ImportHook filter(
      "ChangeWindowMessageFilterEx", +[](HWND, UINT message, DWORD action, PCHANGEFILTERSTRUCT) -> BOOL {
        filtered.emplace_back(message, action);
        return TRUE;
      });
  const ImportHook integrity("GetTokenInformation", &ReportIntegrity);
  ASSERT_TRUE(filter.installed());
  ASSERT_TRUE(integrity.installed());
  const struct {
    const char* level;
    DWORD rid;
    bool lifted;
  } cases[] = {
      {"low", SECURITY_MANDATORY_LOW_RID, false},
      {"medium", SECURITY_MANDATORY_MEDIUM_RID, false},
      {"not readable", 0, false},
      {"medium plus", SECURITY_MANDATORY_MEDIUM_RID + 0x100, true},
      {"high", SECURITY_MANDATORY_HIGH_RID, true},
      {"system", SECURITY_MANDATORY_SYSTEM_RID, true},
  };
  for (const auto& c : cases) {
    filtered.clear();
    g_reported_integrity = c.rid;
    HWND window = CreateWindowExW(0, L"STATIC", L"instance", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(window, nullptr);
    {
      TokenKeeper tokens;
      InstanceEnd end(tokens);
      TokenRelay relay(tokens, end);
      relay.Bind(window);
    }
    const std::vector<std::pair<UINT, DWORD>> lift{{WM_COPYDATA, MSGFLT_ALLOW}};
    EXPECT_EQ(filtered, c.lifted ? lift : decltype(lift){}) << c.level;
    DestroyWindow(window);
  }
  g_reported_integrity = 0;
}

// The window is marked as soon as the relay has it; until the relay has a channel, a record is
// refused (its sender tries again) rather than taken with nowhere to go.
TEST(TokenRelayBinding, MarksTheWindowAndTakesRecordsOnlyOnceStarted) {
  Win32Window window_object;
  ASSERT_TRUE(window_object.Open(L"instance", LogicalPoint{0, 0}, LogicalSize{200, 100}));
  HWND window = window_object.NativeHandle();
  RecordingMessenger messenger;
  {
    TokenKeeper tokens;
    InstanceEnd end(tokens);
    TokenRelay relay(tokens, end);
    window_object.AddMessageHandler(relay);
    relay.Bind(window);
    EXPECT_NE(GetPropW(window, kHandoffRelayProperty), nullptr);
    EXPECT_EQ(relay.state(), RelayState::kNotReady);
    EXPECT_EQ(SendRecord(window, L"x?auth_token=early"), FALSE);
    EXPECT_FALSE(tokens.current().has_value());

    tokens.Take("startup");
    relay.Start(&messenger);
    EXPECT_EQ(SendRecord(window, L"x?auth_token=later"), TRUE);
    EXPECT_EQ(messenger.pushed, (std::vector<std::string>{"startup", "later"}));
    window_object.RemoveMessageHandler(relay);
  }
  // The relay gone, the window is left as it was.
  EXPECT_EQ(GetPropW(window, kHandoffRelayProperty), nullptr);
  EXPECT_EQ(SendRecord(window, L"x?auth_token=gone"), 0);
  DestroyWindow(window);
}

TEST_F(TokenRelayTest, OtherMessagesGoToThePreviousProcedureUnchanged) {
  COPYDATASTRUCT other{2, 4, const_cast<wchar_t*>(L"x")};
  EXPECT_EQ(SendMessageW(window_, WM_COPYDATA, 7, reinterpret_cast<LPARAM>(&other)), kPreviousResult);
  EXPECT_EQ(SendMessageW(window_, WM_USER + 3, 11, 22), kPreviousResult);
  // No record at all is not a hand-off.
  EXPECT_EQ(SendMessageW(window_, WM_COPYDATA, 5, 0), kPreviousResult);
  ASSERT_EQ(g_previous_calls.size(), 3u);
  EXPECT_EQ(g_previous_calls[0].message, static_cast<UINT>(WM_COPYDATA));
  EXPECT_EQ(g_previous_calls[0].wparam, 7u);
  EXPECT_EQ(g_previous_calls[1].wparam, 11u);
  EXPECT_EQ(g_previous_calls[1].lparam, 22);
  EXPECT_EQ(g_previous_calls[2].wparam, 5u);
  EXPECT_FALSE(tokens_.current().has_value());
}

TEST_F(TokenRelayTest, BringsTheWindowToTheFrontRestoringAMinimisedOne) {
  const struct {
    int state;
    DWORD show_command;
  } cases[] = {{SW_HIDE, SW_SHOW}, {SW_SHOWMINIMIZED, SW_RESTORE}, {SW_SHOWNORMAL, SW_SHOW}};
  for (const auto& c : cases) {
    ShowWindow(window_, c.state);
    FrontCallRecorder recorder;
    ASSERT_TRUE(recorder.installed());
    EXPECT_EQ(HandOff(L"x?auth_token=t"), TRUE);
    const std::vector<FrontCall> expected = {
        {"ShowWindow", window_, c.show_command}, {"SetForegroundWindow", window_, 0}, {"SetFocus", window_, 0}};
    EXPECT_EQ(g_front_calls, expected) << "state " << c.state;
    EXPECT_TRUE(IsWindowVisible(window_));
    EXPECT_FALSE(IsIconic(window_));
  }
}

// Where the system keeps the window in the back, its taskbar button flashes until the user brings
// it forward; where it comes to the front, nothing flashes.
TEST_F(TokenRelayTest, AWindowKeptInTheBackFlashesItsTaskbarButton) {
  for (const bool refused : {false, true}) {
    FrontCallRecorder recorder;
    ASSERT_TRUE(recorder.installed());
    g_foreground_refused = refused;
    EXPECT_EQ(HandOff(L"x?auth_token=t"), TRUE);
    std::vector<FrontCall> expected = {{"ShowWindow", window_, SW_SHOW}, {"SetForegroundWindow", window_, 0}};
    if (refused) expected.push_back({"FlashWindowEx", window_, FLASHW_TRAY | FLASHW_TIMERNOFG});
    expected.push_back({"SetFocus", window_, 0});
    EXPECT_EQ(g_front_calls, expected) << (refused ? "refused" : "granted");
  }
}

// A link is never longer than the longest command line: a larger record is answered without being
// taken, and nothing of it is read.
TEST_F(TokenRelayTest, RecordsLongerThanTheLongestLinkAreIgnored) {
  const std::wstring tail = L"&auth_token=edge";
  const std::wstring prefix = L"kestrela://open?pad=";
  const std::wstring at_bound = prefix + std::wstring(32767 - prefix.size() - tail.size(), L'p') + tail;
  // With its NUL and its sender, as a later start sends it.
  std::vector<unsigned char> at_bound_record = HandoffRecordBytes(at_bound, HandoffSender{7, 7});
  ASSERT_EQ(at_bound_record.size(), kMaxHandoffRecordBytes);
  const std::wstring over_bound = prefix + std::wstring(32768 - prefix.size() - tail.size(), L'p') + tail;
  const std::wstring megabytes = prefix + std::wstring(1 << 20, L'p') + tail;

  tokens_.Take("kept");
  messenger_.pushed.clear();
  for (const std::wstring* link : {&over_bound, &megabytes}) {
    FrontCallRecorder recorder;
    std::vector<unsigned char> bytes = HandoffRecordBytes(*link, HandoffSender{8, 8});
    COPYDATASTRUCT record{kTokenHandoffTag, static_cast<DWORD>(bytes.size()), bytes.data()};
    EXPECT_EQ(SendMessageW(window_, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&record)), FALSE) << link->size();
    // Without a sender too (an older build's record), whose bytes alone would fit.
    EXPECT_EQ(HandOff(*link), FALSE) << link->size();
    EXPECT_EQ(tokens_.current(), "kept");
    EXPECT_TRUE(g_front_calls.empty());
  }
  // A record one byte over, whatever it holds, is not read either.
  at_bound_record.push_back(0);
  COPYDATASTRUCT odd{kTokenHandoffTag, static_cast<DWORD>(at_bound_record.size()), at_bound_record.data()};
  EXPECT_EQ(SendMessageW(window_, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&odd)), FALSE);
  EXPECT_EQ(tokens_.current(), "kept");

  at_bound_record.pop_back();
  COPYDATASTRUCT at_bound_copy{kTokenHandoffTag, static_cast<DWORD>(at_bound_record.size()), at_bound_record.data()};
  EXPECT_EQ(SendMessageW(window_, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&at_bound_copy)), TRUE);
  EXPECT_EQ(tokens_.current(), "edge");
  EXPECT_EQ(messenger_.pushed, std::vector<std::string>{"edge"});
  EXPECT_TRUE(g_previous_calls.empty());
}

// A later start sends its record again when it cannot tell whether it was taken: each sender's
// record is taken, and its token pushed, once. A record refused is not taken, and may come again;
// records without a sender (an older build's start) are each taken, as they always were.
TEST(TokenRelaySenders, ARecordSentAgainIsTakenOnce) {
  const HandoffSender first{100, 555}, second{101, 555}, same_id_later{100, 556};
  const struct {
    const char* name;
    std::vector<std::optional<HandoffSender>> senders;  // in the order sent, each with the same link
    bool refuse_first;
    size_t pushed;
  } cases[] = {
      {"the same sender three times", {first, first, first}, false, 1},
      {"two senders", {first, second}, false, 2},
      {"a process id given again to a later process", {first, same_id_later}, false, 2},
      {"no sender", {std::nullopt, std::nullopt}, false, 2},
      {"refused, then sent again", {first, first}, true, 1},
  };
  for (const auto& c : cases) {
    TokenKeeper tokens;
    InstanceEnd end(tokens);
    TokenRelay relay(tokens, end);
    RecordingMessenger messenger;
    Win32Window window_object;  // last: it goes before the handlers it hands its messages to
    window_object.AddMessageHandler(end);
    window_object.AddMessageHandler(relay);
    ASSERT_TRUE(window_object.Open(L"instance", LogicalPoint{0, 0}, LogicalSize{200, 100}));
    HWND window = window_object.NativeHandle();
    relay.Bind(window);
    end.Bind(window);
    relay.Start(&messenger);
    // Refused while the session may end, taken again once it goes on.
    if (c.refuse_first) SendMessageW(window, WM_QUERYENDSESSION, 0, 0);
    for (size_t i = 0; i < c.senders.size(); ++i) {
      const std::wstring link = L"kestrela://open?auth_token=again";
      std::vector<unsigned char> bytes =
          c.senders[i]
              ? HandoffRecordBytes(link, *c.senders[i])
              : std::vector<unsigned char>(reinterpret_cast<const unsigned char*>(link.c_str()),
                                           reinterpret_cast<const unsigned char*>(link.c_str() + link.size() + 1));
      COPYDATASTRUCT record{kTokenHandoffTag, static_cast<DWORD>(bytes.size()), bytes.data()};
      const LRESULT answer = SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&record));
      EXPECT_EQ(answer, c.refuse_first && i == 0 ? FALSE : TRUE) << c.name << ", record " << i;
      if (c.refuse_first && i == 0) SendMessageW(window, WM_ENDSESSION, FALSE, 0);
    }
    EXPECT_EQ(messenger.pushed, std::vector<std::string>(c.pushed, "again")) << c.name;
  }
}

// A record taken before the instance began to end, sent again: told it was taken (refused, its
// sender would take the instance's place with the same link and push the token again), not taken
// again, and the window, ending, not brought forward. A new sender is still refused.
TEST(TokenRelaySenders, ARecordTakenBeforeTheEndIsToldSoAfter) {
  const HandoffSender first{100, 555}, second{101, 555};
  const struct {
    const char* name;
    UINT message;  // sent, or posted and left queued
    WPARAM wparam;
    bool posted;
  } endings[] = {{"the session may end", WM_QUERYENDSESSION, 0, false},
                 {"a close queued", WM_CLOSE, 0, true},
                 {"a quit queued", WM_QUIT, 0, true}};
  for (const auto& e : endings) {
    TokenKeeper tokens;
    InstanceEnd end(tokens);
    TokenRelay relay(tokens, end);
    RecordingMessenger messenger;
    Win32Window window_object;  // last: it goes before the handlers it hands its messages to
    window_object.AddMessageHandler(end);
    window_object.AddMessageHandler(relay);
    ASSERT_TRUE(window_object.Open(L"instance", LogicalPoint{0, 0}, LogicalSize{200, 100}));
    HWND window = window_object.NativeHandle();
    relay.Bind(window);
    end.Bind(window);
    relay.Start(&messenger);
    const std::wstring link = L"kestrela://open?auth_token=once";
    const auto send = [&](const HandoffSender& sender) {
      std::vector<unsigned char> bytes = HandoffRecordBytes(link, sender);
      COPYDATASTRUCT record{kTokenHandoffTag, static_cast<DWORD>(bytes.size()), bytes.data()};
      return SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&record));
    };
    EXPECT_EQ(send(first), TRUE) << e.name;
    ShowWindow(window, SW_HIDE);
    if (e.posted) {
      ASSERT_TRUE(PostMessageW(window, e.message, e.wparam, 0)) << e.name;
    } else {
      SendMessageW(window, e.message, e.wparam, 0);
    }
    EXPECT_EQ(send(first), TRUE) << e.name;
    EXPECT_EQ(send(second), FALSE) << e.name;
    EXPECT_EQ(messenger.pushed, std::vector<std::string>{"once"}) << e.name;
    EXPECT_FALSE(IsWindowVisible(window)) << e.name << ": brought forward while ending";
    if (e.posted) {
      MSG message;
      EXPECT_TRUE(PeekMessageW(&message, nullptr, e.message, e.message, PM_REMOVE)) << e.name;
    } else {
      SendMessageW(window, WM_ENDSESSION, FALSE, 0);
    }
  }
}

// A record that comes while a close or quit is already queued is not taken: the instance would end
// before the token reached the application. The sender then takes the instance's place.
TEST_F(TokenRelayTest, RecordIsNotTakenWhileTheInstanceIsAboutToEnd) {
  const struct {
    const char* queued;
    UINT message;
    WPARAM wparam;
    bool taken;
  } cases[] = {
      {"WM_CLOSE", WM_CLOSE, 0, false}, {"SC_CLOSE", WM_SYSCOMMAND, SC_CLOSE, false},
      {"WM_QUIT", WM_QUIT, 0, false},   {"SC_MINIMIZE", WM_SYSCOMMAND, SC_MINIMIZE, true},
      {"WM_USER", WM_USER, 0, true},
  };
  for (const auto& c : cases) {
    messenger_.pushed.clear();
    ASSERT_TRUE(PostMessageW(window_, c.message, c.wparam, 0));
    const std::string token = std::string("t-") + c.queued;
    EXPECT_EQ(HandOff(L"x?auth_token=" + std::wstring(token.begin(), token.end())), c.taken ? TRUE : FALSE) << c.queued;
    EXPECT_EQ(tokens_.current() == token, c.taken) << c.queued;
    EXPECT_EQ(messenger_.pushed.size(), c.taken ? 1u : 0u) << c.queued;
    MSG message;
    EXPECT_TRUE(PeekMessageW(&message, nullptr, c.message, c.message, PM_REMOVE)) << c.queued;
  }
  // The quit flag that PostQuitMessage sets counts too.
  PostQuitMessage(0);
  EXPECT_EQ(HandOff(L"x?auth_token=quit"), FALSE);
  MSG message;
  EXPECT_TRUE(PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));

  // Nor is one that comes while the window is being destroyed.
  g_link_during_destroy = L"x?auth_token=destroying";
  DestroyWindow(window_);
  window_ = nullptr;
  g_link_during_destroy = nullptr;
  EXPECT_EQ(g_answer_during_destroy, FALSE);
  EXPECT_NE(tokens_.current(), "destroying");
  EXPECT_EQ(relay_.state(), RelayState::kEnded);
}

// Records from any process: read within cbData, never through a null pointer.
TEST_F(TokenRelayTest, OddRecordsAreReadWithinTheirBounds) {
  const std::wstring link = L"x?auth_token=abcdef";
  auto* text = const_cast<wchar_t*>(link.c_str());
  const DWORD without_nul = static_cast<DWORD>(link.size() * 2);
  const struct {
    COPYDATASTRUCT record;
    std::optional<std::string> token;
  } cases[] = {
      {{1, without_nul, text}, "abcdef"},                             // no NUL: all cbData bytes
      {{1, without_nul - 6, text}, "abc"},                            // cut short: only what cbData covers
      {{1, without_nul - 5, text}, "abc"},                            // odd length: the half unit is dropped
      {{1, 1, text}, std::nullopt},                                   // less than one unit
      {{1, 0, text}, std::nullopt},                                   // no data
      {{1, 0x7FFFFFF0, nullptr}, std::nullopt},                       // a length without data
      {{(ULONG_PTR{1} << 32) | 1, without_nul, text}, std::nullopt},  // compared at full width
  };
  for (const auto& c : cases) {
    messenger_.pushed.clear();
    SendMessageW(window_, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&c.record));
    EXPECT_EQ(messenger_.pushed, c.token ? std::vector<std::string>{*c.token} : std::vector<std::string>{})
        << c.record.cbData;
  }
}

}  // namespace
