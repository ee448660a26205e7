// The standard codec's value serializer: EncodableValue to and from Flutter's standard binary
// format. Plugins with their own types derive from it and claim type bytes from 128 up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "byte_streams.h"
#include "encodable_value.h"

namespace flutter {

class StandardCodecSerializer {
 public:
  StandardCodecSerializer();
  virtual ~StandardCodecSerializer();
  StandardCodecSerializer(const StandardCodecSerializer&) = delete;
  StandardCodecSerializer& operator=(const StandardCodecSerializer&) = delete;

  static const StandardCodecSerializer& GetInstance();

  // Reads one value. On bad data the stream is marked failed and the result is meaningless.
  EncodableValue ReadValue(ByteStreamReader* stream) const;

  // Reads the value that follows |type|. Overrides handle their own type bytes and pass the rest
  // here; an unknown type marks the stream failed and yields a null value.
  virtual EncodableValue ReadValueOfType(uint8_t type, ByteStreamReader* stream) const;

  // Overrides write their custom values and pass the rest here. Throws std::invalid_argument for
  // a CustomEncodableValue, which only a derived serializer can write, and std::length_error for
  // a string or list longer than the format's 32-bit sizes.
  virtual void WriteValue(const EncodableValue& value, ByteStreamWriter* stream) const;

 protected:
  size_t ReadSize(ByteStreamReader* stream) const;
  void WriteSize(size_t size, ByteStreamWriter* stream) const;
};

}  // namespace flutter
