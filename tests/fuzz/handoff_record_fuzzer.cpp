// The reading of a hand-off record's bytes, on any record, and the token the relay takes from it.
// The input is the record. It is read where libFuzzer put it (a block of exactly its size,
// aligned) and again one byte past an aligned address, ending where its block ends: a read before
// or after the record is caught by AddressSanitizer, and a misaligned wide-character load by
// UndefinedBehaviorSanitizer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "check.h"
#include "host/handoff_record.h"
#include "link_model.h"
#include "token/link_token.h"

namespace {

// The record's units up to the first zero unit: found first, then copied.
std::wstring ModelLink(const std::uint8_t* data, size_t size) {
  const size_t units = size / 2;
  size_t length = 0;
  while (length < units && (data[2 * length] != 0 || data[2 * length + 1] != 0)) ++length;
  std::wstring link(length, L'\0');
  for (size_t i = 0; i < length; ++i) link[i] = static_cast<wchar_t>(data[2 * i] + 256 * data[2 * i + 1]);
  return link;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  Check(LinkFromHandoffRecord(nullptr, size).empty(), "no data is no link");

  const std::wstring link = LinkFromHandoffRecord(data, size);
  Check(link == ModelLink(data, size), "the link agrees with the model");
  Check(link.find(L'\0') == std::wstring::npos, "the link holds no NUL");
  Check(link.size() <= size / 2, "the link never exceeds the record");
  for (const wchar_t unit : link) {
    Check(static_cast<std::uint32_t>(unit) <= 0xFFFF, "each unit of the link is a UTF-16 unit");
  }

  const std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[size + 1]);
  if (size > 0) std::memcpy(block.get() + 1, data, size);
  Check(LinkFromHandoffRecord(block.get() + 1, size) == link, "the record's alignment does not matter");

  const std::string token = TokenFromLink(link);
  Check(token == link_model::Token(link), "the record's token agrees with the model");
  Check(token.empty() || IsWellFormedUtf8(token), "a token is well-formed UTF-8");
  return 0;
}
