// The hand-off record a later start sends in WM_COPYDATA: the link as UTF-16 units
// (little-endian) followed by one NUL unit, tagged kTokenHandoffTag, and after the NUL who sent it.
// Plain code with no window or system call, so that it can be built and checked on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

// A window property that marks the window whose relay refuses the records it does not take, set as
// soon as the window is created and kept until it is gone. A later start reads it to tell an
// instance that is not ready yet or is ending (it refuses the record, and is tried again or waited
// for) from one of an older build, which takes its record without saying so.
constexpr wchar_t kHandoffRelayProperty[] = L"KestrelaHandoffRelay";

// A window property set once the relay takes records (the engine and the plugins made, the channel
// served) and kept until the window is gone; a relay that has it takes each sender's record once,
// however often it is sent. Until it is there the instance is still starting: however long its
// thread takes no message, it is not hung.
constexpr wchar_t kHandoffReadyProperty[] = L"KestrelaHandoffReady";

// dwData of the record that carries a link.
constexpr std::uintptr_t kTokenHandoffTag = 1;

// The bytes after the link's NUL that say who sent the record (HandoffSender): the process id, then
// the creation time, little-endian.
constexpr std::size_t kHandoffSenderBytes = 4 + 8;

// The longest link a record may hold: the longest command line.
constexpr std::size_t kMaxHandoffLinkUnits = 32767;

// The longest record the relay takes: the longest link, its NUL and its sender. Larger records, or
// records whose link is longer (HandoffLinkUnits), come from no later start and are ignored.
constexpr std::size_t kMaxHandoffRecordBytes = (kMaxHandoffLinkUnits + 1) * 2 + kHandoffSenderBytes;

// The link in a record of `size` bytes at `data`: its UTF-16 units up to the first NUL, or all of
// them when it has none; an odd last byte is no unit. A record can come from any process, so
// neither its length nor its NUL is trusted, nothing outside the `size` bytes is read, and the
// data need not be aligned for wide characters. Empty when `data` is null.
std::wstring LinkFromHandoffRecord(const void* data, std::size_t size);

// The number of units of that link, without copying it.
std::size_t HandoffLinkUnits(const void* data, std::size_t size);

// Who sent a record: the later start's process id and creation time, which no other process has
// together. A start that sends its record again (its send was not answered, and may or may not
// have been taken) sends the same sender, and the relay takes the record once.
struct HandoffSender {
  std::uint32_t process_id = 0;
  std::uint64_t created = 0;  // FILETIME ticks
  bool operator==(const HandoffSender& other) const {
    return process_id == other.process_id && created == other.created;
  }
};

// The record's bytes: the link's units, a NUL unit, then the sender.
std::vector<unsigned char> HandoffRecordBytes(const std::wstring& link, const HandoffSender& sender);

// The sender in a record of `size` bytes at `data`: the kHandoffSenderBytes right after the first
// NUL unit. No value when there are fewer (an older build's record) or `data` is null. Read with the
// same care as the link.
std::optional<HandoffSender> SenderOfHandoffRecord(const void* data, std::size_t size);

// The senders whose records were taken lately. Later starts send again within seconds, so the last
// kRemembered are enough; the oldest is forgotten first.
class HandoffSenders {
 public:
  static constexpr std::size_t kRemembered = 64;
  // Whether a record of `sender` was taken already.
  bool Taken(const HandoffSender& sender) const;
  void RememberTaken(const HandoffSender& sender);

 private:
  std::deque<HandoffSender> taken_;
};
