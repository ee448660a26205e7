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

void SecretList::Add(std::string_view secret) {
  if (secret.size() < kShortestScrubbedPattern) return;
  const size_t entry = sizeof(uint32_t) + secret.size();
  // Odd while the list changes: a scrub reading it meanwhile reads it again.
  InterlockedIncrement(&block_.secrets_version);
  if (room_ == nullptr) {
    room_ = static_cast<unsigned char*>(VirtualAlloc(nullptr, kSecretListBytes, MEM_RESERVE, PAGE_NOACCESS));
  }
  if (entry > kSecretListBytes || room_ == nullptr) {
    InterlockedExchange(&block_.secrets_lost, 1);
    InterlockedIncrement(&block_.secrets_version);
    return;
  }
  auto used = static_cast<size_t>(block_.secrets_used);
  // The oldest go first when the room is used up.
  size_t dropped = 0;
  while (used - dropped + entry > kSecretListBytes) {
    uint32_t length = 0;
    std::memcpy(&length, room_ + dropped, sizeof(length));
    dropped += sizeof(length) + length;
  }
  if (dropped > 0) {
    std::memmove(room_, room_ + dropped, used - dropped);
    SecureZeroMemory(room_ + used - dropped, dropped);
    used -= dropped;
  }
  if (!Commit(used + entry)) {
    InterlockedExchange(&block_.secrets_lost, 1);
    InterlockedIncrement(&block_.secrets_version);
    return;
  }
  const auto length = static_cast<uint32_t>(secret.size());
  std::memcpy(room_ + used, &length, sizeof(length));
  std::memcpy(room_ + used + sizeof(length), secret.data(), secret.size());
  block_.secrets_address = static_cast<LONG64>(reinterpret_cast<uintptr_t>(room_));
  block_.secrets_used = static_cast<LONG64>(used + entry);
  InterlockedIncrement(&block_.secrets_version);
}
