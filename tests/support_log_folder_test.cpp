// Where a later start writes its support-log lines: always into the user's own log, whatever
// another program of the user made, first or afterwards, under a name Kestrela's processes share.
// Kestrela once told later starts the log's folder through the mapping below; a program may still
// make it, with any folder, any security and pages that fault when read.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "diagnostics/user_folders.h"
#include "diagnostics/win32_handles.h"
#include "support/kestrela_instance_test.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

constexpr wchar_t kSquattedName[] = L"Local\\KestrelaSupportLogFolder";
constexpr DWORD kSquattedBytes = 32768 * sizeof(wchar_t);
// A pipe whose path ends as the log's folder does.
constexpr wchar_t kPipeFolder[] = L"\\\\.\\pipe\\x\\Kestrela\\Logs";
constexpr wchar_t kUncFolder[] = L"\\\\kestrela-squatter.invalid\\share\\Kestrela\\Logs";

enum class Squat {
  kMadeFirst,          // before the instance starts, writable by its maker only
  kRewrittenAfter,     // the instance's own (if it makes one), rewritten once it runs
  kMadeFirstReserved,  // before the instance starts, its pages reserved and never committed
};

enum class Place {
  kFolder,  // a folder of the squatter's, ending in \Kestrela\Logs
  kUnc,
  kPipe,
};

struct SquatCase {
  const char* name;
  Squat squat;
  Place place;
};

const SquatCase kSquats[] = {
    {"MadeFirstWithAFolderOfItsOwn", Squat::kMadeFirst, Place::kFolder},
    {"RewrittenAfterTheInstanceStarted", Squat::kRewrittenAfter, Place::kFolder},
    {"MadeFirstWithReservedPages", Squat::kMadeFirstReserved, Place::kFolder},
    {"MadeFirstWithAUncPath", Squat::kMadeFirst, Place::kUnc},
    {"MadeFirstWithAPipePath", Squat::kMadeFirst, Place::kPipe},
};

void PrintTo(const SquatCase& squat, std::ostream* out) { *out << squat.name; }

class SquattedLogFolder : public KestrelaInstanceTest, public ::testing::WithParamInterface<SquatCase> {
 protected:
  void SetUp() override {
    KestrelaInstanceTest::SetUp();
    logs_ = KestrelaUserFolder(L"Logs");
    ASSERT_FALSE(logs_.empty());
    // Process ids come again: only this test's lines may be in the log.
    DeleteFileW((logs_ + L"\\kestrela.log").c_str());
    squatter_root_ = TempFilePath(L"ksq");
    DeleteFileW(squatter_root_.c_str());
    squatter_folder_ = squatter_root_ + L"\\Kestrela\\Logs";
    std::filesystem::create_directories(squatter_folder_);
    switch (GetParam().place) {
      case Place::kFolder:
        squatted_ = squatter_folder_;
        break;
      case Place::kUnc:
        squatted_ = kUncFolder;
        break;
      case Place::kPipe:
        squatted_ = kPipeFolder;
        ListenAsTheLog();
        break;
    }
  }

  void TearDown() override {
    KestrelaInstanceTest::TearDown();
    if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
    std::error_code ignored;
    std::filesystem::remove_all(squatter_root_, ignored);
  }

  // A pipe server where the log would be in the pipe's "folder": any client of it is a Kestrela
  // process that took the squatter's path.
  void ListenAsTheLog() {
    pipe_ = CreateNamedPipeW((squatted_ + L"\\kestrela.log").c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                             PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    ASSERT_NE(pipe_, INVALID_HANDLE_VALUE) << GetLastError();
    connected_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    overlapped_.hEvent = connected_.get();
    const BOOL at_once = ConnectNamedPipe(pipe_, &overlapped_);
    ASSERT_FALSE(at_once);
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  }

  bool PipeWasConnected() const { return connected_ && WaitForSingleObject(connected_.get(), 0) == WAIT_OBJECT_0; }

  // The mapping, made by the test before any Kestrela process: only the test may write it (so that
  // an instance that opens it cannot put its own folder in), everyone may read it.
  void MakeFirst(bool reserved_only) {
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), nullptr, FALSE};
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;GR;;;WD)", SDDL_REVISION_1,
                                                                     &attributes.lpSecurityDescriptor, nullptr));
    mapping_.reset(CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes,
                                      PAGE_READWRITE | (reserved_only ? SEC_RESERVE : SEC_COMMIT), 0, kSquattedBytes,
                                      kSquattedName));
    const DWORD error = GetLastError();
    LocalFree(attributes.lpSecurityDescriptor);
    ASSERT_TRUE(mapping_) << error;
    ASSERT_NE(error, static_cast<DWORD>(ERROR_ALREADY_EXISTS)) << "another program made it first";
    if (!reserved_only) WriteSquattedFolder(mapping_.get());
  }

  void WriteSquattedFolder(HANDLE mapping) {
    const UniqueView view(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, kSquattedBytes));
    ASSERT_TRUE(view) << GetLastError();
    auto* text = static_cast<wchar_t*>(view.get());
    std::fill(text, text + kSquattedBytes / sizeof(wchar_t), L'\0');
    squatted_.copy(text, squatted_.size());
  }

  std::wstring logs_;
  std::wstring squatter_root_;
  std::wstring squatter_folder_;
  std::wstring squatted_;  // the folder the squatter names
  UniqueHandle mapping_;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  UniqueHandle connected_;
  OVERLAPPED overlapped_{};
};

TEST_P(SquattedLogFolder, ALaterStartStillWritesTheUsersOwnLog) {
  const SquatCase& squat = GetParam();
  if (squat.squat != Squat::kRewrittenAfter) MakeFirst(squat.squat == Squat::kMadeFirstReserved);
  StartFirst();
  Process& instance = processes_.front();
  if (squat.squat == Squat::kRewrittenAfter) {
    // Whatever the instance made under the name, if anything, now names the squatter's folder.
    mapping_.reset(OpenFileMappingW(FILE_MAP_WRITE, FALSE, kSquattedName));
    if (mapping_) WriteSquattedFolder(mapping_.get());
  }

  Process& later = Start(L"kestrela://open?auth_token=squatted");
  EXPECT_EQ(later.Wait(kHandoffBoundMs), std::optional<DWORD>(0));
  EXPECT_TRUE(WaitForLastAnswer(Hex("squatted")));
  EXPECT_FALSE(instance.Wait(0).has_value()) << "the instance ended with " << instance.Wait(0).value_or(0);

  const std::string log = ReadFileBytes(logs_ + L"\\kestrela.log");
  const std::string of_later = "[" + std::to_string(later.id()) + "] ";
  for (const char* line :
       {"start: Kestrela 1.0.0, later start, with a link", "hand-off: the running instance took it", "exit: code 0"}) {
    EXPECT_NE(log.find(of_later + line), std::string::npos) << of_later << line << "\n" << log;
  }
  EXPECT_TRUE(std::filesystem::is_empty(squatter_folder_)) << Utf8(squatter_folder_);
  EXPECT_FALSE(PipeWasConnected());

  PostMessageW(FindKestrelaWindow(), WM_CLOSE, 0, 0);
  EXPECT_EQ(instance.Wait(kStartTimeoutMs), std::optional<DWORD>(0));
}

INSTANTIATE_TEST_SUITE_P(Table, SquattedLogFolder, ::testing::ValuesIn(kSquats),
                         [](const ::testing::TestParamInfo<SquatCase>& info) { return std::string(info.param.name); });

}  // namespace
