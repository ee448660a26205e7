// The stand-ins' test trace: when KESTRELA_TRACE names a file, each event is appended to it as one
// JSON object per line, flushed at once; with the id of the process that wrote it ("pid") when
// KESTRELA_TRACE_PID is set too. Off otherwise. Only tests set it, so the token bytes that some
// events carry never reach a file on a user's machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace trace {

struct Field {
  Field(const char* name, std::string_view text) : key(name), value(Quote(text)) {}
  Field(const char* name, long long number) : key(name), value(std::to_string(number)) {}
  // A value that is already JSON (an array, say).
  static Field Raw(const char* name, std::string json) { return Field(name, std::move(json), 0); }

  static std::string Quote(std::string_view text);

  const char* key;
  std::string value;

 private:
  Field(const char* name, std::string json, int) : key(name), value(std::move(json)) {}
};

bool Enabled();

// Appends {"event":"<event>", <fields>...}.
void Event(std::string_view event, std::initializer_list<Field> fields = {});

// Lower-case hex, so zero bytes and ill-formed UTF-8 survive the trace.
std::string Hex(const uint8_t* data, size_t size);
std::string Hex(std::string_view bytes);

}  // namespace trace
