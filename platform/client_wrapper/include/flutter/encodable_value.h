// EncodableValue: the value type carried by the standard message and method codecs.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <typeinfo>
#include <variant>
#include <vector>

namespace flutter {

class EncodableValue;

using EncodableList = std::vector<EncodableValue>;
using EncodableMap = std::map<EncodableValue, EncodableValue>;

// A value of an application type that only a custom serializer knows how to write; the standard
// serializer cannot encode it.
//
// The held value cannot be compared in general, so custom values compare by identity: a custom
// value equals only itself, and distinct custom values are ordered by address.
class CustomEncodableValue {
 public:
  explicit CustomEncodableValue(const std::any& value) : value_(value) {}

  operator const std::any&() const { return value_; }
  const std::type_info& type() const { return value_.type(); }

  bool operator==(const CustomEncodableValue& other) const { return this == &other; }
  bool operator!=(const CustomEncodableValue& other) const { return this != &other; }
  bool operator<(const CustomEncodableValue& other) const {
    return std::less<const CustomEncodableValue*>()(this, &other);
  }

 private:
  std::any value_;
};

// The alternatives are listed in the order of the variant's index; other code relies on it.
using EncodableVariant = std::variant<std::monostate, bool, int32_t, int64_t, double, std::string, std::vector<uint8_t>,
                                      std::vector<int32_t>, std::vector<int64_t>, std::vector<double>, EncodableList,
                                      EncodableMap, CustomEncodableValue, std::vector<float>>;

class EncodableValue : public EncodableVariant {
 public:
  using EncodableVariant::EncodableVariant;

  EncodableValue() = default;

  // Without this a string literal would become a bool.
  EncodableValue(const char* string) : EncodableVariant(std::string(string)) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(variant()); }

  // The value of an int32 or int64; throws std::bad_variant_access for any other type.
  int64_t LongValue() const {
    if (const int32_t* small = std::get_if<int32_t>(&variant())) return *small;
    return std::get<int64_t>(variant());
  }

  // Values of different types order by type index, so int32 1 and int64 1 are distinct keys.
  bool operator<(const EncodableValue& other) const { return variant() < other.variant(); }
  bool operator==(const EncodableValue& other) const { return variant() == other.variant(); }
  bool operator!=(const EncodableValue& other) const { return !(*this == other); }

 private:
  const EncodableVariant& variant() const { return *this; }
};

}  // namespace flutter
