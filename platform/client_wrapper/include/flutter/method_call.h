// MethodCall: a method name and its arguments, as sent over a method channel.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "encodable_value.h"

namespace flutter {

template <typename T = EncodableValue>
class MethodCall {
 public:
  MethodCall(const std::string& method_name, std::unique_ptr<T> arguments)
      : method_name_(method_name), arguments_(std::move(arguments)) {}
  MethodCall(const MethodCall&) = delete;
  MethodCall& operator=(const MethodCall&) = delete;
  virtual ~MethodCall() = default;

  const std::string& method_name() const { return method_name_; }
  // Null only for a call built without arguments; a decoded call always has them, though they
  // may be a null value.
  const T* arguments() const { return arguments_.get(); }

 private:
  std::string method_name_;
  std::unique_ptr<T> arguments_;
};

}  // namespace flutter
