// The sign-in token as the application sees it: the channel "kestrela", on which the application
// asks for the current token (getInitialToken) and is told of a new one (onTokenReceived, see
// token/token_delivery.h). The token's owner, token/token_keeper.h, serves it.
#pragma once

#include <flutter/encodable_value.h>
#include <flutter/method_call.h>
#include <flutter/method_channel.h>
#include <flutter/method_result.h>

#include <memory>
#include <optional>
#include <string>

using TokenChannel = flutter::MethodChannel<flutter::EncodableValue>;

constexpr char kTokenChannelName[] = "kestrela";

// getInitialToken answers `current` (raw bytes, zero bytes possible; the empty string when there is
// none); every other method is not implemented. Arguments are never read.
void AnswerTokenCall(const std::optional<std::string>& current,
                     const flutter::MethodCall<flutter::EncodableValue>& call,
                     std::unique_ptr<flutter::MethodResult<flutter::EncodableValue>> result);
