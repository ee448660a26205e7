// The program under load, faults and hostile input: a burst of later starts, odd records from
// another process, and a killed instance.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "support/kestrela_instance_test.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

using Adversity = KestrelaInstanceTest;

TEST_F(Adversity, StormOfLaterStartsDeliversEachTokenExactlyOnce) {
  StartFirst();
  Process& first = processes_[0];
  constexpr int kStarts = 24;
  std::set<std::string> tokens;
  std::vector<Process*> later;
  for (int i = 0; i < kStarts; ++i) {
    const std::wstring token = L"storm" + std::to_wstring(i);
    tokens.insert(Hex(std::string(token.begin(), token.end())));
    later.push_back(&Start(L"kestrela://open?auth_token=" + token));
  }
  for (Process* process : later) EXPECT_EQ(process->Wait(60000), 0u);

  ASSERT_TRUE(WaitForEvents("to_app", kStarts));
  std::multiset<std::string> pushed;
  for (const TraceEvent& push : Events("to_app")) pushed.insert(push.at("args_hex"));
  EXPECT_EQ(pushed.size(), static_cast<size_t>(kStarts));
  EXPECT_EQ(std::set<std::string>(pushed.begin(), pushed.end()), tokens);
  EXPECT_FALSE(first.Wait(0).has_value());  // the instance lives on
  EXPECT_NE(FindKestrelaWindow(), nullptr);
}

TEST_F(Adversity, OddRecordsFromAnotherProcessChangeNothing) {
  HWND window = StartFirst();
  ASSERT_NE(window, nullptr);

  const std::string garbage = "\x01\x02\x03\xff\xfe\x00\x7f?auth_tok";
  const std::wstring no_nul(1 << 20, L'z');  // a megabyte of text, no NUL, no token
  const struct {
    ULONG_PTR tag;
    const void* data;
    DWORD size;
  } records[] = {
      {1, nullptr, 0},                                          // no data
      {1, garbage.data(), 1},                                   // half a character
      {1, garbage.data(), static_cast<DWORD>(garbage.size())},  // odd length, arbitrary bytes
      {1, no_nul.data(), static_cast<DWORD>(no_nul.size() * 2)},
      {2, L"x?auth_token=other_tag", 46},  // another tag: not a hand-off
      {ULONG_PTR{1} << 40 | 1, L"x?auth_token=high_bits", 46},
  };
  for (const auto& record : records) {
    COPYDATASTRUCT copy{record.tag, record.size, const_cast<void*>(record.data)};
    DWORD_PTR result = 0;
    SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy), SMTO_ABORTIFHUNG, 10000, &result);
  }
  // And a WM_COPYDATA without any record (Wine does not deliver it across processes: only the time
  // it may take is bounded).
  DWORD_PTR result = 0;
  SendMessageTimeoutW(window, WM_COPYDATA, 0, 0, SMTO_ABORTIFHUNG, 1000, &result);

  EXPECT_FALSE(processes_[0].Wait(0).has_value());
  EXPECT_TRUE(Events("to_app").empty());

  // The instance still takes a real hand-off.
  EXPECT_EQ(Start(L"kestrela://open?auth_token=after").Wait(kStartTimeoutMs), 0u);
  ASSERT_TRUE(WaitForEvents("to_app", 1));
  EXPECT_EQ(PushedTokens(), std::vector<std::string>{Hex("after")});
}

// A link is never longer than the longest command line. Records beyond that, however large, are
// answered without being taken and change nothing; a record right at the bound is still taken.
TEST_F(Adversity, OversizedRecordsLeaveTheInstanceAliveWithItsToken) {
  HWND window = StartFirst(L"kestrela://open?auth_token=held");
  ASSERT_TRUE(WaitForEvents("reply", 2));
  const auto send = [window](const std::wstring& link) {
    COPYDATASTRUCT record{1, static_cast<DWORD>((link.size() + 1) * sizeof(wchar_t)),
                          const_cast<wchar_t*>(link.c_str())};
    DWORD_PTR result = 0xBAD;
    SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&record), SMTO_ABORTIFHUNG, 10000, &result);
    return result;
  };
  const std::wstring head = L"kestrela://open?auth_token=";
  const auto link_of = [&head](const std::wstring& token, size_t units) {
    return head + token + L"&pad=" + std::wstring(units - head.size() - token.size() - 5, L'p');
  };
  const std::wstring two_megabytes = link_of(L"big", 1041000);  // about the size that once crashed it
  const std::wstring just_over = link_of(L"over", 32768);
  const std::wstring at_bound = link_of(L"edge", 32767);

  EXPECT_EQ(send(two_megabytes), static_cast<DWORD_PTR>(FALSE));
  EXPECT_EQ(send(just_over), static_cast<DWORD_PTR>(FALSE));
  EXPECT_FALSE(processes_[0].Wait(0).has_value());
  EXPECT_EQ(PushedTokens(), std::vector<std::string>{Hex("held")});

  EXPECT_EQ(send(at_bound), static_cast<DWORD_PTR>(TRUE));
  ASSERT_TRUE(WaitForEvents("reply", 3));
  EXPECT_EQ(AnsweredTokens().back(), Hex("edge"));
  EXPECT_FALSE(processes_[0].Wait(0).has_value());
}

TEST_F(Adversity, KilledInstanceLeavesTheNextStartAFirstStart) {
  StartFirst();
  processes_[0].Kill();
  ASSERT_TRUE(WaitForNoKestrelaWindow());

  Process& next = Start(L"kestrela://open?auth_token=reborn");
  ASSERT_TRUE(WaitForEvents("frame", 2));
  EXPECT_NE(FindKestrelaWindow(), nullptr);
  EXPECT_FALSE(next.Wait(0).has_value());
  EXPECT_TRUE(WaitForEvents("to_app", 1));  // its start-up push
}

}  // namespace
