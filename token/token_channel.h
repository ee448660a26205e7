// The sign-in token as the application sees it: the channel "kestrela", on which the application
// asks for the current token (getInitialToken) and is told of a new one (onTokenReceived, see
// token/token_delivery.h).
#pragma once

#include <flutter/binary_messenger.h>
#include <flutter/encodable_value.h>
#include <flutter/method_call.h>
#include <flutter/method_channel.h>
#include <flutter/method_result.h>

#include <memory>
#include <optional>
#include <string>

using TokenChannel = flutter::MethodChannel<flutter::EncodableValue>;

// The current sign-in token: raw bytes (zero bytes possible, not necessarily UTF-8). Without a value
// until a link brings a non-empty token; never cleared.
extern std::optional<std::string> g_auth_token;

// Opens the channel and installs HandleTokenCall on the messenger. The handler stays registered
// when the returned object is destroyed.
std::unique_ptr<TokenChannel> OpenTokenChannel(flutter::BinaryMessenger* messenger);

// getInitialToken answers the current token (the empty string when there is none); every other
// method is not implemented. Arguments are never read.
void HandleTokenCall(const flutter::MethodCall<flutter::EncodableValue>& call,
                     std::unique_ptr<flutter::MethodResult<flutter::EncodableValue>> result);
