#include "diagnostics/secret_scrub.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "diagnostics/crash_watch.h"

namespace {

constexpr uint64_t kHashMultiplier = 0x9E3779B97F4A7C15ull;
// The dump is looked at every kStride bytes, through the kKeyBytes there: any run of a piece's length
// holds such a key whole (kStride + kKeyBytes <= 1 + kShortestScrubbedPiece), and only where a key
// of a secret stands are the pieces around it looked up.
constexpr size_t kStride = 2;
constexpr size_t kKeyBytes = 7;
constexpr uint64_t kKeyMask = (uint64_t{1} << (8 * kKeyBytes)) - 1;
static_assert(kStride + kKeyBytes <= 1 + kShortestScrubbedPiece);
// A bit per hash of a key: a megabyte, so that it mostly stays in the processor's cache.
constexpr int kKeyFilterBits = 23;
// How many places are scrubbed between two questions whether to go on.
constexpr size_t kPlacesBetweenChecks = size_t{1} << 24;

uint64_t WindowAt(const unsigned char* at) {
  uint64_t window = 0;
  std::memcpy(&window, at, sizeof(window));
  return window;
}

// The key at `at`, of which `end` is past the last byte; read whole words where there is room, which
// is much faster than a copy of kKeyBytes.
uint64_t KeyAt(const unsigned char* at, const unsigned char* end) {
  uint64_t key = 0;
  if (end - at >= static_cast<std::ptrdiff_t>(sizeof(key))) {
    std::memcpy(&key, at, sizeof(key));
  } else {
    std::memcpy(&key, at, kKeyBytes);
  }
  return key & kKeyMask;
}

size_t KeyBit(uint64_t key) { return static_cast<size_t>((key * kHashMultiplier) >> (64 - kKeyFilterBits)); }

// Zeroes every copy of `pattern` in the bytes, and of the pattern without its first byte or two
// (the first character, of one or two bytes, overwritten), where what is left is long enough to look for.
void ZeroCopies(unsigned char* bytes, size_t size, const std::vector<unsigned char>& pattern) {
  for (size_t skip = 0; skip <= 2; ++skip) {
    if (pattern.size() < skip + kShortestScrubbedPattern) break;
    const unsigned char* first = pattern.data() + skip;
    const size_t length = pattern.size() - skip;
    for (unsigned char* at = bytes; at + length <= bytes + size;) {
      at = std::search(at, bytes + size, first, first + length);
      if (at == bytes + size) break;
      std::fill(at - std::min<size_t>(skip, static_cast<size_t>(at - bytes)), at + length, 0);
      at += length;
    }
  }
}

}  // namespace

SecretPieces::SecretPieces(const std::vector<unsigned char>& list)
    : first_bytes_(size_t{65536} / 64), keys_((size_t{1} << kKeyFilterBits) / 64) {
  std::vector<uint64_t> windows;
  for (size_t at = 0; at + sizeof(uint32_t) <= list.size();) {
    uint32_t length = 0;
    std::memcpy(&length, list.data() + at, sizeof(length));
    at += sizeof(length);
    if (length > list.size() - at) break;
    const unsigned char* secret = list.data() + at;
    for (size_t i = 0; i + kShortestScrubbedPiece <= length; ++i) windows.push_back(WindowAt(secret + i));
    // Every key a window holds, the last window's included.
    for (size_t i = 0; length >= kShortestScrubbedPiece && i + kKeyBytes <= length; ++i) {
      const size_t bit = KeyBit(KeyAt(secret + i, secret + length));
      keys_[bit / 64] |= uint64_t{1} << (bit % 64);
    }
    // Short enough that a copy less its first two bytes has no whole piece left.
    if (length < kShortestScrubbedPiece + 2) short_secrets_.emplace_back(secret, secret + length);
    at += length;
  }
  std::sort(windows.begin(), windows.end());
  windows.erase(std::unique(windows.begin(), windows.end()), windows.end());
  windows_ = windows.size();
  if (windows_ == 0) return;
  // A value no window has marks a free slot.
  for (const uint64_t window : windows) {
    if (window != empty_slot_) break;
    ++empty_slot_;
  }
  // At most half the slots used, so that a place holding no piece mostly meets a free slot at once.
  int bits = 4;
  while ((size_t{1} << bits) < windows_ * 2) ++bits;
  shift_ = 64 - bits;
  slots_.assign(size_t{1} << bits, empty_slot_);
  const size_t mask = slots_.size() - 1;
  for (const uint64_t window : windows) {
    size_t slot = static_cast<size_t>((window * kHashMultiplier) >> shift_);
    while (slots_[slot] != empty_slot_) slot = (slot + 1) & mask;
    slots_[slot] = window;
    const auto first = static_cast<uint32_t>(window & 0xFFFF);
    first_bytes_[first / 64] |= uint64_t{1} << (first % 64);
  }
}

bool SecretPieces::Holds(uint64_t window) const {
  const auto first = static_cast<uint32_t>(window & 0xFFFF);
  if (((first_bytes_[first / 64] >> (first % 64)) & 1) == 0) return false;
  const size_t mask = slots_.size() - 1;
  for (auto slot = static_cast<size_t>((window * kHashMultiplier) >> shift_);; slot = (slot + 1) & mask) {
    if (slots_[slot] == window) return true;
    if (slots_[slot] == empty_slot_) return false;
  }
}

bool SecretPieces::Zero(unsigned char* bytes, size_t size, bool (*keep_going)(void*), void* context) const {
  if (windows_ > 0 && size >= kShortestScrubbedPiece) {
    // The places found are zeroed once the scan has passed them, so that each window is looked up
    // as the dump holds it: a run of pieces is found whole. The windows holding the key at `at` whole
    // begin from kBefore bytes before it to `at`; each is looked at once, in order.
    size_t zero_from = 0;
    size_t zero_to = 0;
    size_t next = 0;  // the first window not looked at yet
    const size_t last = size - kShortestScrubbedPiece;
    for (size_t at = 0; at + kKeyBytes <= size; at += kStride) {
      if (at % kPlacesBetweenChecks == 0 && keep_going != nullptr && !keep_going(context)) return false;
      const size_t bit = KeyBit(KeyAt(bytes + at, bytes + size));
      if (((keys_[bit / 64] >> (bit % 64)) & 1) == 0) continue;
      constexpr size_t kBefore = kShortestScrubbedPiece - kKeyBytes;
      const size_t from = std::max(next, at >= kBefore ? at - kBefore : 0);
      const size_t to = std::min(at, last);
      for (size_t window = from; window <= to; ++window) {
        if (!Holds(WindowAt(bytes + window))) continue;
        if (window > zero_to) {
          std::memset(bytes + zero_from, 0, zero_to - zero_from);
          zero_from = window;
        }
        zero_to = window + kShortestScrubbedPiece;
      }
      next = std::max(next, to + 1);
    }
    std::memset(bytes + zero_from, 0, zero_to - zero_from);
  }
  for (const std::vector<unsigned char>& secret : short_secrets_) {
    if (keep_going != nullptr && !keep_going(context)) return false;
    ZeroCopies(bytes, size, secret);
  }
  return true;
}
