/*
 * Exercises the standard message and method codecs from both ends: values are encoded and compared
 * with exact bytes, and bytes are decoded and compared with values or expected to be refused. Most
 * input goes through Decode or Process, which copy it into a GuardedBuffer so that reading one
 * byte too many faults instead of passing. The replaced operator new records the largest request,
 * which the malformed-input test resets before a decode and checks after it. Later tests put a
 * custom serializer, reply envelopes and a method channel on top of the same codecs. Expected
 * bytes are written as spaced hex and pass through Bytes and Hex, so a failure prints both sides
 * as text.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <any>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "flutter/binary_messenger.h"
#include "flutter/byte_streams.h"
#include "flutter/encodable_value.h"
#include "flutter/method_call.h"
#include "flutter/method_channel.h"
#include "flutter/method_result.h"
#include "flutter/standard_codec_serializer.h"
#include "flutter/standard_message_codec.h"
#include "flutter/standard_method_codec.h"
#include "support/test_support.h"

// The largest single allocation since the last reset, to see that a huge claimed length is not
// allocated up front. Only one thread allocates at a time.
static size_t g_largest_allocation = 0;

// Replaces the global operator for the whole program, so the allocations of the standard
// containers inside the codec are seen too.
void* operator new(std::size_t size) {
  // The size is recorded before the allocation is tried, so a huge request counts even when it
  // ends in bad_alloc.
  if (size > g_largest_allocation) g_largest_allocation = size;
  // A request for zero bytes must still yield a pointer of its own, hence at least one byte is
  // asked for.
  if (void* block = HeapAlloc(GetProcessHeap(), 0, size ? size : 1)) return block;
  throw std::bad_alloc();
}
// Blocks come from HeapAlloc on the process heap, so they have to go back to that same heap.
// Deleting null is legal and does nothing.
void operator delete(void* block) noexcept {
  if (block) HeapFree(GetProcessHeap(), 0, block);
}
// Compilers may call the sized form instead of the plain one. Without this forwarding such calls
// would not be sure to reach HeapFree.
void operator delete(void* block, std::size_t) noexcept { operator delete(block); }

namespace {

// A read past a guarded buffer faults. Fail at once with a message instead of leaving the fault to
// the system, which under Wine starts a debugger and waits for it.
LONG WINAPI ReportFault(EXCEPTION_POINTERS* info) {
  std::fprintf(stderr, "codec_test: exception 0x%08lx at %p\n",
               static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode),
               info->ExceptionRecord->ExceptionAddress);
  // The process is about to end, so the message is pushed out now.
  std::fflush(stderr);
  // For a top-level filter this value ends the process without the system's error dialog.
  return EXCEPTION_EXECUTE_HANDLER;
}
// Initialising this variable is what installs the filter, which puts it in place before main
// starts running tests.
const LPTOP_LEVEL_EXCEPTION_FILTER kPreviousFaultFilter = SetUnhandledExceptionFilter(ReportFault);

using flutter::CustomEncodableValue;
using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;
using flutter::MethodCall;
using flutter::StandardMessageCodec;
using flutter::StandardMethodCodec;

// "07 01 61" -> {0x07, 0x01, 0x61}
std::vector<uint8_t> Bytes(const std::string& hex) {
  std::vector<uint8_t> bytes;
  std::string digits;
  // Spaces may stand anywhere, since digits are collected until there are two. A single digit left
  // over at the end adds no byte.
  for (char c : hex) {
    if (c == ' ') continue;
    digits.push_back(c);
    if (digits.size() == 2) {
      bytes.push_back(static_cast<uint8_t>(std::stoi(digits, nullptr, 16)));
      digits.clear();
    }
  }
  return bytes;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  return testing_support::Hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// "07 01 61" -> "070161", to compare with Hex().
std::string Unspaced(const std::string& spaced) { return Hex(Bytes(spaced)); }

// Bytes placed so that they end exactly where an inaccessible page begins: reading one byte past
// the end faults instead of going unnoticed.
class GuardedBuffer {
 public:
  // The layout is the data pages followed by one guard page, with the bytes pushed up against the
  // guard. For 5 bytes and 4096-byte pages that is two pages, with data_ at base_ + 4091.
  explicit GuardedBuffer(const std::vector<uint8_t>& bytes) : size_(bytes.size()) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    size_t page = info.dwPageSize;
    // Rounds up to whole pages: 1 to 4096 bytes give one page, 4097 give two. Empty input gives
    // zero, so only the guard page exists and data() points straight at it; even the first read
    // then faults.
    size_t data_pages = (bytes.size() + page - 1) / page;
    base_ =
        static_cast<uint8_t*>(VirtualAlloc(nullptr, (data_pages + 1) * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old_protection;
    // Only the last page loses access. The data pages stay writable for the copy below.
    VirtualProtect(base_ + data_pages * page, page, PAGE_NOACCESS, &old_protection);
    // Placing the end at the guard leaves the start at whatever address the size dictates, so
    // decoding here cannot count on an aligned pointer.
    data_ = base_ + data_pages * page - bytes.size();
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
  }
  // MEM_RELEASE takes the address VirtualAlloc returned and a size of 0, so it has to be base_ and
  // not data_.
  ~GuardedBuffer() { VirtualFree(base_, 0, MEM_RELEASE); }
  // A copy would hold the same base_ and release the pages a second time.
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* base_;
  uint8_t* data_;
  size_t size_;
};

// Copies the bytes out of the returned pointer. A value the serializer cannot write makes this
// throw, which the custom serializer test relies on.
std::vector<uint8_t> Encode(const EncodableValue& value) {
  return *StandardMessageCodec::GetInstance().EncodeMessage(value);
}

// Returns null when the codec refuses the bytes. The guarded pages are released on return, so a
// result that still pointed into them would fault as soon as a test compared it.
std::unique_ptr<EncodableValue> Decode(const std::vector<uint8_t>& bytes) {
  GuardedBuffer guarded(bytes);
  return StandardMessageCodec::GetInstance().DecodeMessage(guarded.data(), guarded.size());
}

TEST(EncodableValue, ConstructionComparisonAndLongValue) {
  // A string literal has to become a string; as a pointer it could also convert to bool.
  EXPECT_TRUE(std::holds_alternative<std::string>(EncodableValue("text")));
  EXPECT_TRUE(std::holds_alternative<int32_t>(EncodableValue(7)));
  EXPECT_TRUE(std::holds_alternative<int64_t>(EncodableValue(int64_t{7})));
  EXPECT_TRUE(EncodableValue().IsNull());

  // LongValue widens an int32 and passes an int64 through. Other types throw, and text such as "5"
  // is not parsed.
  EXPECT_EQ(EncodableValue(int32_t{-5}).LongValue(), -5);
  EXPECT_EQ(EncodableValue(int64_t{1} << 40).LongValue(), int64_t{1} << 40);
  EXPECT_THROW(EncodableValue("5").LongValue(), std::bad_variant_access);

  // Same number, different width: different keys.
  EncodableMap map{{EncodableValue(1), "int32"},
                   {EncodableValue(int64_t{1}), "int64"},
                   {EncodableValue("b"), 2},
                   {EncodableValue("a"), 1}};
  EXPECT_EQ(map.size(), 4u);
  // Indexing a missing key would insert a null value, so this also fails if the int64 key was not
  // found.
  EXPECT_EQ(map[EncodableValue(int64_t{1})], EncodableValue("int64"));
  EXPECT_TRUE(EncodableValue("a") < EncodableValue("b"));
  EXPECT_FALSE(EncodableValue("b") < EncodableValue("a"));

  CustomEncodableValue custom(std::string("held"));
  EXPECT_EQ(custom.type(), typeid(std::string));
  EXPECT_EQ(std::any_cast<std::string>(static_cast<const std::any&>(custom)), "held");
}

// One value with its complete encoding; the spaces in hex are only for reading.
struct ExactCase {
  const char* name;
  EncodableValue value;
  const char* hex;
};

TEST(StandardMessageCodec, EncodesEveryTypeToExactBytesAndBack) {
  // Multi-byte numbers are little-endian, and zeros pad them to a multiple of their size counted
  // from the start of the message. A lone float64 has its type at offset 0, so 7 zeros follow and
  // the number fills bytes 8 to 15. In the list case the type is at offset 5, so 2 zeros are
  // enough. An int32 such as -2 gets no padding and follows its type byte directly.
  const ExactCase cases[] = {
      {"null", EncodableValue(), "00"},
      {"true", EncodableValue(true), "01"},
      {"false", EncodableValue(false), "02"},
      {"int32", EncodableValue(int32_t{-2}), "03 fe ff ff ff"},
      {"int64", EncodableValue(int64_t{0x0102030405060708}), "04 08 07 06 05 04 03 02 01"},
      {"float64 pads to 8", EncodableValue(1.0), "06 00 00 00 00 00 00 00 00 00 00 00 00 00 f0 3f"},
      {"string", EncodableValue("hello"), "07 05 68 65 6c 6c 6f"},
      {"utf-8 string counts bytes", EncodableValue("\xC3\xA9"), "07 02 c3 a9"},
      {"empty string", EncodableValue(""), "07 00"},
      {"uint8 list", EncodableValue(std::vector<uint8_t>{1, 2, 255}), "08 03 01 02 ff"},
      {"int32 list", EncodableValue(std::vector<int32_t>{1, -1}), "09 02 00 00 01 00 00 00 ff ff ff ff"},
      {"int64 list", EncodableValue(std::vector<int64_t>{2}), "0a 01 00 00 00 00 00 00 02 00 00 00 00 00 00 00"},
      {"float64 list", EncodableValue(std::vector<double>{-2.0}), "0b 01 00 00 00 00 00 00 00 00 00 00 00 00 00 c0"},
      {"float32 list", EncodableValue(std::vector<float>{1.0f}), "0e 01 00 00 00 00 80 3f"},
      {"empty int64 list still aligns", EncodableValue(std::vector<int64_t>{}), "0a 00 00 00 00 00 00 00"},
      {"list", EncodableValue(EncodableList{1, "a", EncodableValue()}), "0c 03 03 01 00 00 00 07 01 61 00"},
      {"float64 at offset 6 pads by 2", EncodableValue(EncodableList{"a", 1.5}),
       "0c 02 07 01 61 06 00 00 00 00 00 00 00 00 f8 3f"},
      {"map", EncodableValue(EncodableMap{{"a", 1}}), "0d 01 07 01 61 03 01 00 00 00"},
      {"empty map", EncodableValue(EncodableMap{}), "0d 00"},
  };
  for (const ExactCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> encoded = Encode(c.value);
    EXPECT_EQ(Hex(encoded), Unspaced(c.hex));
    std::unique_ptr<EncodableValue> decoded = Decode(encoded);
    // ASSERT leaves the test at once, which is needed because the next line dereferences the
    // pointer.
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(*decoded, c.value);
  }
}

TEST(StandardMessageCodec, RoundTripsNestedValues) {
  // Covers what the flat cases do not: null and a list as map keys, 7 as int32 and as int64 side
  // by side in one map, extreme numbers, and typed lists whose padding depends on all that was
  // written before them.
  EncodableValue value(EncodableMap{
      {EncodableValue(), "null key"},
      {7, EncodableList{true, false, int64_t{-1}, std::numeric_limits<int64_t>::min()}},
      {int64_t{7}, -0.25},
      {EncodableList{"list", "key"}, EncodableMap{{"inner", std::vector<uint8_t>{}}}},
      {"typed", EncodableList{std::vector<int32_t>{std::numeric_limits<int32_t>::max()}, std::vector<int64_t>{-3, 4},
                              std::vector<double>{1e300, -0.0}, std::vector<float>{0.5f, -2.0f, 3.0f}}},
      {"deep", EncodableList{EncodableList{EncodableList{EncodableMap{{1.5, "x"}}}}}},
  });
  std::unique_ptr<EncodableValue> decoded = Decode(Encode(value));
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(*decoded, value);
}

TEST(StandardMessageCodec, DecodesSpecialInputs) {
  // An empty message is how a null value travels.
  std::unique_ptr<EncodableValue> empty = Decode({});
  // A null pointer means refused, while a pointer to a null value means the message held null.
  // Empty input has to give the second.
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->IsNull());

  // Integers too large for 64 bits arrive as their digits.
  std::unique_ptr<EncodableValue> large = Decode(Bytes("05 03 31 32 33"));
  // Type 05 with length 3 and the bytes 31 32 33 comes back as an ordinary string, not as a
  // number.
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(*large, EncodableValue("123"));

  // A repeated map key keeps the last value.
  std::unique_ptr<EncodableValue> map = Decode(Bytes("0d 02 07 01 61 01 07 01 61 02"));
  // The bytes hold two entries for the key "a", first true (01) and then false (02). The claimed
  // count of 2 therefore ends as a map of one entry.
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(*map, EncodableValue(EncodableMap{{"a", false}}));
}

// A count, the bytes it is written as, and the zeros that follow before the first int32. For 253
// the type and prefix end at offset 2, so 2 zeros reach 4; for 254 they end at 4 and none are
// needed; for 65536 they end at 6 and 2 zeros reach 8.
struct SizeCase {
  size_t size;
  const char* prefix;
  size_t int32_list_padding;
};

TEST(StandardMessageCodec, SizePrefixBoundaries) {
  // Counts up to 253 take one byte. From 254 on, fe introduces two little-endian bytes, and from
  // 65536 on, ff introduces four. The cases sit on both sides of each change.
  const SizeCase cases[] = {
      {253, "fd", 2}, {254, "fe fe 00", 0}, {255, "fe ff 00", 0}, {65535, "fe ff ff", 0}, {65536, "ff 00 00 01 00", 2},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.size);
    const std::vector<uint8_t> prefix = Bytes(c.prefix);

    EncodableValue string(std::string(c.size, 'x'));
    std::vector<uint8_t> encoded = Encode(string);
    ASSERT_EQ(encoded.size(), 1 + prefix.size() + c.size);
    // The braces still select the iterator-range constructor, because the iterators do not convert
    // to uint8_t.
    EXPECT_EQ(Hex(std::vector<uint8_t>{encoded.begin(), encoded.begin() + 1 + prefix.size()}),
              Unspaced("07 " + std::string(c.prefix)));
    std::unique_ptr<EncodableValue> decoded = Decode(encoded);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(*decoded, string);

    // Each true encodes to a single byte, so the total follows the same formula as the string
    // above.
    EncodableValue list(EncodableList(c.size, EncodableValue(true)));
    encoded = Encode(list);
    ASSERT_EQ(encoded.size(), 1 + prefix.size() + c.size);
    EXPECT_EQ(Hex(std::vector<uint8_t>{encoded.begin(), encoded.begin() + 1 + prefix.size()}),
              Unspaced("0c " + std::string(c.prefix)));
    decoded = Decode(encoded);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(*decoded, list);

    // The padding follows the size prefix.
    EncodableValue int32s(std::vector<int32_t>(c.size, 0x01020304));
    encoded = Encode(int32s);
    // For 253 elements the header is 1 + 1 + 2 = 4 bytes and the whole message 4 + 4 * 253 = 1016.
    size_t header = 1 + prefix.size() + c.int32_list_padding;
    ASSERT_EQ(encoded.size(), header + 4 * c.size);
    // Takes the bytes from the end of the prefix through the first element, so misplaced padding
    // shows up as well as wrong padding. For 253 they are 00 00 04 03 02 01.
    std::vector<uint8_t> padding_and_first(encoded.begin() + 1 + prefix.size(), encoded.begin() + header + 4);
    std::vector<uint8_t> expected(c.int32_list_padding, 0);
    expected.insert(expected.end(), {0x04, 0x03, 0x02, 0x01});
    EXPECT_EQ(Hex(padding_and_first), Hex(expected));
    decoded = Decode(encoded);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(*decoded, int32s);
  }
}

// A two-element typed list, with the boundary its elements must start on and the bytes each one
// takes.
struct AlignmentCase {
  const char* name;
  EncodableValue list;
  size_t alignment;
  size_t element_size;
};

// Typed lists preceded by strings of every length from 0 to 7, so the elements start at every
// offset modulo 8.
TEST(StandardMessageCodec, TypedListElementsAreAlignedFromMessageStart) {
  const AlignmentCase cases[] = {
      {"int32", EncodableValue(std::vector<int32_t>{-7, 9}), 4, 4},
      {"float32", EncodableValue(std::vector<float>{2.5f, -1.0f}), 4, 4},
      {"int64", EncodableValue(std::vector<int64_t>{-7, 9}), 8, 8},
      {"float64", EncodableValue(std::vector<double>{2.5, -1.0}), 8, 8},
  };
  for (const AlignmentCase& c : cases) {
    const std::vector<uint8_t> alone = Encode(c.list);
    // The last two elements' worth of bytes of the list encoded alone serve as the reference:
    // shifting the list may change the padding but not the elements.
    const std::vector<uint8_t> elements(alone.end() - 2 * c.element_size, alone.end());
    // The offset after the count runs from 6 to 13, which covers each remainder modulo 8 once.
    for (size_t shift = 0; shift < 8; ++shift) {
      SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(shift) + " bytes");
      EncodableValue message(EncodableList{std::string(shift, 's'), c.list});
      std::vector<uint8_t> encoded = Encode(message);
      // list, count, string type, string size, the string, typed list type, count.
      size_t after_count = 6 + shift;
      // Rounds up to the next multiple of the alignment. With shift 3 and alignment 8, after_count
      // is 9 and start is 16, so 7 zeros are expected; with shift 2 it is already 8 and none are.
      size_t start = (after_count + c.alignment - 1) / c.alignment * c.alignment;
      ASSERT_EQ(encoded.size(), start + elements.size());
      EXPECT_EQ(std::vector<uint8_t>(encoded.begin() + after_count, encoded.begin() + start),
                std::vector<uint8_t>(start - after_count, 0));
      EXPECT_EQ(std::vector<uint8_t>(encoded.begin() + start, encoded.end()), elements);
      std::unique_ptr<EncodableValue> decoded = Decode(encoded);
      ASSERT_NE(decoded, nullptr);
      EXPECT_EQ(*decoded, message);
    }
  }
}

TEST(ByteStreams, ReaderStopsAtTheEndAndAlignsFromItsStart) {
  // Misaligned in memory on purpose: alignment counts from the first byte, not the address.
  const std::vector<uint8_t> bytes = Bytes("ee 01 00 00 00 02 03");
  // The reader begins after the ee byte, so its offset 0 is the 01.
  flutter::ByteBufferStreamReader reader(bytes.data() + 1, bytes.size() - 1);
  EXPECT_EQ(reader.ReadByte(), 0x01);
  // One byte has been read, so this skips three zeros and lands on offset 4, where the 02 is.
  reader.ReadAlignment(4);
  EXPECT_EQ(reader.ReadByte(), 0x02);
  EXPECT_FALSE(reader.failed());
  // Filled with a nonzero pattern so that the zeros checked below can only have come from the
  // reader.
  uint8_t buffer[2] = {0xaa, 0xaa};
  // Only the byte 03 is left but two are asked for. The read fails as a whole: both bytes become 0
  // and the 03 is not handed out.
  reader.ReadBytes(buffer, 2);
  EXPECT_TRUE(reader.failed());
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[1], 0);
  // A read after the failure yields 0, not the 03 that was left over.
  EXPECT_EQ(reader.ReadByte(), 0);

  std::vector<uint8_t> written = Bytes("aa bb cc");
  // The writer appends to a vector that already holds three bytes, and alignment counts those too:
  // one zero brings the size to 4 before dd is written.
  flutter::ByteBufferStreamWriter writer(&written);
  writer.WriteAlignment(4);
  writer.WriteByte(0xdd);
  EXPECT_EQ(Hex(written), Unspaced("aa bb cc 00 dd"));
}

// Bytes that have to be refused. The tests for messages, method calls and replies share this type.
struct MalformedCase {
  const char* name;
  const char* hex;
};

TEST(StandardMessageCodec, RejectsMalformedBytes) {
  // The huge cases claim 0xffffffff bytes or elements and supply only a few, so the claim has to
  // be checked against what remains. Others stop inside the padding: 09 01 00 needs two zeros to
  // reach offset 4 and has one. The trailing cases hold a complete value followed by leftovers.
  const MalformedCase cases[] = {
      {"truncated int32", "03 01 02"},
      {"truncated int64", "04 01 02 03 04 05 06 07"},
      {"float64 without its padding", "06 00 00"},
      {"truncated float64", "06 00 00 00 00 00 00 00 00 00 f0"},
      {"string without size", "07"},
      {"truncated string", "07 05 61 62"},
      {"truncated 16-bit size", "07 fe 01"},
      {"truncated 32-bit size", "07 ff 01 02 03"},
      {"truncated int32 list", "09 02 00 00 01 00 00 00"},
      {"int32 list without its padding", "09 01 00"},
      {"truncated float32 list", "0e 02 00 00 00 00 80 3f"},
      {"list missing an element", "0c 02 00"},
      {"map missing a value", "0d 01 07 01 61"},
      {"huge string", "07 ff ff ff ff ff 61 62"},
      {"huge large int", "05 ff ff ff ff ff 31"},
      {"huge uint8 list", "08 ff ff ff ff ff 01"},
      {"huge int32 list", "09 ff ff ff ff ff 00 00 01 00 00 00"},
      {"huge float64 list", "0b ff ff ff ff ff 00 00 00 00 00 00 00 00 00 f0 3f"},
      {"huge list", "0c ff ff ff ff ff 00 01"},
      {"huge map", "0d ff ff ff ff ff 00 01"},
      {"unknown type 15", "0f"},
      {"unknown type 128", "80 00"},
      {"unknown type 255", "ff"},
      {"unknown type inside a list", "0c 02 00 0f"},
      {"trailing byte", "00 00"},
      {"trailing bytes after an int32", "03 01 00 00 00 ff ff"},
  };
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = Bytes(c.hex);
    // Reset after Bytes has built the input, so that the decode is measured. The pages of
    // GuardedBuffer come from VirtualAlloc and are not counted.
    g_largest_allocation = 0;
    EXPECT_EQ(Decode(bytes), nullptr);
    // Inputs are at most a few dozen bytes, so a request of 1 MiB or more could only come from
    // believing a claimed length.
    EXPECT_LT(g_largest_allocation, size_t{1} << 20);
  }
}

// Runs |body| on a thread with a stack of |stack_size| bytes and tells whether it finished; a
// stack overflow ends the thread, or under Wine sometimes the whole program without an error.
bool FinishesWithStack(size_t stack_size, const std::function<void()>& body) {
  // A thread ended by an exception exits with the exception code, so a distinctive value tells a
  // normal return apart from it.
  constexpr DWORD kFinished = 0x600d;
  // The flag makes stack_size the reserved size of the stack. Without it the number would only set
  // the initially committed part, and the reserve would come from the executable.
  HANDLE thread = CreateThread(
      nullptr, stack_size,
      [](void* parameter) -> DWORD {
        (*static_cast<const std::function<void()>*>(parameter))();
        // Reached only when the body has returned.
        return kFinished;
      },
      const_cast<std::function<void()>*>(&body), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!thread) return false;
  // The thread uses body through a plain pointer, so this function must not return before the
  // thread has ended. Waiting also keeps the two threads from allocating at the same time.
  WaitForSingleObject(thread, INFINITE);
  DWORD exit_code = 0;
  GetExitCodeThread(thread, &exit_code);
  CloseHandle(thread);
  return exit_code == kFinished;
}

// Builds depth lists of one element each around a null. Depth 2 gives 0c 01 0c 01 00. The bytes
// are well formed at any depth, so a refusal can only be due to the nesting.
std::vector<uint8_t> NestedLists(size_t depth) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < depth; ++i) {
    bytes.push_back(0x0c);
    bytes.push_back(0x01);
  }
  bytes.push_back(0x00);
  return bytes;
}

// Decoding recurses once per level of nesting; it has to fit the 1 MiB stack a Windows thread
// gets by default, and refuse nesting deep enough to overflow it.
TEST(StandardMessageCodec, NestingDepth) {
  constexpr size_t kDefaultStack = 1 << 20;
  bool shallow_decoded = false;
  bool deep_refused = false;
  // The thread only sets flags, and they are read after it has ended. If it did not finish they
  // would mean nothing, hence ASSERT.
  ASSERT_TRUE(FinishesWithStack(kDefaultStack, [&] {
    shallow_decoded = Decode(NestedLists(500)) != nullptr;
    // 200000 levels take only 400001 bytes of input, so the size of a message does not bound its
    // nesting.
    deep_refused = Decode(NestedLists(200000)) == nullptr;
  }));
  EXPECT_TRUE(shallow_decoded);
  EXPECT_TRUE(deep_refused);
}

TEST(StandardMessageCodec, SharedInstancePerSerializer) {
  // Overrides nothing, so it behaves like the standard serializer. Instances are told apart by the
  // serializer object and not by what it does.
  class OtherSerializer : public flutter::StandardCodecSerializer {};
  OtherSerializer other;
  const StandardMessageCodec& standard = StandardMessageCodec::GetInstance();
  // No serializer, null and the standard serializer all have to lead to one shared codec.
  EXPECT_EQ(&standard, &StandardMessageCodec::GetInstance(nullptr));
  EXPECT_EQ(&standard, &StandardMessageCodec::GetInstance(&flutter::StandardCodecSerializer::GetInstance()));
  EXPECT_NE(&standard, &StandardMessageCodec::GetInstance(&other));
  EXPECT_EQ(&StandardMessageCodec::GetInstance(&other), &StandardMessageCodec::GetInstance(&other));
  EXPECT_EQ(&StandardMethodCodec::GetInstance(), &StandardMethodCodec::GetInstance(nullptr));
  EXPECT_NE(&StandardMethodCodec::GetInstance(), &StandardMethodCodec::GetInstance(&other));
}

// --- a plugin's own serializer ----------------------------------------------------------------

struct Point {
  int32_t x;
  int32_t y;
};

// Writes a Point as type 128 followed by the list [x, y], as generated plugin code does.
class PointSerializer : public flutter::StandardCodecSerializer {
 public:
  static constexpr uint8_t kPointType = 128;

  // Type bytes other than 128 go to the base class, which also refuses the ones it does not know.
  EncodableValue ReadValueOfType(uint8_t type, flutter::ByteStreamReader* stream) const override {
    if (type != kPointType) return StandardCodecSerializer::ReadValueOfType(type, stream);
    // Reads a complete value with its own type byte, so anything at all may come back and its
    // shape has to be checked.
    EncodableValue fields = ReadValue(stream);
    const auto* list = std::get_if<EncodableList>(&fields);
    // The order matters: the size is checked before the elements are indexed, and both types
    // before std::get below, which would throw on a mismatch.
    if (!list || list->size() != 2 || !std::holds_alternative<int32_t>((*list)[0]) ||
        !std::holds_alternative<int32_t>((*list)[1])) {
      // The null returned next is only a placeholder. The failed stream is what makes the codec
      // return a null pointer instead of a message.
      stream->SetFailed();
      return EncodableValue();
    }
    return CustomEncodableValue(Point{std::get<int32_t>((*list)[0]), std::get<int32_t>((*list)[1])});
  }

  // Everything but a Point is left to the base class. For a list or map the base comes back to
  // this override for each element, which is how a Point inside a list gets written.
  void WriteValue(const EncodableValue& value, flutter::ByteStreamWriter* stream) const override {
    const auto* custom = std::get_if<CustomEncodableValue>(&value);
    if (!custom || custom->type() != typeid(Point)) {
      StandardCodecSerializer::WriteValue(value, stream);
      return;
    }
    // The type was compared above, so this cast cannot throw; casting to a reference avoids a
    // copy.
    const Point& point = std::any_cast<const Point&>(static_cast<const std::any&>(*custom));
    stream->WriteByte(kPointType);
    // The argument is a list and not a custom value, so this call goes on to the base class and
    // does not recurse without end. Point{1, -2} becomes 80 0c 02 03 01 00 00 00 03 fe ff ff ff.
    WriteValue(EncodableList{point.x, point.y}, stream);
  }
};

// Returns null for anything but a Point, since the pointer form of any_cast does not throw. The
// result points into value and lives only as long as it does.
const Point* PointIn(const EncodableValue& value) {
  const auto* custom = std::get_if<CustomEncodableValue>(&value);
  if (!custom) return nullptr;
  return std::any_cast<Point>(&static_cast<const std::any&>(*custom));
}

TEST(CustomSerializer, RoundTripsItsOwnTypeInsideStandardValues) {
  PointSerializer serializer;
  const StandardMessageCodec& codec = StandardMessageCodec::GetInstance(&serializer);

  EncodableValue value(EncodableList{CustomEncodableValue(Point{1, -2}), "after"});
  std::unique_ptr<std::vector<uint8_t>> encoded = codec.EncodeMessage(value);
  EXPECT_EQ(Hex(*encoded), Unspaced("0c 02 80 0c 02 03 01 00 00 00 03 fe ff ff ff 07 05 61 66 74 65 72"));

  GuardedBuffer guarded(*encoded);
  std::unique_ptr<EncodableValue> decoded = codec.DecodeMessage(guarded.data(), guarded.size());
  ASSERT_NE(decoded, nullptr);
  const auto& list = std::get<EncodableList>(*decoded);
  ASSERT_EQ(list.size(), 2u);
  const Point* point = PointIn(list[0]);
  ASSERT_NE(point, nullptr);
  EXPECT_EQ(point->x, 1);
  EXPECT_EQ(point->y, -2);
  EXPECT_EQ(list[1], EncodableValue("after"));

  // Through the method codec too.
  const StandardMethodCodec& methods = StandardMethodCodec::GetInstance(&serializer);
  MethodCall<> call("move", std::make_unique<EncodableValue>(CustomEncodableValue(Point{3, 4})));
  std::unique_ptr<MethodCall<>> decoded_call = methods.DecodeMethodCall(*methods.EncodeMethodCall(call));
  ASSERT_NE(decoded_call, nullptr);
  ASSERT_NE(PointIn(*decoded_call->arguments()), nullptr);
  EXPECT_EQ(PointIn(*decoded_call->arguments())->y, 4);

  // The standard codec knows neither the type byte nor the value.
  EXPECT_EQ(Decode(*encoded), nullptr);
  // Decoding reports trouble with a null pointer, but encoding an unsupported value throws.
  EXPECT_THROW(Encode(value), std::invalid_argument);
  // Nor does this serializer accept a point it cannot make sense of, or another custom type.
  EXPECT_EQ(codec.DecodeMessage(Bytes("80 07 01 61")), nullptr);
  // Type 129 is not this serializer's, so it falls through to the base class and is refused there.
  EXPECT_EQ(codec.DecodeMessage(Bytes("81 00")), nullptr);
}

// --- method calls and replies -----------------------------------------------------------------

TEST(StandardMethodCodec, MethodCalls) {
  const StandardMethodCodec& codec = StandardMethodCodec::GetInstance();

  MethodCall<> call("m", std::make_unique<EncodableValue>(42));
  std::unique_ptr<std::vector<uint8_t>> encoded = codec.EncodeMethodCall(call);
  // The name and the arguments are two encoded values back to back, with no count in front: 07 01
  // 6d is "m" and 03 2a 00 00 00 is 42.
  EXPECT_EQ(Hex(*encoded), Unspaced("07 01 6d 03 2a 00 00 00"));
  GuardedBuffer guarded(*encoded);
  std::unique_ptr<MethodCall<>> decoded = codec.DecodeMethodCall(guarded.data(), guarded.size());
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(decoded->method_name(), "m");
  ASSERT_NE(decoded->arguments(), nullptr);
  EXPECT_EQ(*decoded->arguments(), EncodableValue(42));

  // Missing arguments are written as a null value, so the receiver gets a pointer to null and not
  // a null pointer.
  MethodCall<> bare("ping", nullptr);
  encoded = codec.EncodeMethodCall(bare);
  EXPECT_EQ(Hex(*encoded), Unspaced("07 04 70 69 6e 67 00"));
  decoded = codec.DecodeMethodCall(*encoded);
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(decoded->method_name(), "ping");
  ASSERT_NE(decoded->arguments(), nullptr);
  EXPECT_TRUE(decoded->arguments()->IsNull());

  // Both values are required. Empty input, which the message codec reads as null, is therefore
  // refused here.
  const MalformedCase malformed[] = {
      {"empty", ""},
      {"no arguments", "07 01 6d"},
      {"name not a string", "03 01 00 00 00 00"},
      {"truncated name", "07 05 6d"},
      {"truncated arguments", "07 01 6d 03 2a"},
      {"trailing byte", "07 01 6d 00 00"},
  };
  for (const MalformedCase& c : malformed) {
    SCOPED_TRACE(c.name);
    GuardedBuffer bytes(Bytes(c.hex));
    EXPECT_EQ(codec.DecodeMethodCall(bytes.data(), bytes.size()), nullptr);
  }
}

// What a result object was told. The value counts only when has_value is set, and calls stays 0 if
// nothing was reported.
struct Reply {
  int calls = 0;
  std::string kind;
  std::string code;
  std::string message;
  bool has_value = false;
  EncodableValue value;
};

// Turns the three possible outcomes into one Reply. Counting the calls lets a test see that
// exactly one was reported, or none.
class RecordingResult : public flutter::MethodResult<> {
 public:
  Reply reply;

 protected:
  void SuccessInternal(const EncodableValue* result) override { Record("success", result); }
  void ErrorInternal(const std::string& code, const std::string& message, const EncodableValue* details) override {
    Record("error", details);
    reply.code = code;
    reply.message = message;
  }
  void NotImplementedInternal() override { Record("not implemented", nullptr); }

 private:
  // The value is copied because the Reply outlives the decoded envelope. A null pointer leaves
  // has_value false.
  void Record(const char* kind, const EncodableValue* value) {
    ++reply.calls;
    reply.kind = kind;
    reply.has_value = value != nullptr;
    if (value) reply.value = *value;
  }
};

// Feeds a guarded envelope to the codec and returns what it reported. The codec's own verdict is
// checked here, so callers expecting a refusal pass false.
Reply Process(const std::vector<uint8_t>& response, bool expected_valid = true) {
  GuardedBuffer guarded(response);
  RecordingResult result;
  EXPECT_EQ(
      StandardMethodCodec::GetInstance().DecodeAndProcessResponseEnvelope(guarded.data(), guarded.size(), &result),
      expected_valid);
  return result.reply;
}

TEST(StandardMethodCodec, ReplyEnvelopes) {
  const StandardMethodCodec& codec = StandardMethodCodec::GetInstance();

  EncodableValue answer(42);
  std::vector<uint8_t> envelope = *codec.EncodeSuccessEnvelope(&answer);
  EXPECT_EQ(Hex(envelope), Unspaced("00 03 2a 00 00 00"));
  Reply reply = Process(envelope);
  EXPECT_EQ(reply.calls, 1);
  EXPECT_EQ(reply.kind, "success");
  EXPECT_TRUE(reply.has_value);
  EXPECT_EQ(reply.value, answer);

  // The flag byte shifts the value, and the padding with it.
  EncodableValue fraction(1.5);
  envelope = *codec.EncodeSuccessEnvelope(&fraction);
  // The flag is at offset 0 and the type at 1, so 6 zeros bring the number to offset 8. A float64
  // message without the flag would have 7.
  EXPECT_EQ(Hex(envelope), Unspaced("00 06 00 00 00 00 00 00 00 00 00 00 00 00 f8 3f"));
  EXPECT_EQ(Process(envelope).value, fraction);

  envelope = *codec.EncodeSuccessEnvelope();
  EXPECT_EQ(Hex(envelope), Unspaced("00 00"));
  reply = Process(envelope);
  EXPECT_EQ(reply.kind, "success");
  // The null on the wire reaches the result as a null pointer, not as a pointer to a null value.
  EXPECT_FALSE(reply.has_value);

  EncodableValue details(EncodableMap{{"retry", true}});
  envelope = *codec.EncodeErrorEnvelope("busy", "try later", &details);
  // The flag 01 is followed by code, message and details, each an ordinary encoded value.
  EXPECT_EQ(Hex(envelope), Unspaced("01 07 04 62 75 73 79"              // code
                                    "07 09 74 72 79 20 6c 61 74 65 72"  // message
                                    "0d 01 07 05 72 65 74 72 79 01"));  // details
  reply = Process(envelope);
  EXPECT_EQ(reply.calls, 1);
  EXPECT_EQ(reply.kind, "error");
  EXPECT_EQ(reply.code, "busy");
  EXPECT_EQ(reply.message, "try later");
  EXPECT_TRUE(reply.has_value);
  EXPECT_EQ(reply.value, details);

  // An empty message goes out as null.
  envelope = *codec.EncodeErrorEnvelope("busy");
  EXPECT_EQ(Hex(envelope), Unspaced("01 07 04 62 75 73 79 00 00"));
  reply = Process(envelope);
  EXPECT_EQ(reply.kind, "error");
  EXPECT_EQ(reply.code, "busy");
  // The null is turned back into an empty string, so the sender's default survives the trip.
  EXPECT_EQ(reply.message, "");
  EXPECT_FALSE(reply.has_value);

  // Some senders append a stack trace.
  reply = Process(Bytes("01 07 01 65 07 01 6d 00 07 02 73 74"));
  // After the null details comes 07 02 73 74, the string "st". It is accepted and dropped, because
  // MethodResult has no place for it.
  EXPECT_EQ(reply.kind, "error");
  EXPECT_EQ(reply.code, "e");
  EXPECT_EQ(reply.message, "m");
  EXPECT_FALSE(reply.has_value);
  // The optional fourth value may also be null.
  EXPECT_EQ(Process(Bytes("01 07 01 65 00 00 00")).kind, "error");

  // An empty reply is valid and means that nobody handled the call. It differs from 00 00, which
  // is success with null.
  reply = Process({});
  EXPECT_EQ(reply.calls, 1);
  EXPECT_EQ(reply.kind, "not implemented");
}

TEST(StandardMethodCodec, RejectsMalformedReplies) {
  const MalformedCase cases[] = {
      {"unknown flag", "02 00"},
      {"success without a value", "00"},
      {"truncated success value", "00 03 01 00"},
      {"trailing byte after success", "00 00 00"},
      {"error without a code", "01"},
      {"code not a string", "01 03 01 00 00 00 00 00"},
      {"error without a message", "01 07 01 65"},
      {"message not a string", "01 07 01 65 03 01 00 00 00 00"},
      {"error without details", "01 07 01 65 00"},
      {"truncated details", "01 07 01 65 00 07 03 61"},
      {"stack trace not a string", "01 07 01 65 00 00 03 01 00 00 00"},
      {"truncated stack trace", "01 07 01 65 00 00 07 05 61"},
      {"trailing byte after the stack trace", "01 07 01 65 00 00 00 00"},
      {"huge details", "01 07 01 65 00 0c ff ff ff ff ff 00"},
  };
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing may be reported until the whole envelope has been checked. With 00 00 00 the success
    // value decodes well, yet the extra byte has to keep the result from being called.
    EXPECT_EQ(Process(Bytes(c.hex), false).calls, 0);
  }
}

// A messenger that only keeps the handler set on it, so a test can deliver raw bytes.
class HandlerKeepingMessenger : public flutter::BinaryMessenger {
 public:
  void Send(const std::string&, const uint8_t*, size_t, flutter::BinaryReply) const override {}
  // The channel name is ignored, so this suits a test with a single channel.
  void SetMessageHandler(const std::string&, flutter::BinaryMessageHandler handler) override { handler_ = handler; }

  // The reply to a message, or no value when none came.
  std::optional<std::vector<uint8_t>> Deliver(const std::vector<uint8_t>& message) {
    // Separates an empty reply, which holds a vector of size 0, from no reply at all.
    std::optional<std::vector<uint8_t>> answer;
    // The callback writes to a local variable, so the handler has to answer before this call
    // returns.
    handler_(message.data(), message.size(),
             [&](const uint8_t* reply, size_t size) { answer.emplace(reply, reply + size); });
    return answer;
  }

 private:
  flutter::BinaryMessageHandler handler_;
};

TEST(MethodChannel, OnlyDecodableCallsReachTheHandlerAndOthersGetAnEmptyReply) {
  HandlerKeepingMessenger messenger;
  flutter::MethodChannel<EncodableValue> channel(&messenger, "probe", &StandardMethodCodec::GetInstance());
  std::vector<std::string> handled;
  channel.SetMethodCallHandler(
      [&](const MethodCall<>& call, std::unique_ptr<flutter::MethodResult<EncodableValue>> result) {
        handled.push_back(call.method_name());
        result->Success(EncodableValue(1));
      });

  const std::optional<std::vector<uint8_t>> answered = messenger.Deliver(Bytes("07 04 70 69 6e 67 00"));
  ASSERT_TRUE(answered.has_value());
  // Flag 00 for success, then the handler's 1 as an int32.
  EXPECT_EQ(Hex(*answered), Unspaced("00 03 01 00 00 00"));
  // In turn: nothing, a string type without a size, an int32 where the name belongs, and a valid
  // "ping" call with one byte too many.
  for (const char* garbage : {"", "07", "03 01 00 00 00", "07 04 70 69 6e 67 00 00"}) {
    const std::optional<std::vector<uint8_t>> reply = messenger.Deliver(Bytes(garbage));
    ASSERT_TRUE(reply.has_value()) << garbage;
    // The caller's codec reads an empty reply as not implemented, so a sender of undecodable bytes
    // still gets an answer.
    EXPECT_TRUE(reply->empty()) << garbage;
  }
  // The last garbage message also names "ping", so a second entry here would mean that it had
  // slipped through.
  EXPECT_EQ(handled, std::vector<std::string>{"ping"});
}

}  // namespace
