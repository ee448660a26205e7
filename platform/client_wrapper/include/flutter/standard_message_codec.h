// StandardMessageCodec: messages as single values in Flutter's standard binary format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "encodable_value.h"
#include "message_codec.h"
#include "standard_codec_serializer.h"

namespace flutter {

// Decoding accepts exactly one value with nothing after it; an empty message is a null value, as
// the engine sends for a null reply. Encoding always writes the value, so null becomes one byte.
class StandardMessageCodec : public MessageCodec<EncodableValue> {
 public:
  // One shared codec per serializer, which must outlive it; nullptr means the standard one.
  static const StandardMessageCodec& GetInstance(const StandardCodecSerializer* serializer = nullptr);

  ~StandardMessageCodec() override;

 protected:
  std::unique_ptr<EncodableValue> DecodeMessageInternal(const uint8_t* binary_message,
                                                        size_t message_size) const override;
  std::unique_ptr<std::vector<uint8_t>> EncodeMessageInternal(const EncodableValue& message) const override;

 private:
  explicit StandardMessageCodec(const StandardCodecSerializer* serializer);

  const StandardCodecSerializer* serializer_;
};

}  // namespace flutter
