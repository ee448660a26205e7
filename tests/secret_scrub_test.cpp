// The scrub of a dump and the list of secrets it works from, without a crash: a dump writer of the
// test's own hands WriteScrubbedDump the bytes the test chose, and the test reads back what was kept.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/crash_watch.h"
#include "diagnostics/dump_writer.h"
#include "diagnostics/secret_list.h"
#include "diagnostics/secret_scrub.h"
#include "support/kestrela_process.h"
#include "support/test_support.h"
#include "token/secret_forms.h"
#include "token/token_keeper.h"

namespace testing_support {
namespace {

constexpr size_t kPage = 4096;
// As large as a small dump: a scrub that cuts the bytes into parts shows it at their edges.
constexpr size_t kDumpBytes = size_t{4} * 1024 * 1024;
constexpr char kToken[] = "FIRSTTOKENZq9xW3vB7nQ";

std::string Utf16Bytes(const std::string& ascii) {
  std::string wide;
  for (const char c : ascii) {
    wide += c;
    wide += '\0';
  }
  return wide;
}

// Bytes like a dump's: runs of zeros, text, and numbers, the same every run.
std::string DumpLikeBytes(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 0x2545F491;
  for (size_t at = 0; at < size; ++at) {
    state = state * 1664525u + 1013904223u;
    const uint32_t kind = (at / 512) % 4;
    if (kind == 0) continue;
    bytes[at] = kind == 1 ? static_cast<char>('a' + (state >> 24) % 26) : static_cast<char>(state >> 24);
  }
  return bytes;
}

// What the dump writer below writes.
std::string g_dump;

BOOL WINAPI WriteChosenDump(HANDLE, DWORD, HANDLE file, DWORD, PMINIDUMP_EXCEPTION_INFORMATION,
                            PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION) {
  DWORD written = 0;
  return WriteFile(file, g_dump.data(), static_cast<DWORD>(g_dump.size()), &written, nullptr) &&
         written == g_dump.size();
}

class DumpScrubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = TempFilePath(L"kss") + L".d";
    ASSERT_TRUE(CreateDirectoryW(folder_.c_str(), nullptr));
    block_.size = sizeof(CrashWatchBlock);
  }
  void TearDown() override {
    for (const std::wstring& name : names_) DeleteFileW((folder_ + L"\\" + name).c_str());
    RemoveDirectoryW(folder_.c_str());
  }

  // Has the bytes scrubbed as a crash's dump is; what was kept, or no value when no dump was kept.
  std::optional<std::string> Scrub(const std::string& bytes) {
    g_dump = bytes;
    EXCEPTION_RECORD record{};
    CONTEXT context{};
    EXCEPTION_POINTERS pointers{&record, &context};
    const CrashToDump crash{
        GetCurrentProcess(), GetCurrentProcessId(), GetCurrentThreadId(), &pointers, false, false, nullptr};
    const std::wstring name = WriteScrubbedDump(folder_, WriteChosenDump, crash, &block_);
    if (name.empty()) return std::nullopt;
    names_.push_back(name);
    return ReadFileBytes(folder_ + L"\\" + name);
  }

  std::wstring folder_;
  std::vector<std::wstring> names_;
  CrashWatchBlock block_{};
};

struct Piece {
  const char* what;
  std::string bytes;
  size_t at;  // where it is planted
};

// Every piece of 8 bytes or more of a secret goes, wherever it stands; the bytes around it stay as
// they were.
TEST_F(DumpScrubTest, NoPieceOfASecretSurvives) {
  const std::string token = kToken;
  const std::string wide = Utf16Bytes(token);
  const std::string link = "kestrela://open?auth_token=" + token + "&state=q";
  SecretList list(block_);
  for (const std::string& form : {token, wide, link, Utf16Bytes(link)}) list.Add(form);
  const Piece pieces[] = {
      {"the whole token", token, 1000},
      {"its head", token.substr(0, 13), 9000},
      {"its tail", token.substr(token.size() - 12), 20000},
      {"its middle", token.substr(6, 8), 33333},
      {"a form's last 8 bytes, at an odd place", link.substr(link.size() - 8), 40001},
      {"a form's last 8 bytes, at an even place", link.substr(link.size() - 8), 41000},
      {"a UTF-16 piece", wide.substr(8, 18), 50001},
      {"the link's UTF-16, cut short", Utf16Bytes(link).substr(0, 50), 70000},
      {"a piece across a page's edge", token.substr(2, 15), 17 * kPage - 7},
      {"at the very start", token.substr(0, 9), 0},
      {"at the very end", token.substr(10), kDumpBytes - (token.size() - 10)},
      {"past the middle of a dump", token.substr(4, 10), kDumpBytes / 2 - 3},
      {"the head of one form beside the tail of another", token.substr(0, 8) + wide.substr(wide.size() - 8), 90000},
  };
  std::string bytes = DumpLikeBytes(kDumpBytes);
  for (const Piece& piece : pieces) bytes.replace(piece.at, piece.bytes.size(), piece.bytes);
  const std::optional<std::string> kept = Scrub(bytes);
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->size(), bytes.size());
  std::string expected = bytes;
  for (const Piece& piece : pieces) {
    SCOPED_TRACE(piece.what);
    EXPECT_EQ(kept->substr(piece.at, piece.bytes.size()), std::string(piece.bytes.size(), '\0'))
        << Hex(kept->substr(piece.at, piece.bytes.size()));
    expected.replace(piece.at, piece.bytes.size(), piece.bytes.size(), '\0');
  }
  // Nothing else changed: the first differing place, if any.
  size_t differs = 0;
  while (differs < expected.size() && expected[differs] == (*kept)[differs]) ++differs;
  EXPECT_EQ(differs, expected.size()) << "changed at " << differs;
}

// What a link brings is secret from its first '?' on; before it stands the program's own name,
// which a dump's module and symbol names hold too and which must stay readable for the dump to be
// symbolised. Every piece of each token the links carried goes; the program's paths stay whole.
TEST_F(DumpScrubTest, ALinkLeavesTheProgramsOwnNamesInADump) {
  struct Planted {
    const char* what;
    std::string bytes;
    size_t zero_from;  // the bytes from here on are zeroed, those before it kept
  };
  const std::string long_token = kToken;
  const std::string short_token = "k3y";
  const std::string escaped_token = "Esc+aped/Token-99";
  const std::string links[] = {
      "kestrela://open?auth_token=" + long_token + "&state=q",
      "kestrela://open?auth_token=" + short_token,
      // '#' means nothing to a link: the first '?' still starts what can carry a token.
      "kestrela://open#top?x=1&auth_token=Esc%2Baped%2fToken-99",
      // No '?': nothing in it can be a token.
      "kestrela://open",
  };
  SecretList list(block_);
  TokenKeeper keeper([&list](std::string_view secret) { list.Add(secret); });
  for (const std::string& link : links) keeper.TakeFromLink(std::wstring(link.begin(), link.end()));

  const std::string paths[] = {"C:\\Users\\u\\AppData\\Local\\Programs\\Kestrela\\kestrela.exe", "kestrela.pdb",
                               "C:\\Users\\u\\AppData\\Local\\Programs\\Kestrela\\kestrela_crash_watcher.exe"};
  std::vector<Planted> planted;
  for (const std::string& path : paths) {
    planted.push_back({"a path of the program's", path, path.size()});
    planted.push_back({"a path of the program's, UTF-16", Utf16Bytes(path), 2 * path.size()});
  }
  for (const std::string& link : links) {
    const size_t query = std::min(link.find('?'), link.size());
    planted.push_back({"a link", link, query});
    planted.push_back({"a link, UTF-16", Utf16Bytes(link), 2 * query});
  }
  for (const std::string& token : {long_token, escaped_token}) {
    planted.push_back({"a token", token, 0});
    planted.push_back({"a token, UTF-16", Utf16Bytes(token), 0});
    planted.push_back({"a token's head", token.substr(0, 9), 0});
    planted.push_back({"a token's tail", token.substr(token.size() - 8), 0});
    planted.push_back({"a token's middle, UTF-16", Utf16Bytes(token).substr(6, 17), 0});
  }
  planted.push_back({"a token as its link wrote it", "Esc%2Baped%2fToken-99", 0});
  planted.push_back({"a short token with what stood before it in its link", "_token=" + short_token, 0});
  planted.push_back({"a short token, UTF-16", Utf16Bytes(short_token), 0});

  std::string bytes = DumpLikeBytes(kDumpBytes);
  std::string expected = bytes;
  size_t at = 3000;
  for (const Planted& p : planted) {
    bytes.replace(at, p.bytes.size(), p.bytes);
    expected.replace(at, p.bytes.size(),
                     p.bytes.substr(0, p.zero_from) + std::string(p.bytes.size() - p.zero_from, '\0'));
    at += 3 * kPage + 1;
  }
  const std::optional<std::string> kept = Scrub(bytes);
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->size(), bytes.size());
  at = 3000;
  for (const Planted& p : planted) {
    SCOPED_TRACE(std::string(p.what) + ": " + Hex(p.bytes));
    EXPECT_EQ(Hex(kept->substr(at, p.bytes.size())), Hex(expected.substr(at, p.bytes.size())));
    at += 3 * kPage + 1;
  }
  size_t differs = 0;
  while (differs < expected.size() && expected[differs] == (*kept)[differs]) ++differs;
  EXPECT_EQ(differs, expected.size()) << "changed at " << differs;
}

// Bytes that hold no run of 8 of a secret's bytes are kept as they were: near misses (7 bytes, a
// secret with every 7th byte changed, or every 4th character of its UTF-16, a case changed) included.
TEST_F(DumpScrubTest, BytesWithoutASecretAreNotChanged) {
  const std::string token = kToken;
  SecretList list(block_);
  list.Add(token);
  list.Add(Utf16Bytes(token));
  std::string near_miss = token;
  for (size_t i = 6; i < near_miss.size(); i += 7) near_miss[i] = '#';
  // In UTF-16 a character is two bytes: every 4th changed.
  std::string wide_near_miss = token;
  for (size_t i = 3; i < wide_near_miss.size(); i += 4) wide_near_miss[i] = '#';
  std::string other_case = token;
  other_case[7] = 'k';
  other_case[14] = 'w';
  const std::string planted[] = {token.substr(0, 7), near_miss, other_case, Utf16Bytes(wide_near_miss)};
  std::string bytes = DumpLikeBytes(kDumpBytes);
  size_t at = 4000;
  for (const std::string& piece : planted) {
    bytes.replace(at, piece.size(), piece);
    at += 10 * kPage - 3;
  }
  const std::optional<std::string> kept = Scrub(bytes);
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(*kept == bytes);
}

// Secrets shorter than a piece are still found whole, and without their first byte or two, but not
// as shorter runs.
TEST_F(DumpScrubTest, ShortSecretsAreFoundWhole) {
  SecretList list(block_);
  list.Add("Sh0rtK");
  std::string bytes = DumpLikeBytes(64 * 1024);
  bytes.replace(100, 6, "Sh0rtK");
  bytes.replace(5000, 5, "h0rtK");
  bytes.replace(9000, 5, "Sh0rt");
  const std::optional<std::string> kept = Scrub(bytes);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->substr(100, 6), std::string(6, '\0'));
  EXPECT_EQ(kept->substr(5000, 5), std::string(5, '\0'));
  EXPECT_EQ(kept->substr(9000, 5), "Sh0rt");
}

// A secret offered again and again is held once; the list grows only with what is new.
TEST(SecretListTest, EachSecretIsHeldOnce) {
  CrashWatchBlock block{};
  SecretList list(block);
  const std::string secrets[] = {"once-held-secret-1", "once-held-secret-22", "once-held-secret-1",
                                 "once-held-secret-22", "once-held-secret-1"};
  for (const std::string& secret : secrets) list.Add(secret);
  EXPECT_EQ(block.secrets_used, static_cast<LONG64>(2 * sizeof(uint32_t) + 18 + 19));
  EXPECT_EQ(block.secrets_lost, 0);
  EXPECT_EQ(block.secrets_version % 2, 0);
}

// A link's forms and its token's overlap (the value as written is the token when nothing in it is
// escaped): the keeper offers each form once.
TEST(SecretListTest, ALinkOffersEachOfItsFormsOnce) {
  for (const wchar_t* link : {L"kestrela://open?auth_token=Plain-Token_Once.1&x=1",
                              L"kestrela://open?auth_token=Escaped%2BToken%2fOnce&x=1"}) {
    SCOPED_TRACE(Utf8(link));
    std::vector<std::string> offered;
    TokenKeeper keeper([&offered](std::string_view secret) { offered.emplace_back(secret); });
    ASSERT_TRUE(keeper.TakeFromLink(link));
    std::vector<std::string> expected = LinkSecretForms(link);
    for (std::string& form : TokenSecretForms(*keeper.current())) expected.push_back(std::move(form));
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    std::sort(offered.begin(), offered.end());
    EXPECT_EQ(offered, expected);
  }
}

bool ReadOwnMemory(void*, uint64_t address, void* into, size_t size) {
  std::memcpy(into, reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), size);
  return true;
}

// A list that cannot hold one more secret lets none of those it holds go: it is lost, and no dump is
// kept, so that an earlier token never reaches one.
TEST(SecretListTest, AFullListIsLostAndKeepsEverySecretOutOfDumps) {
  CrashWatchBlock block{};
  SecretList list(block);
  const std::string first = std::string("EarliestTokenKept-") + kToken;
  list.Add(first);
  std::string big(kSecretListBytes / 3, 'x');
  for (char letter = 'a'; block.secrets_lost == 0 && letter <= 'z'; ++letter) {
    big.replace(0, 1, 1, letter);
    list.Add(big);
  }
  EXPECT_NE(block.secrets_lost, 0);
  EXPECT_EQ(block.secrets_version % 2, 0);
  std::vector<unsigned char> copy;
  EXPECT_FALSE(ReadSecretList(block, ReadOwnMemory, nullptr, copy));
  // The first secret is still where it was.
  const auto* room = reinterpret_cast<const char*>(static_cast<uintptr_t>(block.secrets_address));
  EXPECT_EQ(std::string(room + sizeof(uint32_t), first.size()), first);
}

TEST_F(DumpScrubTest, AFullListKeepsNoDump) {
  SecretList list(block_);
  list.Add(kToken);
  std::string big(kSecretListBytes / 3, 'y');
  for (const char letter : {'a', 'b', 'c', 'd'}) {
    big.replace(0, 1, 1, letter);
    list.Add(big);
  }
  std::string bytes = DumpLikeBytes(64 * 1024);
  bytes.replace(64, sizeof(kToken) - 1, kToken);
  EXPECT_FALSE(Scrub(bytes).has_value());
}

// A list the instance changes while the watcher copies it. The test plays the instance: its reader
// copies what the list holds and, at a chosen read, changes it as SecretList::Add does.
struct ChangingList {
  enum class Change {
    kAddedAfterTheCopy,  // a secret added between the copy and the version's second reading
    kRewrittenMidCopy,   // the list rewritten between the copy's two halves
    kLeftHalfChanged,    // a change begun during the copy and never finished
  };
  CrashWatchBlock* block;
  Change change;
  std::string list;  // what the list holds now
  std::string next;  // what it holds after the change
  int reads = 0;

  void Publish(const std::string& bytes) {
    list = bytes;
    block->secrets_address = static_cast<LONG64>(reinterpret_cast<uintptr_t>(list.data()));
    block->secrets_used = static_cast<LONG64>(list.size());
  }
};

bool ReadChangingList(void* context, uint64_t, void* into, size_t size) {
  auto& changing = *static_cast<ChangingList*>(context);
  auto* out = static_cast<char*>(into);
  const std::string now = changing.list;
  if (size > now.size()) return false;
  if (++changing.reads > 1) {
    std::memcpy(out, now.data(), size);
    return true;
  }
  CrashWatchBlock& block = *changing.block;
  switch (changing.change) {
    case ChangingList::Change::kAddedAfterTheCopy:
      std::memcpy(out, now.data(), size);
      ++block.secrets_version;
      changing.Publish(changing.next);
      ++block.secrets_version;
      break;
    case ChangingList::Change::kRewrittenMidCopy:
      std::memcpy(out, now.data(), size / 2);
      ++block.secrets_version;
      changing.Publish(changing.next);
      ++block.secrets_version;
      std::memcpy(out + size / 2, changing.list.data() + size / 2, size - size / 2);
      break;
    case ChangingList::Change::kLeftHalfChanged:
      std::memcpy(out, now.data(), size);
      ++block.secrets_version;
      break;
  }
  return true;
}

std::string Listed(const std::vector<std::string>& secrets) {
  std::string list;
  for (const std::string& secret : secrets) {
    const auto length = static_cast<uint32_t>(secret.size());
    list.append(reinterpret_cast<const char*>(&length), sizeof(length));
    list += secret;
  }
  return list;
}

// The copy the scrub works from is one of a moment the list stood still, with every secret of that
// moment; when no such moment comes, no dump is kept.
TEST(SecretListTest, ACopyTakenWhileTheListChangesIsNeverUsed) {
  const std::string old_token = std::string("OldTokenBeforeTheChange-") + kToken;
  const std::string new_token = std::string("NewTokenOfTheLaterStart-") + kToken;
  const std::string old_twin = std::string("OldTwinOfTheSameLength--") + kToken;
  const struct {
    const char* what;
    ChangingList::Change change;
    std::vector<std::string> before;
    std::vector<std::string> after;
    bool copied;
  } cases[] = {
      {"a later start's token added",
       ChangingList::Change::kAddedAfterTheCopy,
       {old_token},
       {old_token, new_token},
       true},
      {"the list rewritten in the middle of the copy",
       ChangingList::Change::kRewrittenMidCopy,
       {old_twin},
       {new_token},
       true},
      {"a change that never ends", ChangingList::Change::kLeftHalfChanged, {old_token}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CrashWatchBlock block{};
    block.size = sizeof(CrashWatchBlock);
    block.secrets_version = 2;
    ChangingList changing{&block, c.change, {}, Listed(c.after), 0};
    changing.Publish(Listed(c.before));
    std::vector<unsigned char> copy;
    const bool copied = ReadSecretList(block, ReadChangingList, &changing, copy);
    ASSERT_EQ(copied, c.copied);
    if (!copied) continue;
    EXPECT_EQ(std::string(copy.begin(), copy.end()), Listed(c.after));
    // And the scrub made from that copy takes the newest token out of the bytes.
    std::string bytes = DumpLikeBytes(64 * 1024);
    bytes.replace(3000, new_token.size(), new_token);
    bytes.replace(7000, 20, new_token.substr(5, 20));
    SecretPieces(copy).Zero(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
    EXPECT_EQ(bytes.find(new_token.substr(0, 8)), std::string::npos);
    EXPECT_EQ(bytes.substr(7000, 20), std::string(20, '\0'));
  }
}

}  // namespace
}  // namespace testing_support
