#include "host/handoff_record.h"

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
