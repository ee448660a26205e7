// The MethodResult handed to a method-call handler: encodes the one answer and sends it back.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "binary_messenger.h"
#include "method_codec.h"
#include "method_result.h"

namespace flutter {

template <typename T>
class EngineMethodResult : public MethodResult<T> {
 public:
  EngineMethodResult(BinaryReply reply, const MethodCodec<T>* codec) : reply_(std::move(reply)), codec_(codec) {}

  // A call that was never answered is answered as not implemented, so the caller never hangs.
  ~EngineMethodResult() override {
    if (reply_) SendEncoded(nullptr);
  }

 protected:
  void SuccessInternal(const T* result) override { SendEncoded(codec_->EncodeSuccessEnvelope(result).get()); }

  void ErrorInternal(const std::string& code, const std::string& message, const T* details) override {
    SendEncoded(codec_->EncodeErrorEnvelope(code, message, details).get());
  }

  void NotImplementedInternal() override { SendEncoded(nullptr); }

 private:
  // Exactly one answer per call: later ones are dropped.
  void SendEncoded(const std::vector<uint8_t>* data) {
    if (!reply_) return;
    BinaryReply reply = std::move(reply_);
    reply_ = nullptr;
    if (data != nullptr && !data->empty()) {
      reply(data->data(), data->size());
    } else {
      reply(nullptr, 0);
    }
  }

  BinaryReply reply_;
  const MethodCodec<T>* codec_;
};

}  // namespace flutter
