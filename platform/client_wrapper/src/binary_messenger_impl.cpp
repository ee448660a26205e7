/*
 * Bridges C++ handlers and replies to the embedding's C messenger, whose callbacks carry only a
 * function and an untyped pointer. Incoming messages find their stored handler through that
 * pointer. Outgoing replies travel as heap objects, freed once they have been delivered.
 */
#include "binary_messenger_impl.h"

namespace flutter {

namespace {

void ForwardToHandler(FlutterDesktopMessengerRef messenger, const FlutterDesktopMessage* message, void* user_data) {
  const FlutterDesktopMessageResponseHandle* response = message->response_handle;
  BinaryReply reply = [messenger, response](const uint8_t* data, size_t size) {
    FlutterDesktopMessengerSendResponse(messenger, response, data, size);
  };
  // The handler is borrowed from handlers_, so it is not freed here.
  const auto& handler = *static_cast<BinaryMessageHandler*>(user_data);
  handler(message->message, message->message_size, std::move(reply));
}

void ForwardReply(const uint8_t* data, size_t size, void* user_data) {
  std::unique_ptr<BinaryReply> reply(static_cast<BinaryReply*>(user_data));
  (*reply)(data, size);
}

}  // namespace

void BinaryMessengerImpl::Send(const std::string& channel, const uint8_t* message, size_t message_size,
                               BinaryReply reply) const {
  if (!reply) {
    FlutterDesktopMessengerSend(messenger_, channel.c_str(), message, message_size);
    return;
  }
  // The reply arrives after this call may have returned, so it needs heap storage; ForwardReply
  // takes ownership.
  auto* pending = new BinaryReply(std::move(reply));
  if (!FlutterDesktopMessengerSendWithReply(messenger_, channel.c_str(), message, message_size, ForwardReply,
                                            pending)) {
    delete pending;
  }
}

void BinaryMessengerImpl::SetMessageHandler(const std::string& channel, BinaryMessageHandler handler) {
  if (!handler) {
    FlutterDesktopMessengerSetCallback(messenger_, channel.c_str(), nullptr, nullptr);
    handlers_.erase(channel);
    return;
  }
  auto stored = std::make_unique<BinaryMessageHandler>(std::move(handler));
  // Register the new pointer before the assignment below destroys the previous handler, or the C
  // side would briefly hold a dangling one.
  FlutterDesktopMessengerSetCallback(messenger_, channel.c_str(), ForwardToHandler, stored.get());
  handlers_[channel] = std::move(stored);
}

}  // namespace flutter
