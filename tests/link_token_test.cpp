#include "token/link_token.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "fuzz/link_model.h"
#include "support/test_support.h"
#include "token/utf8_from_utf16.h"

using testing_support::Hex;

namespace {

std::string TokenOf(const std::wstring& link) { return PercentDecode(ExtractQueryParameter(link, L"auth_token")); }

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
      {L"open?auth_token=a;b c?d=e", "a;b c?d=e"},  // only '&' ends the value
      {L"kestrela://open?auth_token=%f0%9F%98%80", "\xF0\x9F\x98\x80"},
      {L"open?auth_token=\U0001F600", "\xF0\x9F\x98\x80"},  // a surrogate pair is one character
      {L"open?auth_token=%0", "%0"},
      {L"open?auth_token=%", "%"},
      {L"open?auth_token=%41", "A"},  // an escape that ends the link
      {L"open?auth_token=%2", "%2"},
      {L"?auth_token=x", "x"},
      {L"open?auth_tok=x&auth_token", ""},          // the key without '=' does not match
      {L"open?my_auth_token=a&auth_token=b", "a"},  // first occurrence, even as a tail
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(TokenOf(c.link)), Hex(c.token))
        << "link: " << std::wstring(c.link).size() << " units, case " << (&c - cases);
  }
}

TEST(LinkToken, UnpairedSurrogatesBecomeReplacementCharacter) {
  const std::wstring lone_high = std::wstring(L"open?auth_token=a") + wchar_t(0xD800) + L"b";
  const std::wstring lone_low = std::wstring(L"open?auth_token=") + wchar_t(0xDC00);
  const std::wstring reversed = std::wstring(L"open?auth_token=") + wchar_t(0xDE00) + wchar_t(0xD83D);
  EXPECT_EQ(Hex(TokenOf(lone_high)), Hex("a\xEF\xBF\xBD"
                                         "b"));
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

// The application reads the token as a UTF-8 string: a link whose escapes decode to anything else
// brings no token. Each row sits at an edge of the well-formed ranges.
TEST(LinkToken, OnlyWellFormedUtf8IsAToken) {
  const struct {
    const wchar_t* escapes;
    bool well_formed;
  } cases[] = {
      {L"%00", true},                                                         // U+0000
      {L"%7F", true},                                                         // last single byte
      {L"%80", false},                                                        // a continuation byte on its own
      {L"%C1%BF", false},                                                     // overlong U+007F
      {L"%C2%80", true},                                                      // U+0080
      {L"%DF%BF", true},                                                      // U+07FF
      {L"%C3", false},                                                        // a lead byte cut short
      {L"%C3A", false},                                                       // a lead byte followed by ASCII
      {L"%E0%9F%BF", false},                                                  // overlong U+07FF
      {L"%E0%A0%80", true},                                                   // U+0800
      {L"%ED%9F%BF", true},                                                   // U+D7FF
      {L"%ED%A0%80", false},                                                  // U+D800, a surrogate
      {L"%ED%BF%BF", false},                                                  // U+DFFF, a surrogate
      {L"%EE%80%80", true},                                                   // U+E000
      {L"%EF%BF%BF", true},                                                   // U+FFFF
      {L"%E2%82", false},                                                     // three-byte form cut short
      {L"%F0%8F%BF%BF", false},                                               // overlong U+FFFF
      {L"%F0%90%80%80", true},                                                // U+10000
      {L"%F4%8F%BF%BF", true},                                                // U+10FFFF
      {L"%F4%90%80%80", false},                                               // above U+10FFFF
      {L"%F5%80%80%80", false},                                               // no such lead byte
      {L"%FF", false},          {L"%FE%FF", false}, {L"ok%F0%9F%98", false},  // four-byte form cut short at the end
      {L"%C3%A9%C3", false},                                                  // good, then cut short
  };
  for (const auto& c : cases) {
    const std::wstring link = std::wstring(L"kestrela://open?auth_token=") + c.escapes + L"&x=1";
    const std::string decoded = TokenOf(link);
    EXPECT_EQ(IsWellFormedUtf8(decoded), c.well_formed) << "case " << (&c - cases);
    EXPECT_EQ(Hex(TokenFromLink(link)), c.well_formed ? Hex(decoded) : "") << "case " << (&c - cases);
  }
  // Unpaired surrogates in the link itself became U+FFFD, which is well-formed.
  EXPECT_EQ(Hex(TokenFromLink(std::wstring(L"x?auth_token=a") + wchar_t(0xD800))), Hex("a\xEF\xBF\xBD"));
  EXPECT_EQ(TokenFromLink(L"x?y=1"), "");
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

TEST(LinkToken, RandomLinksAgreeWithAnIndependentModel) {
  const std::vector<std::wstring> pieces = {L"a",
                                            L"Z",
                                            L"=",
                                            L"&",
                                            L"?",
                                            L"%",
                                            L"+",
                                            L"2",
                                            L"B",
                                            L"f",
                                            L"G",
                                            L"0",
                                            L"#",
                                            L" ",
                                            L"auth_token=",
                                            L"auth_token",
                                            L"AUTH_TOKEN=",
                                            L"%2",
                                            L"%4",
                                            L"%%",
                                            L"\u00e9",
                                            L"\u4e2d",
                                            std::wstring(1, wchar_t(0xD83D)),
                                            std::wstring(1, wchar_t(0xDE00)),
                                            L"\U0001F600"};
  std::mt19937 random(20261215);
  std::uniform_int_distribution<size_t> piece(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 24);
  for (int n = 0; n < 50000; ++n) {
    std::wstring link;
    for (int k = length(random); k > 0; --k) link += pieces[piece(random)];
    ASSERT_EQ(Hex(TokenOf(link)), Hex(link_model::Decode(link_model::RawValue(link, L"auth_token")))) << "case " << n;
    ASSERT_EQ(Hex(TokenFromLink(link)), Hex(link_model::Token(link))) << "case " << n;
  }
}

// The link grammar converts UTF-16 with its own code, so that it also builds where there is no
// Windows (the fuzz targets). Windows' conversion with the same flags (none) is the reference.
std::string WindowsUtf8(const std::wstring& units) {
  if (units.empty()) return "";
  const int length = static_cast<int>(units.size());
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, units.data(), length, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return "(failed)";
  std::string utf8(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, units.data(), length, utf8.data(), bytes, nullptr, nullptr);
  return utf8;
}

std::string UnitsInHex(const std::wstring& units) {
  std::string text;
  char unit[8];
  for (const wchar_t c : units) {
    std::snprintf(unit, sizeof unit, "%04X ", static_cast<unsigned>(c));
    text += unit;
  }
  return text;
}

TEST(LinkToken, OwnUtf8ConversionAgreesWithWindows) {
  const std::vector<std::vector<wchar_t>> cases = {
      {},
      {0x0000},  // converted like any unit: the length is given, no terminator is looked for
      {0x007F},
      {0x0080},
      {0x07FF},
      {0x0800},
      {0xD7FF},
      {0xE000},
      {0xFFFD},
      {0xFFFE},
      {0xFFFF},
      {0xD800, 0xDC00},  // the first pair, U+10000
      {0xDBFF, 0xDFFF},  // the last, U+10FFFF
      {0xD83D, 0xDE00},
      {0xD800},  // unpaired, alone
      {0xDBFF},
      {0xDC00},
      {0xDFFF},
      {0xDC00, 0xD800},  // a pair the wrong way round
      {0xD800, 0xD800, 0xDC00},
      {0xD800, 0xDC00, 0xDC00},
      {0xD800, L'a'},
      {L'a', 0xDC00, L'b'},
      {0xDBFF, 0xE000},
      {0xD7FF, 0xDC00},
  };
  for (const auto& c : cases) {
    const std::wstring units(c.begin(), c.end());
    EXPECT_EQ(Hex(Utf8FromUtf16(units)), Hex(WindowsUtf8(units))) << "units: " << UnitsInHex(units);
  }

  // Random units, half of them surrogates, so that pairs and unpaired ones are frequent.
  std::mt19937 random(17);
  std::uniform_int_distribution<int> any(0, 0xFFFF);
  std::uniform_int_distribution<int> surrogate(0xD800, 0xDFFF);
  std::uniform_int_distribution<int> length(1, 12);
  for (int n = 0; n < 20000; ++n) {
    std::wstring units;
    for (int k = length(random); k > 0; --k) {
      units += static_cast<wchar_t>(random() % 2 == 0 ? any(random) : surrogate(random));
    }
    ASSERT_EQ(Hex(Utf8FromUtf16(units)), Hex(WindowsUtf8(units))) << "units: " << UnitsInHex(units);
  }
}

}  // namespace
