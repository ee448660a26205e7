#include "token/token_channel.h"

#include <flutter/standard_method_codec.h>

std::optional<std::string> g_auth_token;

namespace {

constexpr char kChannelName[] = "kestrela";
constexpr char kGetInitialToken[] = "getInitialToken";

}  // namespace

std::unique_ptr<TokenChannel> OpenTokenChannel(flutter::BinaryMessenger* messenger) {
  auto channel = std::make_unique<TokenChannel>(messenger, kChannelName, &flutter::StandardMethodCodec::GetInstance());
  channel->SetMethodCallHandler(HandleTokenCall);
  return channel;
}

void HandleTokenCall(const flutter::MethodCall<flutter::EncodableValue>& call,
                     std::unique_ptr<flutter::MethodResult<flutter::EncodableValue>> result) {
  if (call.method_name() == kGetInitialToken) {
    result->Success(flutter::EncodableValue(g_auth_token.value_or(std::string())));
  } else {
    result->NotImplemented();
  }
}
