// Byte streams the codec serializers read from and write to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace flutter {

class ByteStreamReader {
 public:
  ByteStreamReader() = default;
  ByteStreamReader(const ByteStreamReader&) = delete;
  ByteStreamReader& operator=(const ByteStreamReader&) = delete;
  virtual ~ByteStreamReader() = default;

  virtual uint8_t ReadByte() = 0;
  virtual void ReadBytes(uint8_t* buffer, size_t length) = 0;
  // Skips padding up to the next multiple of |alignment| from the start of the data.
  virtual void ReadAlignment(uint8_t alignment) = 0;

  // Set once the data turned out to be unreadable: a read past the end, or bytes a serializer
  // does not understand. Decoders check it before trusting anything they read.
  bool failed() const { return failed_; }
  void SetFailed() { failed_ = true; }

 private:
  bool failed_ = false;
};

class ByteStreamWriter {
 public:
  ByteStreamWriter() = default;
  ByteStreamWriter(const ByteStreamWriter&) = delete;
  ByteStreamWriter& operator=(const ByteStreamWriter&) = delete;
  virtual ~ByteStreamWriter() = default;

  virtual void WriteByte(uint8_t byte) = 0;
  virtual void WriteBytes(const uint8_t* bytes, size_t length) = 0;
  // Writes zero bytes up to the next multiple of |alignment| from the start of the data.
  virtual void WriteAlignment(uint8_t alignment) = 0;
};

// Reads from a caller-owned buffer, which must outlive the reader. It never reads outside the
// buffer: once the stream has failed every read yields zeros.
class ByteBufferStreamReader : public ByteStreamReader {
 public:
  ByteBufferStreamReader(const uint8_t* bytes, size_t size);

  uint8_t ReadByte() override;
  void ReadBytes(uint8_t* buffer, size_t length) override;
  void ReadAlignment(uint8_t alignment) override;

  size_t remaining() const { return size_ - position_; }

 private:
  // Marks the stream failed and leaves nothing more to read.
  void Overrun();

  const uint8_t* bytes_;
  size_t size_;
  size_t position_ = 0;
};

// Appends to a caller-owned vector; alignment counts from the start of that vector.
class ByteBufferStreamWriter : public ByteStreamWriter {
 public:
  explicit ByteBufferStreamWriter(std::vector<uint8_t>* buffer);

  void WriteByte(uint8_t byte) override;
  void WriteBytes(const uint8_t* bytes, size_t length) override;
  void WriteAlignment(uint8_t alignment) override;

 private:
  std::vector<uint8_t>* buffer_;
};

}  // namespace flutter
