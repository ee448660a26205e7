/*
 * Builds and parses the record with shifts and byte offsets, so the machine's own byte order and
 * alignment do not matter. The readers keep no state: each finds the first NUL for itself, and the
 * sender is read from just behind it. The list of taken senders is separate state, compared by
 * whole sender.
 */
#include "host/handoff_record.h"

#include <algorithm>

namespace {

// The byte offset just past the first NUL unit, or no value when the record has none.
std::optional<std::size_t> AfterFirstNul(const unsigned char* bytes, std::size_t size) {
  // Steps by whole units: the bytes 41 00 00 01 hold two zeros side by side but no NUL.
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    if (bytes[i] == 0 && bytes[i + 1] == 0) return i + 2;
  }
  return std::nullopt;
}

std::uint64_t LittleEndian(const unsigned char* bytes, std::size_t count) {
  std::uint64_t value = 0;
  // Highest byte first: 34 12 gives 0x12, then 0x1234.
  for (std::size_t i = count; i > 0; --i) value = (value << 8) | bytes[i - 1];
  return value;
}

void AppendLittleEndian(std::vector<unsigned char>& bytes, std::uint64_t value, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) bytes.push_back(static_cast<unsigned char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

std::wstring LinkFromHandoffRecord(const void* data, std::size_t size) {
  std::wstring link;
  if (data == nullptr) return link;
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    // Little-endian units, assembled byte by byte: wchar_t is not 16 bits everywhere this builds.
    const auto unit = static_cast<wchar_t>(bytes[i] | (bytes[i + 1] << 8));
    if (unit == L'\0') break;
    link.push_back(unit);
  }
  return link;
}

std::size_t HandoffLinkUnits(const void* data, std::size_t size) {
  if (data == nullptr) return 0;
  const std::optional<std::size_t> after = AfterFirstNul(static_cast<const unsigned char*>(data), size);
  // The offset includes the NUL: one at bytes 6 and 7 gives 8, so (8 - 2) / 2 = 3 units.
  return after ? (*after - 2) / 2 : size / 2;
}

std::vector<unsigned char> HandoffRecordBytes(const std::wstring& link, const HandoffSender& sender) {
  std::vector<unsigned char> bytes;
  bytes.reserve((link.size() + 1) * 2 + kHandoffSenderBytes);
  // The link must hold no NUL itself, or the readers would take the units after it for the sender.
  for (const wchar_t unit : link) AppendLittleEndian(bytes, static_cast<std::uint16_t>(unit), 2);
  AppendLittleEndian(bytes, 0, 2);
  AppendLittleEndian(bytes, sender.process_id, 4);
  AppendLittleEndian(bytes, sender.created, 8);
  return bytes;
}

std::optional<HandoffSender> SenderOfHandoffRecord(const void* data, std::size_t size) {
  if (data == nullptr) return std::nullopt;
  const auto* bytes = static_cast<const unsigned char*>(data);
  const std::optional<std::size_t> start = AfterFirstNul(bytes, size);
  // The offset is at most `size`, so the subtraction cannot wrap.
  if (!start || size - *start < kHandoffSenderBytes) return std::nullopt;
  return HandoffSender{static_cast<std::uint32_t>(LittleEndian(bytes + *start, 4)),
                       LittleEndian(bytes + *start + 4, 8)};
}

bool HandoffSenders::Taken(const HandoffSender& sender) const {
  return std::find(taken_.begin(), taken_.end(), sender) != taken_.end();
}

void HandoffSenders::RememberTaken(const HandoffSender& sender) {
  // A repeat keeps its old place and pushes nobody out.
  if (Taken(sender)) return;
  if (taken_.size() == kRemembered) taken_.pop_front();
  taken_.push_back(sender);
}
