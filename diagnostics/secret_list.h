// The bytes no dump may hold, kept where a crash cannot have broken them and where the crash watcher
// can read them from outside.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string_view>

#include "diagnostics/crash_watch.h"

// Each secret as its size (a uint32_t) and its bytes, oldest first, in memory of this process's own
// taken from the system (never the heap): room for kSecretListBytes is reserved once, as address
// space only, and pages are committed only as the list grows into them. The block says where the
// list is and how much of it is used (crash_watch.h). Each secret is held once however often it is
// added. None is ever dropped: when the room cannot hold one more, the list is lost (no dump is kept
// from then on, see dump_writer.h). Not for a crashing thread; the caller makes sure one thread at a
// time adds.
class SecretList {
 public:
  explicit SecretList(CrashWatchBlock& block) : block_(block) {}
  ~SecretList();
  SecretList(const SecretList&) = delete;
  SecretList& operator=(const SecretList&) = delete;

  // Patterns shorter than kShortestScrubbedPattern are not kept. A secret that cannot be listed
  // marks the list lost: no dump is kept after that.
  void Add(std::string_view secret);

  // The room the list lives in (kSecretListBytes of address space), or null before the first secret.
  const void* room() const { return room_; }

 private:
  // At least `bytes` of the room committed. False when the system has no memory for them.
  bool Commit(size_t bytes);
  // Whether the list already holds exactly these bytes.
  bool Holds(std::string_view secret) const;
  // From now on, no dump may be kept.
  void MarkLost();

  CrashWatchBlock& block_;
  unsigned char* room_ = nullptr;
  size_t committed_ = 0;
};
