// Tells the application of each sign-in token the instance takes: onTokenReceived on the token
// channel, once per token and in the order taken.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "token/token_channel.h"

// An engine may hold a message for an application that does not listen yet, drop it for a newer
// one, or drop it with the engine; so a token counts as delivered only once the application's
// handler has answered (success or error). One push is outstanding at a time; one that comes back
// unanswered (empty) is pushed again after a pause, a few times at most, and the tokens taken
// meanwhile wait for that pause.
class TokenDelivery {
 public:
  // Asks the owner to call Retry() on this thread once `delay` has passed.
  using RetryTimer = std::function<void(std::chrono::milliseconds delay)>;

  TokenDelivery(std::unique_ptr<TokenChannel> channel, RetryTimer retry_timer);
  ~TokenDelivery();
  TokenDelivery(const TokenDelivery&) = delete;
  TokenDelivery& operator=(const TokenDelivery&) = delete;

  // Delivers the token after those taken before it. Each is wiped once it has been answered or
  // given up on.
  void Take(std::string token);

  // Pushes again the token that came back undelivered.
  void Retry();

  // Every token taken has been answered by the application, or given up on.
  bool Settled() const;

 private:
  struct State;
  // Shared with the pushes in flight, whose answers may come after this object has gone.
  std::shared_ptr<State> state_;
};
