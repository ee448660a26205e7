/*
 * Drives real processes and judges them from outside, by one shared trace file and by the windows
 * on the desktop. SetUp makes the trace path and clears the saved placement, Start points each
 * process at that file, and the waiting methods read the file again on every poll until enough
 * events are in it. Since the file gathers events from all processes of a test, counts run on
 * across starts.
 */
#include "support/kestrela_instance_test.h"

#include "window/window_names.h"
#include "window/window_placement.h"

namespace testing_support {

HWND FindKestrelaWindow() { return FindWindowW(kWindowClassName, kWindowTitle); }

int CountKestrelaWindows() {
  int count = 0;
  // A lambda without captures converts to the callback type EnumWindows takes, so the counter
  // travels as the LPARAM. Returning TRUE keeps the enumeration going to the last window.
  EnumWindows(
      [](HWND window, LPARAM count) -> BOOL {
        wchar_t title[16] = {};
        wchar_t class_name[64] = {};
        GetWindowTextW(window, title, 16);
        GetClassNameW(window, class_name, 64);
        if (std::wstring(title) == kWindowTitle && std::wstring(class_name) == kWindowClassName) {
          ++*reinterpret_cast<int*>(count);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&count));
  return count;
}

void KestrelaInstanceTest::SetUp() {
  trace_path_ = TempFilePath(L"ktr");
  ASSERT_TRUE(WaitForNoKestrelaWindow()) << "an instance from elsewhere is running";
  // Every test starts as a first start ever: where an earlier test left the window is forgotten.
  const LSTATUS deleted = RegDeleteKeyW(HKEY_CURRENT_USER, kWindowPlacementKey);
  ASSERT_TRUE(deleted == ERROR_SUCCESS || deleted == ERROR_FILE_NOT_FOUND) << "the saved placement stays: " << deleted;
}

void KestrelaInstanceTest::TearDown() {
  // The processes end before the trace is deleted, since they are the ones writing to it.
  for (Process& process : processes_) process.Kill();
  WaitForNoKestrelaWindow();
  DeleteFileW(trace_path_.c_str());
}

Process& KestrelaInstanceTest::Start(const std::wstring& arguments, Environment environment,
                                     const std::wstring& program) {
  // Appended last so that it wins: Process::Start applies entries in order, and a later one
  // replaces an earlier one of the same name.
  environment.emplace_back(L"KESTRELA_TRACE", trace_path_);
  processes_.push_back(Process::Start(program, arguments, environment));
  EXPECT_TRUE(processes_.back().started());
  return processes_.back();
}

HWND KestrelaInstanceTest::StartFirst(const std::wstring& arguments, Environment environment) {
  // Counted from what earlier instances of the test traced.
  const size_t frames = Events("frame").size();
  const size_t replies = Events("reply").size();
  Start(arguments, std::move(environment));
  // With 2 frames already traced, this waits for a third, so an earlier instance's frame can't
  // pass for the new one's.
  EXPECT_TRUE(WaitForEvents("frame", frames + 1));
  EXPECT_TRUE(WaitForEvents("reply", replies + 1));
  HWND window = FindKestrelaWindow();
  EXPECT_NE(window, nullptr);
  return window;
}

std::vector<TraceEvent> KestrelaInstanceTest::Events(const std::string& name) const {
  return EventsNamed(ReadTrace(trace_path_), name);
}

// Passes at count or more, so events beyond the expected number don't fail the wait; a test that
// needs an exact number must compare Events itself.
bool KestrelaInstanceTest::WaitForEvents(const std::string& name, size_t count, DWORD timeout_ms) const {
  return WaitUntil([&] { return Events(name).size() >= count; }, timeout_ms);
}

std::vector<std::string> KestrelaInstanceTest::AnsweredTokens() const {
  std::vector<std::string> tokens;
  for (const TraceEvent& reply : Events("reply")) {
    EXPECT_EQ(reply.at("method"), "getInitialToken");
    EXPECT_EQ(reply.at("status"), "success");
    tokens.push_back(reply.at("value_hex"));
  }
  return tokens;
}

std::vector<std::string> KestrelaInstanceTest::PushedTokens() const {
  std::vector<std::string> tokens;
  for (const TraceEvent& push : Events("to_app")) {
    EXPECT_EQ(push.at("method"), "onTokenReceived");
    tokens.push_back(push.at("args_hex"));
  }
  return tokens;
}

bool KestrelaInstanceTest::WaitForLastAnswer(const std::string& token_hex, DWORD timeout_ms) const {
  return WaitUntil(
      [&] {
        // Each poll collects the answers anew, which also repeats the checks on method and status
        // inside AnsweredTokens.
        const std::vector<std::string> tokens = AnsweredTokens();
        return !tokens.empty() && tokens.back() == token_hex;
      },
      timeout_ms);
}

bool KestrelaInstanceTest::WaitForNoKestrelaWindow(DWORD timeout_ms) {
  return WaitUntil([] { return FindKestrelaWindow() == nullptr; }, timeout_ms);
}

}  // namespace testing_support
