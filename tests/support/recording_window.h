// A window of the test process that stands where a running instance's window (or another
// program's) would be: it keeps every WM_COPYDATA record it is sent and answers each with a fixed
// value.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace testing_support {

struct CopyDataRecord {
  ULONG_PTR tag;
  std::vector<unsigned char> data;
};

class RecordingWindow {
 public:
  RecordingWindow(const std::wstring& class_name, const std::wstring& title, LRESULT answer = TRUE);
  ~RecordingWindow();
  RecordingWindow(const RecordingWindow&) = delete;
  RecordingWindow& operator=(const RecordingWindow&) = delete;

  HWND handle() const { return window_; }
  const std::vector<CopyDataRecord>& records() const { return records_; }
  void set_answer(LRESULT answer) { answer_ = answer; }

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  std::wstring class_name_;
  LRESULT answer_;
  HWND window_ = nullptr;
  std::vector<CopyDataRecord> records_;
};

// Like WaitUntil, but dispatches this thread's messages meanwhile: a window of the test process
// answers what another process sends it only while its thread takes messages.
bool PumpUntil(const std::function<bool()>& predicate, DWORD timeout_ms);

}  // namespace testing_support
