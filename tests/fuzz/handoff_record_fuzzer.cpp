// The reading of a hand-off record's bytes, on any record, and the token the relay takes from it.
// The input is the record. It is read where libFuzzer put it (a block of exactly its size,
// aligned) and again one byte past an aligned address, ending where its block ends: a read before
// or after the record is caught by AddressSanitizer, and a misaligned wide-character load by
// UndefinedBehaviorSanitizer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// The sender: the 12 bytes after the first zero unit, when there are as many.
std::optional<HandoffSender> ModelSender(const std::uint8_t* data, size_t size) {
  size_t at = 0;
  while (at + 1 < size && (data[at] != 0 || data[at + 1] != 0)) at += 2;
  if (at + 1 >= size || size - (at + 2) < kHandoffSenderBytes) return std::nullopt;
  const std::uint8_t* b = data + at + 2;
  HandoffSender sender;
  for (int i = 3; i >= 0; --i) sender.process_id = sender.process_id * 256 + b[i];
  for (int i = 11; i >= 4; --i) sender.created = sender.created * 256 + b[i];
  return sender;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  Check(LinkFromHandoffRecord(nullptr, size).empty(), "no data is no link");

  const std::wstring link = LinkFromHandoffRecord(data, size);
  Check(link == ModelLink(data, size), "the link agrees with the model");
  Check(link.find(L'\0') == std::wstring::npos, "the link holds no NUL");
  Check(link.size() <= size / 2, "the link never exceeds the record");
  Check(HandoffLinkUnits(data, size) == link.size(), "the link's length agrees with the link");
  Check(HandoffLinkUnits(nullptr, size) == 0, "no data has no link");
  for (const wchar_t unit : link) {
    Check(static_cast<std::uint32_t>(unit) <= 0xFFFF, "each unit of the link is a UTF-16 unit");
  }

  const std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[size + 1]);
  if (size > 0) std::memcpy(block.get() + 1, data, size);
  Check(LinkFromHandoffRecord(block.get() + 1, size) == link, "the record's alignment does not matter");

  const std::optional<HandoffSender> sender = SenderOfHandoffRecord(data, size);
  Check(sender == ModelSender(data, size), "the sender agrees with the model");
  Check(!SenderOfHandoffRecord(nullptr, size), "no data is no sender");
  Check(SenderOfHandoffRecord(block.get() + 1, size) == sender, "the sender's alignment does not matter");
  if (sender) {
    const std::vector<unsigned char> again = HandoffRecordBytes(link, *sender);
    Check(LinkFromHandoffRecord(again.data(), again.size()) == link, "a record made again holds the link");
    Check(SenderOfHandoffRecord(again.data(), again.size()) == sender, "a record made again holds the sender");
  }

  const std::string token = TokenFromLink(link);
  Check(token == link_model::Token(link), "the record's token agrees with the model");
  Check(token.empty() || IsWellFormedUtf8(token), "a token is well-formed UTF-8");
  return 0;
}
