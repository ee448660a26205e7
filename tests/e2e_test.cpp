// The program end to end: real kestrela.exe processes from the bundle, under Wine, watched through
// the stand-ins' trace and the windows they leave on the desktop.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/win32_handles.h"
#include "host/instance_handoff.h"
#include "host/instance_mutex.h"
#include "support/kestrela_instance_test.h"
#include "support/recording_window.h"
#include "support/test_support.h"
#include "window/window_names.h"

using namespace testing_support;

namespace {

using EndToEnd = KestrelaInstanceTest;

TEST_F(EndToEnd, FirstStartWithoutArgument) {
  HWND window = StartFirst(L"");
  EXPECT_TRUE(IsWindowVisible(window));
  EXPECT_EQ(Events("entrypoint").at(0).at("args_hex"), "[]");
  EXPECT_TRUE(PushedTokens().empty());
  EXPECT_EQ(AnsweredTokens(), std::vector<std::string>{""});  // the empty string, not null

  // Closing the window: the application posts the quit message and the program ends with 0.
  PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_EQ(processes_[0].Wait(kStartTimeoutMs), 0u);
  EXPECT_EQ(Events("quit").at(0).at("code"), "0");
  EXPECT_EQ(Events("engine_destroyed").size(), 1u);
}

TEST_F(EndToEnd, FirstStartWithTokenPushesItOnceAndAnswersIt) {
  StartFirst(L"\"kestrela://open?auth_token=s%3Dc+r%00t&x=1\"");
  const std::string token = Hex(std::string("s=c r\0t", 7));
  ASSERT_TRUE(WaitForEvents("reply", 2));  // at start, and after the push
  EXPECT_EQ(PushedTokens(), std::vector<std::string>{token});
  EXPECT_EQ(AnsweredTokens(), std::vector<std::string>(2, token));
}

TEST_F(EndToEnd, OnlyTheFirstArgumentIsSearchedAndAllReachTheApplication) {
  const std::wstring lone_surrogate(1, wchar_t(0xD800));
  StartFirst(L"open?x=1 \"\" caf\u00e9 \U0001F600 " + lone_surrogate + L" kestrela://open?auth_token=late");
  EXPECT_TRUE(PushedTokens().empty());
  EXPECT_EQ(AnsweredTokens(), std::vector<std::string>{""});
  const std::string expected = "[\"" + Hex("open?x=1") + "\",\"\",\"" + Hex("caf\xC3\xA9") + "\",\"" +
                               Hex("\xF0\x9F\x98\x80") + "\",\"\",\"" + Hex("kestrela://open?auth_token=late") + "\"]";
  EXPECT_EQ(Events("entrypoint").at(0).at("args_hex"), expected);
}

TEST_F(EndToEnd, LaterStartHandsOverItsTokenAndBringsTheWindowForward) {
  HWND window = StartFirst(L"");
  ShowWindow(window, SW_HIDE);

  Process& later = Start(L"kestrela://open?auth_token=first");
  EXPECT_EQ(later.Wait(kHandoffBoundMs), 0u);
  ASSERT_TRUE(WaitForEvents("reply", 2));
  EXPECT_EQ(PushedTokens(), std::vector<std::string>{Hex("first")});
  EXPECT_EQ(AnsweredTokens().back(), Hex("first"));
  // The later start has its answer before the window comes forward.
  EXPECT_TRUE(WaitUntil([&] { return IsWindowVisible(window) && GetForegroundWindow() == window; }, kStartTimeoutMs));
  EXPECT_EQ(CountKestrelaWindows(), 1);
  EXPECT_EQ(Events("entrypoint").size(), 1u);  // the later start started no engine of its own

  // A second token replaces the first; the same token twice is pushed twice.
  for (const char* token : {"second", "second"}) {
    const size_t replies = Events("reply").size();
    EXPECT_EQ(Start(L"kestrela://open?auth_token=" + std::wstring(token, token + strlen(token))).Wait(kHandoffBoundMs),
              0u);
    ASSERT_TRUE(WaitForEvents("reply", replies + 1));
    EXPECT_EQ(AnsweredTokens().back(), Hex(token));
  }
  EXPECT_EQ(PushedTokens(), (std::vector<std::string>{Hex("first"), Hex("second"), Hex("second")}));
}

TEST_F(EndToEnd, LaterStartWithoutTokenLeavesItButStillBringsTheWindowForward) {
  HWND window = StartFirst(L"kestrela://open?auth_token=kept");
  ASSERT_TRUE(WaitForEvents("reply", 2));
  const size_t pushes = PushedTokens().size();

  for (const wchar_t* arguments : {L"kestrela://open?x=1", L"\"\"", L"kestrela://open?auth_token=&auth_token=x"}) {
    ShowWindow(window, SW_HIDE);
    EXPECT_EQ(Start(arguments).Wait(kHandoffBoundMs), 0u) << arguments;
    EXPECT_TRUE(WaitUntil([&] { return IsWindowVisible(window) != FALSE; }, kStartTimeoutMs)) << arguments;
  }
  EXPECT_EQ(PushedTokens().size(), pushes);
  EXPECT_EQ(AnsweredTokens().back(), Hex("kept"));

  // With no argument at all (the Start-menu shortcut), the window comes forward, hidden or
  // minimised, and the token stays.
  for (int state : {SW_HIDE, SW_MINIMIZE}) {
    ShowWindow(window, state);
    EXPECT_EQ(Start(L"").Wait(kHandoffBoundMs), 0u);
    EXPECT_TRUE(
        WaitUntil([&] { return IsWindowVisible(window) && !IsIconic(window) && GetForegroundWindow() == window; },
                  kStartTimeoutMs))
        << state;
  }
  EXPECT_EQ(PushedTokens().size(), pushes);
  EXPECT_EQ(Events("entrypoint").size(), 1u);
}

TEST_F(EndToEnd, LaterStartRacingTheFirstStillDeliversItsToken) {
  // Either may win the mutex: the one that loses is the later start, which hands over and ends.
  Start(L"");
  Start(L"kestrela://open?auth_token=raced");
  std::optional<DWORD> ended;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (Process& process : processes_) {
          if ((ended = process.Wait(0))) return true;
        }
        return false;
      },
      kHandoffBoundMs));
  EXPECT_EQ(ended, 0u);
  ASSERT_TRUE(WaitForLastAnswer(Hex("raced")));
  EXPECT_EQ(CountKestrelaWindows(), 1);
}

// Every token the instance takes reaches the application's handler exactly once and in the order
// taken, whatever the timing: the application listening late or busy on its own thread, or the
// instance ended by another program an instant after it took a token. An application that never
// listens gets nothing, and cannot keep the instance from ending.
TEST_F(EndToEnd, TokensReachTheApplicationOnceInOrderWhateverTheTiming) {
  enum class Then { kNothing, kClose, kQuit };
  const struct {
    const char* row;
    Environment application;
    std::wstring first_token;  // of the first start's link, or none
    int later_starts;          // each with a token of its own
    Then then;                 // what another program does at once after the last later start
    bool delivered;            // whether the application gets the tokens at all
  } rows[] = {
      {"two later starts before the application listens",
       {{L"KESTRELA_APP_LISTEN_AFTER_MS", L"2500"}},
       L"",
       2,
       Then::kNothing,
       true},
      {"three later starts before the application listens",
       {{L"KESTRELA_APP_LISTEN_AFTER_MS", L"2500"}},
       L"",
       3,
       Then::kNothing,
       true},
      {"a later start, then at once a close", {{L"KESTRELA_APP_LISTEN_AFTER_MS", L"1500"}}, L"", 1, Then::kClose, true},
      {"a later start, then at once a quit", {{L"KESTRELA_APP_LISTEN_AFTER_MS", L"1500"}}, L"", 1, Then::kQuit, true},
      {"a close while the application is busy",
       {{L"KESTRELA_APP_LISTEN_AFTER_MS", L"0"}, {L"KESTRELA_APP_BUSY_MS", L"1500"}},
       L"",
       1,
       Then::kClose,
       true},
      {"a first start with a token", {}, L"first", 0, Then::kNothing, true},
      {"a first start with a token, then a later start, before the application listens",
       {{L"KESTRELA_APP_LISTEN_AFTER_MS", L"2500"}},
       L"first",
       1,
       Then::kNothing,
       true},
      {"an application that never listens",
       {{L"KESTRELA_APP_LISTEN_AFTER_MS", L"never"}},
       L"first",
       1,
       Then::kClose,
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    const size_t pushed_before = PushedTokens().size();
    std::vector<std::string> expected;
    const std::wstring first_link = row.first_token.empty() ? L"" : L"kestrela://open?auth_token=" + row.first_token;
    if (!row.first_token.empty()) expected.push_back(Hex(std::string(row.first_token.begin(), row.first_token.end())));
    HWND window = StartFirst(first_link, row.application);
    Process& instance = processes_.back();
    for (int i = 0; i < row.later_starts; ++i) {
      const std::string token = "later" + std::to_string(i);
      expected.push_back(Hex(token));
      // The window answers at once, busy application or not: the record is taken, so 0.
      EXPECT_EQ(Start(L"kestrela://open?auth_token=" + std::wstring(token.begin(), token.end())).Wait(kHandoffBoundMs),
                0u);
    }
    if (row.then == Then::kClose) PostMessageW(window, WM_CLOSE, 0, 0);
    if (row.then == Then::kQuit) PostThreadMessageW(GetWindowThreadProcessId(window, nullptr), WM_QUIT, 0, 0);
    if (row.then == Then::kNothing) {
      WaitUntil([&] { return PushedTokens().size() >= pushed_before + expected.size(); }, kHandoffBoundMs);
      PostMessageW(window, WM_CLOSE, 0, 0);
    }
    EXPECT_EQ(instance.Wait(kHandoffBoundMs), 0u);
    ASSERT_TRUE(WaitForNoKestrelaWindow());
    const std::vector<std::string> pushed = PushedTokens();
    const std::vector<std::string> seen(pushed.begin() + static_cast<std::ptrdiff_t>(pushed_before), pushed.end());
    EXPECT_EQ(seen, row.delivered ? expected : std::vector<std::string>{});
  }
  // What the never-listening application was sent went with its engine.
  EXPECT_FALSE(Events("dropped").empty());
}

TEST_F(EndToEnd, WindowThatCannotOpenEndsWithOneAndFreesTheInstance) {
  // A copy of the bundle without its ICU data file.
  namespace fs = std::filesystem;
  const fs::path broken = TempFilePath(L"kbd");
  fs::remove(broken);
  fs::copy(fs::path(BundleDirectory()), broken, fs::copy_options::recursive);
  ASSERT_TRUE(fs::remove(broken / "data" / "icudtl.dat"));
  Process& failing = Start(L"kestrela://open?auth_token=x", {}, (broken / "kestrela.exe").wstring());
  EXPECT_EQ(failing.Wait(kStartTimeoutMs), 1u);
  std::error_code ignored;
  fs::remove_all(broken, ignored);
  EXPECT_TRUE(WaitForNoKestrelaWindow());
  EXPECT_TRUE(Events("registrar").empty());

  // The next start is a first start again.
  EXPECT_NE(StartFirst(L""), nullptr);
}

TEST_F(EndToEnd, QuitMessageCodeIsNotTheExitCode) {
  HWND window = StartFirst(L"", {{L"KESTRELA_APP_QUIT", L"7"}});
  PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_EQ(processes_[0].Wait(kStartTimeoutMs), 0u);
  EXPECT_EQ(Events("quit").at(0).at("code"), "7");
}

TEST_F(EndToEnd, ClosedWindowEndsTheProgramEvenWithoutAQuitFromTheApplication) {
  HWND window = StartFirst(L"", {{L"KESTRELA_APP_QUIT", L"none"}});
  PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_EQ(processes_[0].Wait(kStartTimeoutMs), 0u);
  EXPECT_TRUE(Events("quit").empty());

  // Nothing is left holding the instance: the next start is a first start with its own token.
  StartFirst(L"kestrela://open?auth_token=next");
  EXPECT_EQ(Events("entrypoint").size(), 2u);
  EXPECT_EQ(AnsweredTokens().back(), Hex("next"));
}

// The plugins end with the engine, and COM must still be there for them, on both ways out: the
// window closed, and a quit message while the window still exists.
TEST_F(EndToEnd, PluginsEndBeforeCOMDoes) {
  const struct {
    const char* way_out;
    UINT message;
  } cases[] = {{"window closed", WM_CLOSE}, {"quit message", WM_QUIT}};
  for (const auto& c : cases) {
    const size_t ended_before = Events("plugin_destroyed").size();
    HWND window = StartFirst(L"");
    PostMessageW(window, c.message, 0, 0);
    EXPECT_EQ(processes_.back().Wait(kStartTimeoutMs), 0u) << c.way_out;
    const std::vector<TraceEvent> ended = Events("plugin_destroyed");
    EXPECT_EQ(ended.size(), ended_before + 9) << c.way_out;
    for (size_t i = ended_before; i < ended.size(); ++i) EXPECT_EQ(ended[i].at("com"), "true") << c.way_out;
    ASSERT_TRUE(WaitForNoKestrelaWindow());
  }
}

// Another program's window with the same title, made before and after the instance's: the link
// reaches Kestrela's window only.
TEST_F(EndToEnd, LinkReachesOnlyKestrelasWindowNotAnotherTitledKestrela) {
  RecordingWindow before(L"ForeignBefore", kWindowTitle);
  StartFirst(L"");
  RecordingWindow after(L"ForeignAfter", kWindowTitle);
  ASSERT_NE(before.handle(), nullptr);
  ASSERT_NE(after.handle(), nullptr);

  Process& later = Start(L"kestrela://open?auth_token=mine");
  std::optional<DWORD> code;
  EXPECT_TRUE(PumpUntil([&] { return (code = later.Wait(0)).has_value(); }, kHandoffBoundMs));
  EXPECT_EQ(code, 0u);
  ASSERT_TRUE(WaitForEvents("to_app", 1));
  EXPECT_EQ(PushedTokens(), std::vector<std::string>{Hex("mine")});
  EXPECT_TRUE(before.records().empty());
  EXPECT_TRUE(after.records().empty());
}

// The instance mutex is held (by this test) but there is no Kestrela window, only another program's
// titled "Kestrela": nothing is sent, and the later start gives up within its bound for an instance
// still starting.
TEST_F(EndToEnd, WithOnlyAnotherProgramsWindowTitledKestrelaNothingIsSent) {
  const UniqueHandle mutex(CreateMutexW(nullptr, TRUE, kInstanceMutexName));
  ASSERT_TRUE(mutex);
  RecordingWindow foreign(L"Foreign", kWindowTitle);

  Process& later = Start(L"kestrela://open?auth_token=nobody");
  std::optional<DWORD> code;
  EXPECT_TRUE(PumpUntil([&] { return (code = later.Wait(0)).has_value(); }, kStillStartingBoundMs + kHandoffBoundMs));
  EXPECT_EQ(code, static_cast<DWORD>(kExitCodeLinkNotHandedOver));
  EXPECT_TRUE(foreign.records().empty());
  EXPECT_TRUE(Events("entrypoint").empty());
}

// The instance mutex is held with no window for longer than the later start's bound, as by an
// instance on a cold machine still loading what comes before its window; then its window comes,
// ready: the later start waited for it as for an instance still starting, and hands its link over.
TEST_F(EndToEnd, ALinkWaitsForAnInstanceWhoseWindowComesLate) {
  const UniqueHandle mutex(CreateMutexW(nullptr, TRUE, kInstanceMutexName));
  ASSERT_TRUE(mutex);
  const ULONGLONG begun = GetTickCount64();
  Process& later = Start(L"kestrela://open?auth_token=late_window");
  // Past the start's bound with no window: it used to give up there.
  const std::optional<DWORD> early = later.Wait(kHandOffBoundMs + 2000);
  ASSERT_FALSE(early.has_value()) << "ended with " << *early << " before the window came";
  RecordingWindow instance(kWindowClassName, kWindowTitle, TRUE);
  ASSERT_NE(instance.handle(), nullptr);
  SetPropW(instance.handle(), kHandoffRelayProperty, reinterpret_cast<HANDLE>(1));
  SetPropW(instance.handle(), kHandoffReadyProperty, reinterpret_cast<HANDLE>(1));
  const ULONGLONG shown = GetTickCount64();
  std::optional<DWORD> code;
  EXPECT_TRUE(PumpUntil([&] { return (code = later.Wait(0)).has_value(); }, kStillStartingBoundMs + kHandoffBoundMs));
  std::printf("the window came %llu ms after the start; it ended %llu ms after the start, %llu after the window\n",
              shown - begun, GetTickCount64() - begun, GetTickCount64() - shown);
  EXPECT_EQ(code, std::optional<DWORD>(0));
  ASSERT_EQ(instance.records().size(), 1u);
  const std::wstring link = L"kestrela://open?auth_token=late_window";
  const std::vector<unsigned char>& data = instance.records()[0].data;
  ASSERT_GE(data.size(), (link.size() + 1) * sizeof(wchar_t));
  std::wstring sent(link.size(), L'\0');
  memcpy(sent.data(), data.data(), sent.size() * sizeof(wchar_t));
  EXPECT_EQ(sent, link);
  RemovePropW(instance.handle(), kHandoffReadyProperty);
  RemovePropW(instance.handle(), kHandoffRelayProperty);
  EXPECT_TRUE(Events("entrypoint").empty());
}

// What a later start sends, read by a window of Kestrela's class and title while this test holds the
// mutex: the link as UTF-16 with its NUL and its sender, tagged 1. An instance that answers 0 (an older build,
// which takes the record but says nothing) gets it once, at the cost of a short wait; one that
// answers 0 only until its relay is in place gets it again once ready.
TEST_F(EndToEnd, LaterStartSendsItsLinkWithItsNulAndNeverTwiceToAWindowThatMayHaveIt) {
  const UniqueHandle mutex(CreateMutexW(nullptr, TRUE, kInstanceMutexName));
  ASSERT_TRUE(mutex);
  const std::wstring link = L"kestrela://open?auth_token=caf\u00e9%2B&x=1";
  // A start without a link sends an empty one, and has nothing to lose: an unmarked window that
  // answers 0 does not keep it (it is not sent again once the window is marked).
  const struct {
    std::wstring link;
    LRESULT answer;
    bool marked_after_first;
    size_t records;
  } cases[] = {{link, TRUE, false, 1}, {link, FALSE, false, 1}, {link, FALSE, true, 2}, {L"", FALSE, true, 1}};
  for (const auto& c : cases) {
    std::vector<unsigned char> expected(reinterpret_cast<const unsigned char*>(c.link.c_str()),
                                        reinterpret_cast<const unsigned char*>(c.link.c_str() + c.link.size() + 1));
    RecordingWindow instance(kWindowClassName, kWindowTitle, c.answer);
    ASSERT_NE(instance.handle(), nullptr);
    Process& later = Start(c.link.empty() ? L"" : L"\"" + c.link + L"\"");
    if (c.marked_after_first) {
      ASSERT_TRUE(PumpUntil([&] { return !instance.records().empty(); }, kHandoffBoundMs));
      instance.set_answer(TRUE);
      SetPropW(instance.handle(), kHandoffRelayProperty, reinterpret_cast<HANDLE>(1));
    }
    std::optional<DWORD> code;
    EXPECT_TRUE(PumpUntil([&] { return (code = later.Wait(0)).has_value(); }, kHandoffBoundMs));
    EXPECT_EQ(code, 0u);
    ASSERT_EQ(instance.records().size(), c.records) << "answer " << c.answer;
    for (const CopyDataRecord& record : instance.records()) {
      EXPECT_EQ(record.tag, kTokenHandoffTag);
      // The link and its NUL, then who sent it: the later start itself.
      ASSERT_EQ(record.data.size(), expected.size() + kHandoffSenderBytes);
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), record.data.begin()));
      const unsigned char* sender = record.data.data() + expected.size();
      EXPECT_EQ(sender[0] | sender[1] << 8 | sender[2] << 16 | static_cast<DWORD>(sender[3]) << 24, later.id());
      EXPECT_FALSE(std::all_of(sender + 4, sender + 12, [](unsigned char b) { return b == 0; })) << "a creation time";
    }
    RemovePropW(instance.handle(), kHandoffRelayProperty);
  }
  EXPECT_TRUE(Events("entrypoint").empty());
}

TEST_F(EndToEnd, HandOffRestoresAMinimisedWindow) {
  HWND window = StartFirst(L"");
  ShowWindow(window, SW_MINIMIZE);
  ASSERT_TRUE(WaitUntil([&] { return IsIconic(window) != FALSE; }, kStartTimeoutMs));

  EXPECT_EQ(Start(L"kestrela://open?auth_token=up").Wait(kHandoffBoundMs), 0u);
  EXPECT_TRUE(WaitUntil([&] { return !IsIconic(window) && IsWindowVisible(window) && GetForegroundWindow() == window; },
                        kStartTimeoutMs));
}

// Links clicked while the instance closes: one of the starts takes the instance's place with its
// own token, the others hand theirs to it, and every token reaches the application. A start
// without a link, made while the instance closes, likewise leaves the user with a window.
TEST_F(EndToEnd, LinksStartedWhileTheInstanceClosesOpenANewInstanceWithEveryToken) {
  for (int starts : {0, 1, 3}) {
    HWND window = StartFirst(L"");
    Process& closing = processes_.back();
    const size_t entrypoints = Events("entrypoint").size();
    PostMessageW(window, WM_CLOSE, 0, 0);
    std::vector<Process*> later;
    std::vector<std::string> tokens;
    if (starts == 0) later.push_back(&Start(L""));
    for (int i = 0; i < starts; ++i) {
      const std::wstring token = L"takeover" + std::to_wstring(starts) + L"_" + std::to_wstring(i);
      tokens.push_back(Hex(std::string(token.begin(), token.end())));
      later.push_back(&Start(L"kestrela://open?auth_token=" + token));
    }
    EXPECT_EQ(closing.Wait(kStartTimeoutMs), 0u);

    const auto all_pushed = [&] {
      const std::vector<std::string> pushed = PushedTokens();
      return std::all_of(tokens.begin(), tokens.end(), [&](const std::string& token) {
        return std::find(pushed.begin(), pushed.end(), token) != pushed.end();
      });
    };
    EXPECT_TRUE(WaitUntil(all_pushed, kHandoffBoundMs)) << starts << " starts";
    // All but the new instance end with 0.
    size_t ended = 0;
    EXPECT_TRUE(WaitUntil(
        [&] {
          ended = std::count_if(later.begin(), later.end(), [](Process* p) { return p->Wait(0) == 0u; });
          return ended == later.size() - 1;
        },
        kHandoffBoundMs))
        << ended;
    EXPECT_TRUE(WaitForEvents("entrypoint", entrypoints + 1, kHandoffBoundMs));
    EXPECT_EQ(Events("entrypoint").size(), entrypoints + 1);
    EXPECT_EQ(CountKestrelaWindows(), 1);

    // Close the new instance for the next round.
    ASSERT_TRUE(WaitForEvents("frame", entrypoints + 1));
    PostMessageW(FindKestrelaWindow(), WM_CLOSE, 0, 0);
    for (Process* process : later) EXPECT_EQ(process->Wait(kStartTimeoutMs), 0u);
    ASSERT_TRUE(WaitForNoKestrelaWindow());
  }
}

// When another user's session holds the global name (this user may not open it), nothing changes
// here: still one window, and later starts hand over, also once the global name is free again.
TEST_F(EndToEnd, GlobalMutexNameThatCannotBeOpenedStillGivesOneInstance) {
  ACL empty_acl;
  ASSERT_TRUE(InitializeAcl(&empty_acl, sizeof(empty_acl), ACL_REVISION));
  SECURITY_DESCRIPTOR descriptor;
  ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, &empty_acl, FALSE));
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), &descriptor, FALSE};
  UniqueHandle held(CreateMutexW(&attributes, FALSE, kGlobalMutexName));
  ASSERT_TRUE(held);
  ASSERT_EQ(CreateMutexW(nullptr, TRUE, kGlobalMutexName), nullptr) << "the name can be opened";

  StartFirst(L"kestrela://open?auth_token=one");
  EXPECT_EQ(Start(L"kestrela://open?auth_token=two").Wait(kHandoffBoundMs), 0u);
  EXPECT_TRUE(WaitForLastAnswer(Hex("two")));

  held.reset();
  for (const char* token : {"three", "four"}) {
    EXPECT_EQ(Start(L"kestrela://open?auth_token=" + std::wstring(token, token + strlen(token))).Wait(kHandoffBoundMs),
              0u);
    EXPECT_TRUE(WaitForLastAnswer(Hex(token)));
  }
  EXPECT_EQ(CountKestrelaWindows(), 1);
  EXPECT_EQ(Events("entrypoint").size(), 1u);
}

// Kestrela in another session (the same user's remote session, say) holds the global name but has
// no window on this desktop: this session still gets its own instance, and hand-offs reach it.
TEST_F(EndToEnd, AnInstanceInAnotherSessionDoesNotStopThisOne) {
  const UniqueHandle other_session(CreateMutexW(nullptr, TRUE, kGlobalMutexName));
  ASSERT_TRUE(other_session);
  ASSERT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

  StartFirst(L"kestrela://open?auth_token=here");
  EXPECT_EQ(Start(L"kestrela://open?auth_token=again").Wait(kHandoffBoundMs), 0u);
  EXPECT_TRUE(WaitForLastAnswer(Hex("again")));
  EXPECT_EQ(CountKestrelaWindows(), 1);
  EXPECT_EQ(Events("entrypoint").size(), 1u);
}

}  // namespace
