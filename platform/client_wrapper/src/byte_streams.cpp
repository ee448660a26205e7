/*
 * Reads and writes bytes in memory buffers, with alignment counted from the buffer's start. A read
 * past the end marks the stream failed and jumps to the end, so later reads yield zeros and
 * callers can check once. The writer appends to a vector supplied by its creator.
 */
#include "flutter/byte_streams.h"

#include <algorithm>
#include <cstring>

namespace flutter {

ByteBufferStreamReader::ByteBufferStreamReader(const uint8_t* bytes, size_t size)
    : bytes_(bytes), size_(bytes ? size : 0) {}

uint8_t ByteBufferStreamReader::ReadByte() {
  if (failed() || remaining() == 0) {
    Overrun();
    return 0;
  }
  return bytes_[position_++];
}

void ByteBufferStreamReader::ReadBytes(uint8_t* buffer, size_t length) {
  if (length == 0) return;
  // Comparing with what remains avoids a position plus length sum, which a huge length could
  // overflow.
  if (failed() || length > remaining()) {
    Overrun();
    std::fill_n(buffer, length, uint8_t{0});
    return;
  }
  std::memcpy(buffer, bytes_ + position_, length);
  position_ += length;
}

void ByteBufferStreamReader::ReadAlignment(uint8_t alignment) {
  if (alignment == 0) return;
  // At position 5 with alignment 8 this skips 3 bytes; at position 8 the outer modulo turns 8 into
  // 0.
  size_t padding = (alignment - position_ % alignment) % alignment;
  if (failed() || padding > remaining()) {
    Overrun();
    return;
  }
  position_ += padding;
}

void ByteBufferStreamReader::Overrun() {
  SetFailed();
  position_ = size_;
}

ByteBufferStreamWriter::ByteBufferStreamWriter(std::vector<uint8_t>* buffer) : buffer_(buffer) {}

void ByteBufferStreamWriter::WriteByte(uint8_t byte) { buffer_->push_back(byte); }

void ByteBufferStreamWriter::WriteBytes(const uint8_t* bytes, size_t length) {
  if (length == 0) return;
  buffer_->insert(buffer_->end(), bytes, bytes + length);
}

void ByteBufferStreamWriter::WriteAlignment(uint8_t alignment) {
  if (alignment == 0) return;
  size_t padding = (alignment - buffer_->size() % alignment) % alignment;
  buffer_->insert(buffer_->end(), padding, uint8_t{0});
}

}  // namespace flutter
