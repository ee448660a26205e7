// A test fixture that starts real kestrela.exe processes from the bundle, all tracing to one file,
// and reads what they did from the trace and from the windows left on the desktop.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "support/kestrela_process.h"

namespace testing_support {

// Generous bounds for a busy machine: a start until its first frame, and a later start facing an
// instance that may hold it for the whole 10 s hand-off bound.
constexpr DWORD kStartTimeoutMs = 20000;
constexpr DWORD kHandoffBoundMs = 25000;

using Environment = std::vector<std::pair<std::wstring, std::wstring>>;

HWND FindKestrelaWindow();
int CountKestrelaWindows();

class KestrelaInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts a kestrela.exe (the bundle's by default) with the trace on; the process is killed, if
  // still running, when the test ends.
  Process& Start(const std::wstring& arguments, Environment environment = {},
                 const std::wstring& program = BundleDirectory() + L"\\kestrela.exe");

  // A first start whose window shows the application's first frame and has its first answer.
  HWND StartFirst(const std::wstring& arguments = L"", Environment environment = {});

  std::vector<TraceEvent> Events(const std::string& name) const;
  bool WaitForEvents(const std::string& name, size_t count, DWORD timeout_ms = kStartTimeoutMs) const;

  // The values of every getInitialToken answer so far, and of every token pushed, as hex.
  std::vector<std::string> AnsweredTokens() const;
  std::vector<std::string> PushedTokens() const;

  // Waits until the application's last getInitialToken answer is the token (hex).
  bool WaitForLastAnswer(const std::string& token_hex, DWORD timeout_ms = kStartTimeoutMs) const;

  // A window goes a moment after its process has let it go (its engine destroyed, or the process
  // ended): waits for that.
  static bool WaitForNoKestrelaWindow(DWORD timeout_ms = kStartTimeoutMs);

  std::wstring trace_path_;
  std::deque<Process> processes_;  // a deque: references handed out stay valid
};

}  // namespace testing_support
