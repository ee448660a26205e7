// Finding the secrets of the list (secret_list.h) in a dump's bytes, whole or in pieces: a dump may
// hold a piece of a secret where the rest was overwritten (a freed block reused at its head or tail,
// a copy cut at a page's edge), and the pieces of two dumps, or of one, can make the whole again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A run this long of a secret's bytes is a piece to zero: shorter runs of text occur everywhere.
constexpr size_t kShortestScrubbedPiece = 8;

// Every kShortestScrubbedPiece-byte window of every secret of a list, ready to be looked for at
// every place of a dump in one pass, so that the time taken grows with the dump's size and not with
// the number of secrets times it. Secrets shorter than a piece are looked for whole.
class SecretPieces {
 public:
  // `list`: the secrets as secret_list.h lays them out.
  explicit SecretPieces(const std::vector<unsigned char>& list);

  bool empty() const { return windows_ == 0 && short_secrets_.empty(); }

  // Zeroes every place in the bytes where kShortestScrubbedPiece or more consecutive bytes of a
  // secret stand, and every whole copy of a secret shorter than that, and of one without its first
  // byte or two (what a moved-from short string leaves). Nothing else changes. `keep_going` is asked
  // now and then; false stops the scrub half-done, and the whole is false then.
  bool Zero(unsigned char* bytes, size_t size, bool (*keep_going)(void*) = nullptr, void* context = nullptr) const;

 private:
  bool Holds(uint64_t window) const;

  // An open-addressed set of the windows, with a filter of their first two bytes in front.
  std::vector<uint64_t> slots_;
  uint64_t empty_slot_ = 0;
  int shift_ = 64;
  size_t windows_ = 0;
  std::vector<uint64_t> first_bytes_;  // a bit per value of a window's first two bytes
  std::vector<uint64_t> keys_;         // a bit per hash of each shorter key the windows hold
  std::vector<std::vector<unsigned char>> short_secrets_;
};
