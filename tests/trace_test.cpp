// The stand-ins' trace: every line written by threads and processes at once is kept whole.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/kestrela_process.h"
#include "trace.h"

namespace {

// The engine's application thread and the window's thread trace at the same time; Wine's appends
// alone lose lines then.
TEST(Trace, LinesWrittenByThreadsAtOnceAreAllKept) {
  const std::wstring path = testing_support::TempFilePath(L"ktt");
  SetEnvironmentVariableW(L"KESTRELA_TRACE", path.c_str());
  constexpr int kThreads = 3;
  constexpr int kLines = 400;
  std::vector<std::thread> writers;
  for (int thread = 0; thread < kThreads; ++thread) {
    writers.emplace_back([thread] {
      for (int line = 0; line < kLines; ++line) {
        trace::Event("line", {{"thread", thread}, {"line", line}, {"pad", std::string(40 + line % 50, 'x')}});
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  SetEnvironmentVariableW(L"KESTRELA_TRACE", nullptr);

  const std::vector<testing_support::TraceEvent> events = testing_support::ReadTrace(path);
  DeleteFileW(path.c_str());
  ASSERT_EQ(events.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const testing_support::TraceEvent& event : events) {
    const int thread = std::stoi(event.at("thread"));
    EXPECT_EQ(std::stoi(event.at("line")), next[static_cast<size_t>(thread)]++);
  }
}

}  // namespace
