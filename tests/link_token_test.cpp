#include "token/link_token.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

using testing_support::Hex;

namespace {

std::string TokenOf(const std::wstring& link) {
  return PercentDecode(ExtractQueryParameter(link, L"auth_token"));
}

struct Case {
  const wchar_t* link;
  std::string token;
};

TEST(LinkToken, GrammarTable) {
  const Case cases[] = {
      {L"open?auth_token=abc", "abc"},
      {L"open?x=1&auth_token=abc&y=2", "abc"},
      {L"open?xauth_token=abc", "abc"},
      {L"open?a=auth_token=abc", "abc"},
      {L"open?auth_token=", ""},
      {L"open?auth_token=&auth_token=abc", ""},
      {L"open/auth_token=abc", ""},
      {L"open/auth_token=abc?x=1", ""},
      {L"open?a=b?auth_token=abc", "abc"},
      {L"open?auth_token=abc#top", "abc#top"},
      {L"open?AUTH_TOKEN=abc", ""},
      {L"open?auth_token==x", "=x"},
      {L"open?auth_token=a+b%2Bc", "a b+c"},
      {L"open?auth_token=%41%42", "AB"},
      {L"open?auth_token=%2b", "+"},
      {L"open?auth_token=%%41", "%A"},
      {L"open?auth_token=100%", "100%"},
      {L"open?auth_token=%4", "%4"},
      {L"open?auth_token=%G1", "%G1"},
      {L"open?auth_token=%+1", "% 1"},
      {L"open?auth_token=%2525", "%25"},
      {L"open?auth_token=caf%C3%A9", "caf\xC3\xA9"},
      {L"open?auth_token=caf\u00E9", "caf\xC3\xA9"},
      {L"open?auth_token=%E9", "\xE9"},
      {L"open?auth_token=a%00b", std::string("a\0b", 3)},
      {L"open?auth_token=+", " "},
      {L"", ""},
      // Beyond the table: what else the grammar must get right.
      {L"open?auth_token=a;b c?d=e", "a;b c?d=e"},       // only '&' ends the value
      {L"kestrela://open?auth_token=%f0%9F%98%80", "\xF0\x9F\x98\x80"},
      {L"open?auth_token=\U0001F600", "\xF0\x9F\x98\x80"},  // a surrogate pair is one character
      {L"open?auth_token=%0", "%0"},
      {L"open?auth_token=%", "%"},
      {L"open?auth_token=%41", "A"},                     // an escape that ends the link
      {L"open?auth_token=%2", "%2"},
      {L"?auth_token=x", "x"},
      {L"open?auth_tok=x&auth_token", ""},              // the key without '=' does not match
      {L"open?my_auth_token=a&auth_token=b", "a"},       // first occurrence, even as a tail
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(TokenOf(c.link)), Hex(c.token)) << "link: " << std::wstring(c.link).size() << " units, case "
                                                  << (&c - cases);
  }
}

TEST(LinkToken, UnpairedSurrogatesBecomeReplacementCharacter) {
  const std::wstring lone_high = std::wstring(L"open?auth_token=a") + wchar_t(0xD800) + L"b";
  const std::wstring lone_low = std::wstring(L"open?auth_token=") + wchar_t(0xDC00);
  const std::wstring reversed = std::wstring(L"open?auth_token=") + wchar_t(0xDE00) + wchar_t(0xD83D);
  EXPECT_EQ(Hex(TokenOf(lone_high)), Hex("a\xEF\xBF\xBD" "b"));
  EXPECT_EQ(Hex(TokenOf(lone_low)), Hex("\xEF\xBF\xBD"));
  EXPECT_EQ(Hex(TokenOf(reversed)), Hex("\xEF\xBF\xBD\xEF\xBF\xBD"));
}

TEST(LinkToken, ZeroByteInTheMiddleKeepsTheFullLength) {
  const std::string token = TokenOf(L"open?auth_token=ab%00%00cd&x=1");
  ASSERT_EQ(token.size(), 6u);
  EXPECT_EQ(token, std::string("ab\0\0cd", 6));
}

TEST(LinkToken, ExtractReturnsRawValueAndDecodeNeverRevisitsItsOutput) {
  EXPECT_EQ(ExtractQueryParameter(L"open?auth_token=a+b%2B", L"auth_token"), "a+b%2B");
  EXPECT_EQ(ExtractQueryParameter(L"open?other=1", L"other"), "1");
  EXPECT_EQ(PercentDecode("%252B"), "%2B");
  EXPECT_EQ(PercentDecode(""), "");
  EXPECT_EQ(PercentDecode("%%%"), "%%%");
  EXPECT_EQ(PercentDecode("%a"), "%a");
  EXPECT_EQ(PercentDecode("%aF"), "\xAF");
}

// A 1 MiB link is handled in linear time: quadratic searching or string building would take
// minutes here, which the test's time-out catches.
TEST(LinkToken, LongLinks) {
  const size_t kLength = 1 << 20;
  std::wstring link = L"open?" + std::wstring(kLength, L'a');
  EXPECT_EQ(TokenOf(link), "");  // needle absent: the whole link is searched once

  std::wstring escaped(kLength / 3, L'\0');
  for (size_t i = 0; i < escaped.size(); i += 3) escaped.replace(i, 3, L"%41");
  const std::string token = TokenOf(L"x?auth_token=" + escaped);
  EXPECT_EQ(token.size(), escaped.size() / 3);
  EXPECT_EQ(token.find_first_not_of('A'), std::string::npos);

  const std::string plain = TokenOf(L"x?auth_token=" + std::wstring(kLength, L'\u00E9'));
  EXPECT_EQ(plain.size(), 2 * kLength);
}

}  // namespace
