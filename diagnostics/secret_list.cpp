#include "diagnostics/secret_list.h"

#include <windows.h>

#include <cstdint>
#include <cstring>

SecretList::~SecretList() {
  if (room_ != nullptr) VirtualFree(room_, 0, MEM_RELEASE);
}

bool SecretList::Commit(size_t bytes) {
  if (bytes <= committed_) return true;
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  const size_t page = system.dwPageSize;
  // Whole pages, twice what is held at least, so that a list growing a little at a time commits rarely.
  size_t wanted = committed_ == 0 ? bytes : committed_ * 2;
  if (wanted < bytes) wanted = bytes;
  wanted = (wanted + page - 1) / page * page;
  if (wanted > kSecretListBytes) wanted = kSecretListBytes;
  if (VirtualAlloc(room_, wanted, MEM_COMMIT, PAGE_READWRITE) == nullptr) return false;
  committed_ = wanted;
  return true;
}

bool SecretList::Holds(std::string_view secret) const {
  const auto used = static_cast<size_t>(block_.secrets_used);
  for (size_t at = 0; at + sizeof(uint32_t) <= used;) {
    uint32_t length = 0;
    std::memcpy(&length, room_ + at, sizeof(length));
    at += sizeof(length);
    if (length == secret.size() && std::memcmp(room_ + at, secret.data(), length) == 0) return true;
    at += length;
  }
  return false;
}

void SecretList::MarkLost() {
  InterlockedExchange(&block_.secrets_lost, 1);
  InterlockedIncrement(&block_.secrets_version);
}

void SecretList::Add(std::string_view secret) {
  if (secret.size() < kShortestScrubbedPattern || block_.secrets_lost != 0) return;
  // Offered again (a token of the same link, a link handed over twice): held once.
  if (room_ != nullptr && Holds(secret)) return;
  const size_t entry = sizeof(uint32_t) + secret.size();
  // Odd while the list changes: a scrub reading it meanwhile reads it again.
  InterlockedIncrement(&block_.secrets_version);
  if (room_ == nullptr) {
    room_ = static_cast<unsigned char*>(VirtualAlloc(nullptr, kSecretListBytes, MEM_RESERVE, PAGE_NOACCESS));
  }
  const auto used = static_cast<size_t>(block_.secrets_used);
  // No secret is ever let go to make room for another: a list that cannot hold this one is lost, and
  // no dump is kept from now on.
  if (room_ == nullptr || entry > kSecretListBytes - used || !Commit(used + entry)) {
    MarkLost();
    return;
  }
  const auto length = static_cast<uint32_t>(secret.size());
  std::memcpy(room_ + used, &length, sizeof(length));
  std::memcpy(room_ + used + sizeof(length), secret.data(), secret.size());
  block_.secrets_address = static_cast<LONG64>(reinterpret_cast<uintptr_t>(room_));
  block_.secrets_used = static_cast<LONG64>(used + entry);
  InterlockedIncrement(&block_.secrets_version);
}
