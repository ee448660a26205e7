// A named channel of method calls, encoded with a method codec, over a BinaryMessenger.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "binary_messenger.h"
#include "engine_method_result.h"
#include "method_call.h"
#include "method_codec.h"
#include "method_result.h"

namespace flutter {

template <typename T>
using MethodCallHandler = std::function<void(const MethodCall<T>& call, std::unique_ptr<MethodResult<T>> result)>;

template <typename T>
class MethodChannel {
 public:
  // Neither the messenger nor the codec is owned; both must outlive every use of the channel.
  MethodChannel(BinaryMessenger* messenger, const std::string& name, const MethodCodec<T>* codec)
      : messenger_(messenger), name_(name), codec_(codec) {}

  MethodChannel(const MethodChannel&) = delete;
  MethodChannel& operator=(const MethodChannel&) = delete;

  // Destroying the channel leaves its handler registered with the messenger.
  ~MethodChannel() = default;

  const std::string& name() const { return name_; }

  // Without a result object the call is sent with no reply expected.
  void InvokeMethod(const std::string& method, std::unique_ptr<T> arguments,
                    std::unique_ptr<MethodResult<T>> result = nullptr) const {
    MethodCall<T> call(method, std::move(arguments));
    std::unique_ptr<std::vector<uint8_t>> message = codec_->EncodeMethodCall(call);
    if (!message) return;
    if (!result) {
      messenger_->Send(name_, message->data(), message->size());
      return;
    }
    std::shared_ptr<MethodResult<T>> shared_result(std::move(result));
    const MethodCodec<T>* codec = codec_;
    messenger_->Send(name_, message->data(), message->size(),
                     [shared_result, codec](const uint8_t* reply, size_t reply_size) {
                       if (reply_size == 0) {
                         shared_result->NotImplemented();
                       } else if (!codec->DecodeAndProcessResponseEnvelope(reply, reply_size, shared_result.get())) {
                         shared_result->Error("malformed_reply", "The reply could not be decoded.");
                       }
                     });
  }

  // The handler is kept by the messenger; it must not refer to the channel object itself.
  void SetMethodCallHandler(MethodCallHandler<T> handler) const {
    if (!handler) {
      messenger_->SetMessageHandler(name_, nullptr);
      return;
    }
    const MethodCodec<T>* codec = codec_;
    messenger_->SetMessageHandler(
        name_, [handler, codec](const uint8_t* message, size_t message_size, BinaryReply reply) {
          auto result = std::make_unique<EngineMethodResult<T>>(std::move(reply), codec);
          std::unique_ptr<MethodCall<T>> call = codec->DecodeMethodCall(message, message_size);
          if (!call) {
            // Not a call this channel can read: an empty reply, as for a method nobody handles.
            result->NotImplemented();
            return;
          }
          handler(*call, std::move(result));
        });
  }

 private:
  BinaryMessenger* messenger_;
  std::string name_;
  const MethodCodec<T>* codec_;
};

}  // namespace flutter
