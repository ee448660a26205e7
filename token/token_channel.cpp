/*
 * Answers one method call from the token passed in, replying exactly once on either path.
 */
#include "token/token_channel.h"

#include <variant>

#include "token/wipe.h"

namespace {

constexpr char kGetInitialToken[] = "getInitialToken";

}  // namespace

void AnswerTokenCall(const std::optional<std::string>& current,
                     const flutter::MethodCall<flutter::EncodableValue>& call,
                     std::unique_ptr<flutter::MethodResult<flutter::EncodableValue>> result) {
  if (call.method_name() == kGetInitialToken) {
    flutter::EncodableValue answer(current.value_or(std::string()));
    result->Success(answer);
    // The answer is a further copy of the token, so it is wiped once Success has returned.
    Wipe(std::get<std::string>(answer));
  } else {
    result->NotImplemented();
  }
}
