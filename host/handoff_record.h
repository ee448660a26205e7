// The hand-off record a later start sends in WM_COPYDATA: the link as UTF-16 units
// (little-endian) followed by one NUL unit, tagged kTokenHandoffTag. Plain code with no window
// or system call, so that it can be built and checked on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A window property that marks the window whose relay takes records, set as soon as the window is
// created and kept until it is gone. A later start reads it to tell an instance that is not ready
// yet or is ending (it refuses the record, and is tried again or waited for) from one of an older
// build, which takes its record without saying so.
constexpr wchar_t kHandoffRelayProperty[] = L"KestrelaHandoffRelay";

// dwData of the record that carries a link.
constexpr std::uintptr_t kTokenHandoffTag = 1;

// The longest record the relay takes: a link no longer than the longest command line (32,767
// UTF-16 units) and its NUL. Larger records come from no later start and are ignored unread.
constexpr std::size_t kMaxHandoffRecordBytes = std::size_t{32767 + 1} * 2;

// The link in a record of `size` bytes at `data`: its UTF-16 units up to the first NUL, or all of
// them when it has none; an odd last byte is no unit. A record can come from any process, so
// neither its length nor its NUL is trusted, nothing outside the `size` bytes is read, and the
// data need not be aligned for wide characters. Empty when `data` is null.
std::wstring LinkFromHandoffRecord(const void* data, std::size_t size);
