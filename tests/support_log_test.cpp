// The support log without its writer thread: lines of a program that ends before the writer was
// started, and of one whose writer thread cannot be made, still reach the log (support_log_child).
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "diagnostics/user_folders.h"
#include "support/kestrela_process.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

constexpr DWORD kChildBoundMs = 60000;
constexpr char kNoWriterLine[] = "support log: no writer thread (error 8); each line is written as it is logged";

struct LogCase {
  const char* name;
  const wchar_t* arguments;  // start|no-start thread|no-thread exit|kill
  DWORD exit_code;
  std::vector<std::string> lines;  // after the marker; the fixed lines as they are
};

const LogCase kCases[] = {
    {"EndsBeforeTheWriterStarts", L"no-start thread exit", 3, {" before", "exit: code 3"}},
    // Killed right after its last line: nothing but a line written at once is there.
    {"NoWriterThreadWritesEachLineAtOnce", L"start no-thread kill", 5, {" before", kNoWriterLine, " after"}},
    {"NoWriterThreadEndsThroughTheLog",
     L"start no-thread exit",
     3,
     {" before", kNoWriterLine, " after", "exit: code 3"}},
};

void PrintTo(const LogCase& log_case, std::ostream* out) { *out << log_case.name; }

// The texts of the lines the process wrote, from its line "<marker> before" on (an earlier process
// may have had the same id), in the current log and the one rotated before it.
std::vector<std::string> LinesOf(DWORD process_id, const std::string& marker) {
  const std::wstring logs = KestrelaUserFolder(L"Logs");
  const std::string log = ReadFileBytes(logs + L"\\kestrela.1.log") + ReadFileBytes(logs + L"\\kestrela.log");
  const std::string of_process = "[" + std::to_string(process_id) + "] ";
  std::vector<std::string> lines;
  for (size_t begin = 0; begin < log.size();) {
    size_t end = log.find("\r\n", begin);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(begin, end - begin);
    begin = end + 2;
    const size_t at = line.find(' ');
    if (at == std::string::npos || line.compare(at + 1, of_process.size(), of_process) != 0) continue;
    std::string text = line.substr(at + 1 + of_process.size());
    if (text == marker + " before") lines.clear();
    if (text.compare(0, marker.size(), marker) == 0) text.erase(0, marker.size());
    lines.push_back(text);
  }
  return lines;
}

class SupportLogWithoutWriter : public ::testing::TestWithParam<LogCase> {};

TEST_P(SupportLogWithoutWriter, WritesEveryLine) {
  const LogCase& log_case = GetParam();
  const std::string marker = std::string("log test ") + log_case.name + " " + std::to_string(GetTickCount64());
  Process child = Process::Start(BinDirectory() + L"\\support_log_child.exe",
                                 L"\"" + std::wstring(marker.begin(), marker.end()) + L"\" " + log_case.arguments);
  ASSERT_TRUE(child.started()) << child.start_error();
  ASSERT_EQ(child.Wait(kChildBoundMs), std::optional<DWORD>(log_case.exit_code));
  EXPECT_EQ(LinesOf(child.id(), marker), log_case.lines);
}

INSTANTIATE_TEST_SUITE_P(Table, SupportLogWithoutWriter, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LogCase>& info) { return std::string(info.param.name); });

}  // namespace
