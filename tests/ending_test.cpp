// However Kestrela is ended, it ends: real kestrela.exe processes whose application misbehaves at
// the end (stuck for ever, a push it never answers, a close it holds) or that the session's end
// closes, each row saying what the handler saw, the exit code, how long the end took and whether the
// next start is a first start.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/user_folders.h"
#include "host/end_watchdog.h"
#include "host/instance_end.h"
#include "host/instance_handoff.h"
#include "support/kestrela_instance_test.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

using Ending = KestrelaInstanceTest;

enum class EndBy {
  kClose,           // the user's close
  kQuit,            // a quit posted by another program
  kHeldClose,       // a close the application holds, a hand-off meanwhile, then its own close
  kRestartManager,  // WM_QUERYENDSESSION, then WM_ENDSESSION with ENDSESSION_CLOSEAPP
};

struct Row {
  const char* name;
  Environment environment;
  EndBy end_by;
  const char* token;  // handed over by a later start just before the end (or while it is held)
  DWORD exit_code;
  bool reaches_handler = true;  // false: the engine refuses the push (it is shutting down)
};

bool Contains(const std::vector<std::string>& values, const std::string& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// The support log's lines of one process, from its start on (a rotation may have just moved some of
// them, and an earlier process may have had the same id).
std::string InstanceLog(DWORD process_id) {
  const std::wstring folder = KestrelaUserFolder(L"Logs");
  const std::string log = ReadFileBytes(folder + L"\\kestrela.1.log") + ReadFileBytes(folder + L"\\kestrela.log");
  const std::string prefix = "[" + std::to_string(process_id) + "] ";
  std::string lines;
  size_t begin = 0;
  while (begin < log.size()) {
    const size_t end = std::min(log.find('\n', begin), log.size() - 1);
    const std::string line = log.substr(begin, end + 1 - begin);
    if (line.find(prefix + "start: ") != std::string::npos) lines.clear();
    if (line.find(prefix) != std::string::npos) lines += line;
    begin = end + 1;
  }
  return lines;
}

TEST_F(Ending, EndsWithinItsBoundWhateverTheApplicationDoes) {
  const Row rows[] = {
      {"an application stuck for ever, then a close", {{L"KESTRELA_APP_BUSY_MS", L"forever"}}, EndBy::kClose,
       nullptr, kExitCodeEndOverran},
      {"an application stuck for ever, then a quit", {{L"KESTRELA_APP_BUSY_MS", L"forever"}}, EndBy::kQuit, nullptr,
       kExitCodeEndOverran},
      {"a push never completed, then a close", {{L"KESTRELA_APP_ANSWER", L"never"}}, EndBy::kClose, "unanswered", 0},
      {"a close held, a token taken meanwhile, the window closed by the application",
       {{L"KESTRELA_APP_CLOSE", L"hold:10000"}}, EndBy::kHeldClose, "while_held", 0},
      {"an engine refusing every send, as one shutting down does, then a close",
       {{L"KESTRELA_ENGINE_REFUSE_SENDS", L"1"}}, EndBy::kClose, "refused", 0, false},
      {"Restart Manager closes it with a token in flight", {{L"KESTRELA_APP_LISTEN_AFTER_MS", L"2000"}},
       EndBy::kRestartManager, "in_flight", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t frames = Events("frame").size();
    const size_t entrypoints = Events("entrypoint").size();
    const size_t busy = Events("app_busy").size();
    Process& instance = Start(L"", row.environment);
    ASSERT_TRUE(WaitForEvents("frame", frames + 1));
    HWND window = FindKestrelaWindow();
    ASSERT_NE(window, nullptr);
    if (row.exit_code == kExitCodeEndOverran) {
      ASSERT_TRUE(WaitForEvents("app_busy", busy + 1));
    }

    const std::string token = row.token != nullptr ? row.token : "";
    const std::wstring link = L"kestrela://open?auth_token=" + std::wstring(token.begin(), token.end());
    if (!token.empty() && row.end_by != EndBy::kHeldClose) {
      EXPECT_EQ(Start(link).Wait(kHandoffBoundMs), 0u);
    }

    const ULONGLONG began = GetTickCount64();
    switch (row.end_by) {
      case EndBy::kClose:
        PostMessageW(window, WM_CLOSE, 0, 0);
        break;
      case EndBy::kQuit:
        PostMessageW(window, WM_QUIT, 0, 0);
        break;
      case EndBy::kHeldClose: {
        const size_t held = Events("close_held").size();
        PostMessageW(window, WM_CLOSE, 0, 0);
        ASSERT_TRUE(WaitForEvents("close_held", held + 1));
        // The instance still takes records while its application asks the user.
        EXPECT_EQ(Start(link).Wait(kHandoffBoundMs), 0u);
        break;
      }
      case EndBy::kRestartManager: {
        DWORD_PTR answer = 0;
        ASSERT_TRUE(SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP, SMTO_NORMAL, 10000, &answer));
        EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE));
        SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP, SMTO_NORMAL, 10000, &answer);
        break;
      }
    }
    if (row.exit_code == kExitCodeEndOverran) {
      // Off the screen at once, not frozen there while the process runs on to its bound.
      EXPECT_TRUE(WaitUntil([&] { return !IsWindow(window) || !IsWindowVisible(window); }, kStartTimeoutMs));
      EXPECT_FALSE(instance.Wait(0).has_value()) << "ended before the bound: nothing was stuck";
    }
    const std::optional<DWORD> exit_code =
        instance.Wait(static_cast<DWORD>(InstanceEnd::kProcessEndBound.count()) + kStartTimeoutMs);
    ASSERT_TRUE(exit_code.has_value()) << "still running";
    EXPECT_EQ(*exit_code, row.exit_code);
    std::printf("%s: ended %llu ms after its end began, exit code %lu\n", row.name, GetTickCount64() - began,
                static_cast<unsigned long>(*exit_code));
    if (row.exit_code == kExitCodeEndOverran) {
      // The support log tells the same: the watchdog's line, and the code the process really ended
      // with (a line logged after the log stopped is lost).
      const std::string log = InstanceLog(instance.id());
      EXPECT_TRUE(log.find("end: still running") != std::string::npos) << log;
      EXPECT_TRUE(log.find("exit: code 4") != std::string::npos) << log;
      EXPECT_TRUE(log.find("exit: code 0") == std::string::npos) << log;
    }
    if (!token.empty() && !row.reaches_handler) {
      // Each push refused, tried again after a pause, and then left: no busy loop, no hang.
      EXPECT_GE(Events("send_refused").size(), 2u) << "a refused push was never tried again";
      EXPECT_FALSE(Contains(PushedTokens(), Hex(token)));
    } else if (!token.empty()) {
      EXPECT_TRUE(Contains(PushedTokens(), Hex(token))) << "the handler never saw the token";
    }

    // Nothing is left holding the instance: the next start is a first start.
    ASSERT_TRUE(WaitForNoKestrelaWindow());
    HWND next = StartFirst(L"");
    EXPECT_EQ(Events("entrypoint").size(), entrypoints + 2);
    PostMessageW(next, WM_CLOSE, 0, 0);
    EXPECT_EQ(processes_.back().Wait(kStartTimeoutMs), 0u);
    ASSERT_TRUE(WaitForNoKestrelaWindow());
  }
}

// A crash on the application's thread while later starts keep coming: from the crash's first
// instant the instance takes no record, so every start that says it handed its token over had it
// taken by an instance that lived to deliver it (the crashing one's dump takes a second or more).
TEST_F(Ending, ACrashDuringABurstOfLaterStartsLosesNoTokenAStartSaysItHandedOver) {
  Start(L"", {{L"KESTRELA_APP_CRASH", L"access-violation:token-received"}});
  ASSERT_TRUE(WaitForEvents("frame", 1));
  Process& instance = processes_.back();
  const size_t received = Events("to_app").size();
  // Its application crashes as its handler receives this one.
  Process& trigger = Start(L"kestrela://open?auth_token=trigger");
  ASSERT_TRUE(WaitForEvents("to_app", received + 1));

  constexpr int kBurst = 5;
  std::vector<Process*> burst;
  for (int i = 0; i < kBurst; ++i) burst.push_back(&Start(L"kestrela://open?auth_token=burst" + std::to_wstring(i)));
  EXPECT_EQ(instance.Wait(kHandoffBoundMs), std::optional<DWORD>(EXCEPTION_ACCESS_VIOLATION));
  EXPECT_EQ(trigger.Wait(kHandoffBoundMs), std::optional<DWORD>(0));

  // One of them may have taken the crashed instance's place and runs on as the instance.
  ASSERT_TRUE(WaitUntil(
      [&] { return std::count_if(burst.begin(), burst.end(), [](Process* p) { return !p->Wait(0); }) <= 1; },
      kHandoffBoundMs));
  HWND next = FindKestrelaWindow();
  DWORD next_pid = 0;
  if (next != nullptr) GetWindowThreadProcessId(next, &next_pid);
  int handed_over = 0;
  for (int i = 0; i < kBurst; ++i) {
    const std::string token = "burst" + std::to_string(i);
    const std::optional<DWORD> exit_code = burst[i]->Wait(0);
    if (!exit_code) {
      EXPECT_EQ(burst[i]->id(), next_pid) << token << ": still running, but not as the instance";
    } else {
      // 0: handed over to the instance that took the crashed one's place; 2: said that it could not.
      EXPECT_TRUE(*exit_code == 0 || *exit_code == static_cast<DWORD>(kExitCodeLinkNotHandedOver)) << *exit_code;
      if (*exit_code != 0) continue;
      ++handed_over;
    }
    EXPECT_TRUE(WaitUntil([&] { return Contains(PushedTokens(), Hex(token)); }, kStartTimeoutMs))
        << token << ": handed over, but no handler ever saw it";
  }
  std::printf("%d of %d burst starts handed their token over; one took the crashed instance's place: %s\n",
              handed_over, kBurst, next_pid != 0 ? "yes" : "no");

  if (next != nullptr) PostMessageW(next, WM_CLOSE, 0, 0);
  EXPECT_TRUE(WaitForNoKestrelaWindow());
}

// A hand-off record sent as a later start sends it: whether the instance took it.
bool SendRecord(HWND window, const std::wstring& link) {
  COPYDATASTRUCT record{kTokenHandoffTag, static_cast<DWORD>((link.size() + 1) * sizeof(wchar_t)),
                        const_cast<wchar_t*>(link.c_str())};
  DWORD_PTR taken = FALSE;
  return SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&record), SMTO_ABORTIFHUNG, 10000,
                             &taken) != 0 &&
         taken != FALSE;
}

bool SendSessionMessage(HWND window, UINT message, WPARAM wparam) {
  DWORD_PTR answer = 0;
  return SendMessageTimeoutW(window, message, wparam, 0, SMTO_NORMAL, 10000, &answer) != 0;
}

// A session's end asked about but never carried out (a tool that only asks, an installer cancelled
// or killed in between) refuses records for a bound, not for ever: a later start refused meanwhile
// keeps trying and hands its link over once the bound has passed. Called off, records are taken
// again at once.
TEST_F(Ending, AnEndAskedAboutAndNotCarriedOutRefusesRecordsOnlyForAWhile) {
  HWND window = StartFirst();
  ASSERT_NE(window, nullptr);
  Process& instance = processes_.back();
  const ULONGLONG bound = static_cast<ULONGLONG>(InstanceEnd::kSessionEndingBound.count());

  // Asked, then called off. The refusal is judged only while the bound cannot have run out yet.
  ULONGLONG asked = GetTickCount64();
  ASSERT_TRUE(SendSessionMessage(window, WM_QUERYENDSESSION, FALSE));
  const bool taken_while_asked = SendRecord(window, L"kestrela://open?auth_token=while_asked");
  if (GetTickCount64() - asked < bound) {
    EXPECT_FALSE(taken_while_asked) << "taken while the session might end";
  }
  ASSERT_TRUE(SendSessionMessage(window, WM_ENDSESSION, FALSE));
  EXPECT_TRUE(SendRecord(window, L"kestrela://open?auth_token=called_off")) << "refused after the end was called off";

  // Asked, and nothing more.
  asked = GetTickCount64();
  ASSERT_TRUE(SendSessionMessage(window, WM_QUERYENDSESSION, FALSE));
  Process& later = Start(L"kestrela://open?auth_token=never_ended");
  EXPECT_EQ(later.Wait(kHandoffBoundMs), std::optional<DWORD>(0)) << "the later start did not hand its link over";
  // Not before the bound (which the instance began counting after `asked`): till then the start was
  // refused, and tried again.
  const ULONGLONG handed_over_after = GetTickCount64() - asked;
  EXPECT_GE(handed_over_after + 100, bound) << "handed over while the session might still end";
  std::printf("a later start refused after the query handed its link over %llu ms after it\n", handed_over_after);

  EXPECT_TRUE(WaitUntil([&] { return Contains(PushedTokens(), Hex("never_ended")); }, kStartTimeoutMs))
      << "the handler never saw the token";
  EXPECT_TRUE(Contains(PushedTokens(), Hex("called_off")));
  if (!taken_while_asked) {
    EXPECT_FALSE(Contains(PushedTokens(), Hex("while_asked"))) << "refused, yet delivered";
  }

  PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_EQ(instance.Wait(kStartTimeoutMs), std::optional<DWORD>(0));
  EXPECT_TRUE(WaitForNoKestrelaWindow());
}

}  // namespace
