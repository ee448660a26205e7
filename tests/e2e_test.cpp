// The program end to end: real kestrela.exe processes from the bundle, under Wine, watched through
// the stand-ins' trace and the windows they leave on the desktop.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/kestrela_instance_test.h"
#include "support/test_support.h"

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

TEST_F(EndToEnd, FirstStartWithTokenPushesItTwiceAndAnswersIt) {
  StartFirst(L"\"kestrela://open?auth_token=s%3Dc+r%00t&x=1\"");
  const std::string token = Hex(std::string("s=c r\0t", 7));
  ASSERT_TRUE(WaitForEvents("reply", 3));  // at start, and after each push
  EXPECT_EQ(PushedTokens(), std::vector<std::string>(2, token));
  EXPECT_EQ(AnsweredTokens(), std::vector<std::string>(3, token));
}

TEST_F(EndToEnd, OnlyTheFirstArgumentIsSearchedAndAllReachTheApplication) {
  const std::wstring lone_surrogate(1, wchar_t(0xD800));
  StartFirst(L"open?x=1 \"\" caf\u00e9 \U0001F600 " + lone_surrogate + L" kestrela://open?auth_token=late");
  EXPECT_TRUE(PushedTokens().empty());
  EXPECT_EQ(AnsweredTokens(), std::vector<std::string>{""});
  const std::string expected = "[\"" + Hex("open?x=1") + "\",\"\",\"" + Hex("caf\xC3\xA9") + "\",\"" +
                               Hex("\xF0\x9F\x98\x80") + "\",\"\",\"" + Hex("kestrela://open?auth_token=late") +
                               "\"]";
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
  EXPECT_TRUE(IsWindowVisible(window));
  EXPECT_EQ(GetForegroundWindow(), window);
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
  ASSERT_TRUE(WaitForEvents("reply", 3));
  const size_t pushes = PushedTokens().size();

  for (const wchar_t* arguments : {L"kestrela://open?x=1", L"\"\"", L"kestrela://open?auth_token=&auth_token=x"}) {
    ShowWindow(window, SW_HIDE);
    EXPECT_EQ(Start(arguments).Wait(kHandoffBoundMs), 0u) << arguments;
    EXPECT_TRUE(IsWindowVisible(window)) << arguments;
  }
  EXPECT_EQ(PushedTokens().size(), pushes);
  EXPECT_EQ(AnsweredTokens().back(), Hex("kept"));

  // With no argument at all, nothing is sent: the window stays hidden.
  ShowWindow(window, SW_HIDE);
  EXPECT_EQ(Start(L"").Wait(kHandoffBoundMs), 0u);
  EXPECT_FALSE(IsWindowVisible(window));
}

TEST_F(EndToEnd, LaterStartRacingTheFirstStillDeliversItsToken) {
  // Either may win the mutex: the one that loses is the later start, which hands over and ends.
  Start(L"");
  Start(L"kestrela://open?auth_token=raced");
  std::optional<DWORD> ended;
  ASSERT_TRUE(WaitUntil([&] {
    for (Process& process : processes_) {
      if ((ended = process.Wait(0))) return true;
    }
    return false;
  }, kHandoffBoundMs));
  EXPECT_EQ(ended, 0u);
  ASSERT_TRUE(WaitUntil([&] {
    const auto tokens = AnsweredTokens();
    return !tokens.empty() && tokens.back() == Hex("raced");
  }, kStartTimeoutMs));
  EXPECT_EQ(CountKestrelaWindows(), 1);
}

TEST_F(EndToEnd, LaterStartFacingAHungInstanceEndsWithinTheBound) {
  StartFirst(L"", {{L"KESTRELA_APP_BLOCK_MS", L"40000"}});
  Process& later = Start(L"kestrela://open?auth_token=lost");
  EXPECT_EQ(later.Wait(kHandoffBoundMs), 0u);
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

TEST_F(EndToEnd, ClosedWindowWithoutQuitKeepsTheProcessAndTheInstance) {
  HWND window = StartFirst(L"", {{L"KESTRELA_APP_QUIT", L"none"}});
  PostMessageW(window, WM_CLOSE, 0, 0);
  ASSERT_TRUE(WaitForEvents("engine_destroyed", 1));
  EXPECT_TRUE(WaitForNoKestrelaWindow());
  EXPECT_FALSE(processes_[0].Wait(500).has_value());

  // A later start finds the mutex but no window: it hands nothing over and ends with 0.
  EXPECT_EQ(Start(L"kestrela://open?auth_token=nobody").Wait(kHandoffBoundMs), 0u);
  EXPECT_TRUE(PushedTokens().empty());
  EXPECT_FALSE(processes_[0].Wait(0).has_value());
}

}  // namespace
