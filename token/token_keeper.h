// The one owner of the sign-in tokens: the current one, which getInitialToken answers, and those
// still to be delivered to the application. It tells whoever keeps secrets out of crash dumps of
// each token and each link it takes, in every form they can take in memory, and wipes what it
// lets go of.
#pragma once

#include <flutter/binary_messenger.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "token/token_delivery.h"

class TokenKeeper {
 public:
  // Told each form of each secret the keeper takes (see token/secret_forms.h), before the keeper
  // holds it.
  using SecretSink = std::function<void(std::string_view secret)>;

  explicit TokenKeeper(SecretSink keep_secret = nullptr);
  // Wipes the tokens held.
  ~TokenKeeper();
  TokenKeeper(const TokenKeeper&) = delete;
  TokenKeeper& operator=(const TokenKeeper&) = delete;

  // The token the link carries (TokenFromLink) becomes the current one and is delivered after those
  // taken before it; a link without one changes nothing. Whether it carried a token.
  bool TakeFromLink(std::wstring_view link);

  // Makes the token the current one and delivers it after those taken before it.
  void Take(std::string token);

  // The current token: no value until a link brings a non-empty one; never cleared.
  const std::optional<std::string>& current() const { return held_->current; }

  // Opens the channel "kestrela" on the messenger, answers getInitialToken on it from now on, and
  // delivers the tokens taken and not yet delivered (the start-up one), then each new one. The
  // engine asks for Retry() through `retry_timer`.
  void ServeTokenChannel(flutter::BinaryMessenger* messenger, TokenDelivery::RetryTimer retry_timer);

  // Pushes again the token that came back undelivered.
  void Retry();

  // Every token taken while serving has been answered by the application, or given up on.
  bool Settled() const;

  // The engine is going: nothing more is sent on its messenger. The current token stays.
  void StopServing();

 private:
  // Shared with the channel's handler, which the engine may keep after the keeper has gone.
  struct Held {
    std::optional<std::string> current;
  };

  void KeepOutOfDumps(std::vector<std::string> forms) const;
  // The token becomes the current one and is delivered after those taken before it.
  void Hold(std::string token);

  SecretSink keep_secret_;
  std::shared_ptr<Held> held_;
  std::vector<std::string> waiting_;  // taken before the channel was served, in order
  std::unique_ptr<TokenDelivery> delivery_;
};
