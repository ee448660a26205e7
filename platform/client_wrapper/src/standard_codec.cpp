/*
 * Turns EncodableValue trees into the standard binary encoding and back, and frames them as plain
 * messages, method calls and response envelopes. A value is a type byte followed by its payload,
 * and lists and maps recurse for what they hold. Bad input is not reported where it is found: it
 * marks the stream as failed, and the codec checks that mark, and that no bytes are left over,
 * before it hands out a result. The codecs keep nothing but a pointer to their serializer, so one
 * of each kind is shared per serializer.
 */
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "flutter/standard_codec_serializer.h"
#include "flutter/standard_message_codec.h"
#include "flutter/standard_method_codec.h"

namespace flutter {

namespace {

// The type byte that leads each value on the wire. Reader, writer and the peer must agree on
// these, so a renumbered type makes existing messages unreadable.
constexpr uint8_t kNull = 0;
constexpr uint8_t kTrue = 1;
constexpr uint8_t kFalse = 2;
constexpr uint8_t kInt32 = 3;
constexpr uint8_t kInt64 = 4;
constexpr uint8_t kLargeInt = 5;
constexpr uint8_t kFloat64 = 6;
constexpr uint8_t kString = 7;
constexpr uint8_t kUint8List = 8;
constexpr uint8_t kInt32List = 9;
constexpr uint8_t kInt64List = 10;
constexpr uint8_t kFloat64List = 11;
constexpr uint8_t kList = 12;
constexpr uint8_t kMap = 13;
constexpr uint8_t kFloat32List = 14;

// First bytes that announce a longer size: two more bytes follow 254, four follow 255. Anything
// smaller is the size itself.
constexpr uint8_t kSize16 = 254;
constexpr uint8_t kSize32 = 255;

// These go out as a bare byte ahead of the typed values, so they may share their numbers with
// kNull and kTrue.
constexpr uint8_t kEnvelopeSuccess = 0;
constexpr uint8_t kEnvelopeError = 1;

// Each level of nesting costs stack on the decoding thread, and a message a few hundred
// kilobytes long could otherwise nest deep enough to overflow it. No real message comes close.
constexpr int kMaxReadDepth = 512;
// One count per thread, as each has its own stack. A decode started inside another on the same
// thread adds to the same count.
thread_local int read_depth = 0;

// Holds one level for as long as it lives. The destructor gives it back on an exception too; a
// level never given back would make later messages on this thread fail too early.
class ReadDepthGuard {
 public:
  ReadDepthGuard() { ++read_depth; }
  ~ReadDepthGuard() { --read_depth; }
  ReadDepthGuard(const ReadDepthGuard&) = delete;
  ReadDepthGuard& operator=(const ReadDepthGuard&) = delete;
};

// Windows only runs little-endian, which is the wire order, so numbers go to and from the wire
// exactly as they lie in memory.
template <typename T>
T ReadNumber(ByteStreamReader* stream) {
  uint8_t bytes[sizeof(T)];
  stream->ReadBytes(bytes, sizeof(T));
  T value;
  // A copy rather than a cast pointer, which would break the aliasing and alignment rules for T.
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

template <typename T>
void WriteNumber(T value, ByteStreamWriter* stream) {
  uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  stream->WriteBytes(bytes, sizeof(T));
}

// The container grows as the bytes arrive rather than to the claimed count at once, so a corrupt
// count costs at most one chunk beyond the data actually present.
template <typename Container>
Container ReadElements(size_t count, ByteStreamReader* stream) {
  using Element = typename Container::value_type;
  // 64 KiB a step, which is 65536 bytes or 8192 doubles. A message that claims four billion
  // doubles but holds ten bytes costs one such step, not some 32 GB.
  constexpr size_t kChunkElements = 64 * 1024 / sizeof(Element);
  Container elements;
  while (elements.size() < count && !stream->failed()) {
    size_t start = elements.size();
    // The last step takes just the rest: 20000 doubles come in as 8192, 8192 and 3616.
    size_t chunk = std::min(kChunkElements, count - start);
    // Grown before the address is taken, since growing can move the storage.
    elements.resize(start + chunk);
    stream->ReadBytes(reinterpret_cast<uint8_t*>(&elements[start]), chunk * sizeof(Element));
  }
  return elements;
}

// Copies the elements' memory as it lies, so they must be plain numbers or characters in one
// contiguous block. The caller writes the size and the padding first.
template <typename Container>
void WriteElements(const Container& elements, ByteStreamWriter* stream) {
  stream->WriteBytes(reinterpret_cast<const uint8_t*>(elements.data()),
                     elements.size() * sizeof(typename Container::value_type));
}

// Decodes one value that must fill the whole message.
bool ReadWholeValue(const StandardCodecSerializer& serializer, const uint8_t* bytes, size_t size,
                    EncodableValue* value) {
  ByteBufferStreamReader stream(bytes, size);
  *value = serializer.ReadValue(&stream);
  // The value has been overwritten even when this is false, so callers must go by the result
  // alone.
  return !stream.failed() && stream.remaining() == 0;
}

// Each Codec type gets its own map and mutex, since the statics belong to the instantiation.
// Codecs are keyed by the serializer's address and never removed, so the returned reference stays
// good until the program exits; the serializer must live as long as its codec is used.
template <typename Codec>
const Codec& SharedCodec(const StandardCodecSerializer* serializer, Codec* (*make)(const StandardCodecSerializer*)) {
  // Settled before the lookup, so that null and the default serializer's own address find the same
  // codec.
  if (!serializer) serializer = &StandardCodecSerializer::GetInstance();
  static std::mutex mutex;
  static std::map<const StandardCodecSerializer*, std::unique_ptr<Codec>> codecs;
  // Held while the codec is made as well, or two threads asking at once could each make one.
  std::lock_guard<std::mutex> lock(mutex);
  std::unique_ptr<Codec>& codec = codecs[serializer];
  if (!codec) codec.reset(make(serializer));
  return *codec;
}

}  // namespace

// --- StandardCodecSerializer ------------------------------------------------------------------

StandardCodecSerializer::StandardCodecSerializer() = default;
StandardCodecSerializer::~StandardCodecSerializer() = default;

// Made at the first call, which the language lets only one thread do, so it does not depend on the
// order in which other statics are set up.
const StandardCodecSerializer& StandardCodecSerializer::GetInstance() {
  static const StandardCodecSerializer instance;
  return instance;
}

EncodableValue StandardCodecSerializer::ReadValue(ByteStreamReader* stream) const {
  // Every enclosing list or map still holds its guard here, so the count is the number of values
  // now open. With 512 open, the next is refused before its type byte is read.
  if (read_depth >= kMaxReadDepth) {
    // The mark also ends the element loops of the enclosing lists and maps, so the whole decode
    // unwinds.
    stream->SetFailed();
    return EncodableValue();
  }
  ReadDepthGuard guard;
  uint8_t type = stream->ReadByte();
  return ReadValueOfType(type, stream);
}

// Expects the type byte to be off the stream already. Size, padding and payload must be taken in
// the order WriteValue puts them.
EncodableValue StandardCodecSerializer::ReadValueOfType(uint8_t type, ByteStreamReader* stream) const {
  switch (type) {
    case kNull:
      return EncodableValue();
    case kTrue:
      return EncodableValue(true);
    case kFalse:
      return EncodableValue(false);
    case kInt32:
      return EncodableValue(ReadNumber<int32_t>(stream));
    case kInt64:
      return EncodableValue(ReadNumber<int64_t>(stream));
    case kFloat64:
      // Doubles are padded, while the single integers above are not, although an int64 is just as
      // wide.
      stream->ReadAlignment(8);
      return EncodableValue(ReadNumber<double>(stream));
    // Once decoded it is an ordinary string, so writing it back gives kString and not kLargeInt.
    case kLargeInt:  // Its decimal digits, which is as far as this side goes with it.
    case kString:
      return EncodableValue(ReadElements<std::string>(ReadSize(stream), stream));
    case kUint8List:
      return EncodableValue(ReadElements<std::vector<uint8_t>>(ReadSize(stream), stream));
    case kInt32List: {
      // The size comes before the padding and takes one, three or five bytes itself, so the
      // padding can be skipped only once it is read.
      size_t count = ReadSize(stream);
      stream->ReadAlignment(4);
      return EncodableValue(ReadElements<std::vector<int32_t>>(count, stream));
    }
    case kInt64List: {
      size_t count = ReadSize(stream);
      stream->ReadAlignment(8);
      return EncodableValue(ReadElements<std::vector<int64_t>>(count, stream));
    }
    case kFloat64List: {
      size_t count = ReadSize(stream);
      stream->ReadAlignment(8);
      return EncodableValue(ReadElements<std::vector<double>>(count, stream));
    }
    case kFloat32List: {
      size_t count = ReadSize(stream);
      stream->ReadAlignment(4);
      return EncodableValue(ReadElements<std::vector<float>>(count, stream));
    }
    case kList: {
      size_t count = ReadSize(stream);
      EncodableList list;
      // Nothing is reserved for the claimed count: the list grows by what is read, and a false
      // count ends at the first failed read.
      for (size_t i = 0; i < count && !stream->failed(); ++i) {
        list.push_back(ReadValue(stream));
      }
      return EncodableValue(std::move(list));
    }
    case kMap: {
      size_t count = ReadSize(stream);
      EncodableMap map;
      for (size_t i = 0; i < count && !stream->failed(); ++i) {
        // Two statements, because the key is first on the wire and the order in which call
        // arguments are evaluated is not fixed.
        EncodableValue key = ReadValue(stream);
        EncodableValue value = ReadValue(stream);
        // For a key that occurs twice the last value wins, so the map can end up smaller than the
        // count.
        map.insert_or_assign(std::move(key), std::move(value));
      }
      return EncodableValue(std::move(map));
    }
    default:
      // The length of an unknown type is unknown too, so nothing behind it can be found and the
      // whole message fails.
      stream->SetFailed();
      return EncodableValue();
  }
}

void StandardCodecSerializer::WriteValue(const EncodableValue& value, ByteStreamWriter* stream) const {
  auto write = [this, stream](const auto& v) {
    using T = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<T, std::monostate>) {
      stream->WriteByte(kNull);
    } else if constexpr (std::is_same_v<T, bool>) {
      stream->WriteByte(v ? kTrue : kFalse);
    } else if constexpr (std::is_same_v<T, int32_t>) {
      stream->WriteByte(kInt32);
      WriteNumber(v, stream);
    } else if constexpr (std::is_same_v<T, int64_t>) {
      stream->WriteByte(kInt64);
      WriteNumber(v, stream);
    } else if constexpr (std::is_same_v<T, double>) {
      stream->WriteByte(kFloat64);
      // A double on its own takes 16 bytes: the type, seven of padding and eight of number.
      stream->WriteAlignment(8);
      WriteNumber(v, stream);
    } else if constexpr (std::is_same_v<T, std::string>) {
      stream->WriteByte(kString);
      WriteSize(v.size(), stream);
      WriteElements(v, stream);
    } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
      stream->WriteByte(kUint8List);
      WriteSize(v.size(), stream);
      WriteElements(v, stream);
    } else if constexpr (std::is_same_v<T, std::vector<int32_t>>) {
      stream->WriteByte(kInt32List);
      WriteSize(v.size(), stream);
      stream->WriteAlignment(4);
      WriteElements(v, stream);
    } else if constexpr (std::is_same_v<T, std::vector<int64_t>>) {
      stream->WriteByte(kInt64List);
      WriteSize(v.size(), stream);
      stream->WriteAlignment(8);
      WriteElements(v, stream);
    } else if constexpr (std::is_same_v<T, std::vector<double>>) {
      stream->WriteByte(kFloat64List);
      WriteSize(v.size(), stream);
      stream->WriteAlignment(8);
      WriteElements(v, stream);
    } else if constexpr (std::is_same_v<T, std::vector<float>>) {
      stream->WriteByte(kFloat32List);
      WriteSize(v.size(), stream);
      stream->WriteAlignment(4);
      WriteElements(v, stream);
    } else if constexpr (std::is_same_v<T, EncodableList>) {
      stream->WriteByte(kList);
      WriteSize(v.size(), stream);
      for (const EncodableValue& element : v) WriteValue(element, stream);
    } else if constexpr (std::is_same_v<T, EncodableMap>) {
      stream->WriteByte(kMap);
      WriteSize(v.size(), stream);
      for (const auto& [key, element] : v) {
        WriteValue(key, stream);
        WriteValue(element, stream);
      }
    } else if constexpr (std::is_same_v<T, CustomEncodableValue>) {
      // Can be thrown with part of the message written. The encoders below own their buffer
      // through a unique_ptr, so the partial bytes go with it.
      throw std::invalid_argument(std::string("no serializer for custom type ") + v.type().name());
    } else {
      // The condition depends on T, so it fires only when a type without a branch of its own gets
      // here, and then at compile time.
      static_assert(!std::is_same_v<T, T>, "every EncodableValue type needs an encoding");
    }
  };
  std::visit(write, static_cast<const EncodableVariant&>(value));
}

// Takes a longer form than needed as well: FE 05 00 reads as 5. The size is not compared with the
// data left, so callers must not allocate by it.
size_t StandardCodecSerializer::ReadSize(ByteStreamReader* stream) const {
  uint8_t first = stream->ReadByte();
  if (first < kSize16) return first;
  if (first == kSize16) return ReadNumber<uint16_t>(stream);
  return ReadNumber<uint32_t>(stream);
}

// Picks the shortest form: 253 becomes FD, 254 becomes FE FE 00, and 65536 becomes FF 00 00 01 00.
void StandardCodecSerializer::WriteSize(size_t size, ByteStreamWriter* stream) const {
  if (size < kSize16) {
    stream->WriteByte(static_cast<uint8_t>(size));
  } else if (size <= 0xFFFF) {
    stream->WriteByte(kSize16);
    WriteNumber(static_cast<uint16_t>(size), stream);
  } else if (static_cast<uint64_t>(size) <= 0xFFFFFFFFu) {
    stream->WriteByte(kSize32);
    WriteNumber(static_cast<uint32_t>(size), stream);
  } else {
    // Reached only where size_t is wider than 32 bits.
    throw std::length_error("too long for the standard codec");
  }
}

// --- StandardMessageCodec ---------------------------------------------------------------------

StandardMessageCodec::StandardMessageCodec(const StandardCodecSerializer* serializer) : serializer_(serializer) {}

StandardMessageCodec::~StandardMessageCodec() = default;

const StandardMessageCodec& StandardMessageCodec::GetInstance(const StandardCodecSerializer* serializer) {
  return SharedCodec<StandardMessageCodec>(
      serializer, [](const StandardCodecSerializer* s) { return new StandardMessageCodec(s); });
}

std::unique_ptr<EncodableValue> StandardMessageCodec::DecodeMessageInternal(const uint8_t* binary_message,
                                                                            size_t message_size) const {
  auto value = std::make_unique<EncodableValue>();
  // No bytes at all stand for null, which is also how an empty reply arrives. A malformed message
  // gives a null pointer instead, so callers can tell the two apart.
  if (message_size == 0) return value;
  if (!ReadWholeValue(*serializer_, binary_message, message_size, value.get())) return nullptr;
  return value;
}

std::unique_ptr<std::vector<uint8_t>> StandardMessageCodec::EncodeMessageInternal(const EncodableValue& message) const {
  auto bytes = std::make_unique<std::vector<uint8_t>>();
  ByteBufferStreamWriter stream(bytes.get());
  serializer_->WriteValue(message, &stream);
  return bytes;
}

// --- StandardMethodCodec ----------------------------------------------------------------------

StandardMethodCodec::StandardMethodCodec(const StandardCodecSerializer* serializer) : serializer_(serializer) {}

StandardMethodCodec::~StandardMethodCodec() = default;

const StandardMethodCodec& StandardMethodCodec::GetInstance(const StandardCodecSerializer* serializer) {
  return SharedCodec<StandardMethodCodec>(serializer,
                                          [](const StandardCodecSerializer* s) { return new StandardMethodCodec(s); });
}

// Two values back to back, the name and then the arguments. A call without arguments still carries
// a null, so a message that ends after the name is refused.
std::unique_ptr<MethodCall<EncodableValue>> StandardMethodCodec::DecodeMethodCallInternal(const uint8_t* message,
                                                                                          size_t message_size) const {
  ByteBufferStreamReader stream(message, message_size);
  EncodableValue name = serializer_->ReadValue(&stream);
  auto arguments = std::make_unique<EncodableValue>(serializer_->ReadValue(&stream));
  const std::string* method_name = std::get_if<std::string>(&name);
  if (stream.failed() || stream.remaining() != 0 || !method_name) return nullptr;
  return std::make_unique<MethodCall<EncodableValue>>(*method_name, std::move(arguments));
}

std::unique_ptr<std::vector<uint8_t>> StandardMethodCodec::EncodeMethodCallInternal(
    const MethodCall<EncodableValue>& method_call) const {
  auto bytes = std::make_unique<std::vector<uint8_t>>();
  ByteBufferStreamWriter stream(bytes.get());
  serializer_->WriteValue(EncodableValue(method_call.method_name()), &stream);
  const EncodableValue* arguments = method_call.arguments();
  // Missing arguments go out as an explicit null, which the decoder needs: "ping" without any
  // becomes 07 04 70 69 6E 67 00.
  serializer_->WriteValue(arguments ? *arguments : EncodableValue(), &stream);
  return bytes;
}

std::unique_ptr<std::vector<uint8_t>> StandardMethodCodec::EncodeSuccessEnvelopeInternal(
    const EncodableValue* result) const {
  auto bytes = std::make_unique<std::vector<uint8_t>>();
  ByteBufferStreamWriter stream(bytes.get());
  stream.WriteByte(kEnvelopeSuccess);
  // A null pointer and a null value both give 00 00, so the receiver cannot tell them apart.
  serializer_->WriteValue(result ? *result : EncodableValue(), &stream);
  return bytes;
}

std::unique_ptr<std::vector<uint8_t>> StandardMethodCodec::EncodeErrorEnvelopeInternal(
    const std::string& error_code, const std::string& error_message, const EncodableValue* error_details) const {
  auto bytes = std::make_unique<std::vector<uint8_t>>();
  ByteBufferStreamWriter stream(bytes.get());
  stream.WriteByte(kEnvelopeError);
  serializer_->WriteValue(EncodableValue(error_code), &stream);
  // An empty message travels as null, and the decoder turns null back into an empty string. All
  // three values are written each time, since the reader finds them by position.
  serializer_->WriteValue(error_message.empty() ? EncodableValue() : EncodableValue(error_message), &stream);
  serializer_->WriteValue(error_details ? *error_details : EncodableValue(), &stream);
  return bytes;
}

// Calls result at most once, and only after the whole envelope has passed its checks. False means
// it was not called, so the caller still has to settle it.
bool StandardMethodCodec::DecodeAndProcessResponseEnvelopeInternal(const uint8_t* response, size_t response_size,
                                                                   MethodResult<EncodableValue>* result) const {
  ByteBufferStreamReader stream(response, response_size);
  uint8_t flag = stream.ReadByte();
  if (flag == kEnvelopeSuccess) {
    EncodableValue value = serializer_->ReadValue(&stream);
    if (stream.failed() || stream.remaining() != 0) return false;
    // A null goes to the call without a value, so the receiver sees no result rather than a value
    // that holds null.
    if (value.IsNull()) {
      result->Success();
    } else {
      result->Success(value);
    }
    return true;
  }
  if (flag != kEnvelopeError || stream.failed()) return false;

  EncodableValue code = serializer_->ReadValue(&stream);
  EncodableValue message = serializer_->ReadValue(&stream);
  EncodableValue details = serializer_->ReadValue(&stream);
  // Some peers add a stack trace as a fourth value. It is read only if bytes are left, as reading
  // past the end would fail an envelope that is complete without it; it must be a string or null,
  // and is then ignored.
  if (!stream.failed() && stream.remaining() != 0) {
    EncodableValue stack_trace = serializer_->ReadValue(&stream);
    if (!stack_trace.IsNull() && !std::holds_alternative<std::string>(stack_trace)) return false;
  }
  // Covers the first three values and the stack trace alike, and refuses anything behind them.
  if (stream.failed() || stream.remaining() != 0) return false;
  const std::string* error_code = std::get_if<std::string>(&code);
  const std::string* error_message = std::get_if<std::string>(&message);
  // The code must be a string, while the message may be null.
  if (!error_code || (!error_message && !message.IsNull())) return false;

  std::string message_text = error_message ? *error_message : std::string();
  if (details.IsNull()) {
    result->Error(*error_code, message_text);
  } else {
    result->Error(*error_code, message_text, details);
  }
  return true;
}

}  // namespace flutter
