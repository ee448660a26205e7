#include "token/token_keeper.h"

#include <flutter/standard_method_codec.h>

#include <algorithm>
#include <utility>

#include "token/link_token.h"
#include "token/secret_forms.h"
#include "token/token_channel.h"
#include "token/wipe.h"

TokenKeeper::TokenKeeper(SecretSink keep_secret)
    : keep_secret_(std::move(keep_secret)), held_(std::make_shared<Held>()) {}

TokenKeeper::~TokenKeeper() {
  if (std::optional<std::string>& current = held_->current; current.has_value()) Wipe(*current);
  for (std::string& token : waiting_) Wipe(token);
}

void TokenKeeper::KeepOutOfDumps(std::vector<std::string> forms) const {
  for (std::string& form : forms) {
    if (keep_secret_) keep_secret_(form);
    Wipe(form);
  }
}

bool TokenKeeper::TakeFromLink(std::wstring_view link) {
  std::vector<std::string> forms = LinkSecretForms(link);
  std::string token = TokenFromLink(link);
  // The token's forms and the link's overlap (the value as written is often the token): each once.
  if (!token.empty()) {
    for (std::string& form : TokenSecretForms(token)) {
      if (std::find(forms.begin(), forms.end(), form) == forms.end()) {
        forms.push_back(std::move(form));
      } else {
        Wipe(form);
      }
    }
  }
  KeepOutOfDumps(std::move(forms));
  if (token.empty()) return false;
  Hold(std::move(token));
  return true;
}

void TokenKeeper::Take(std::string token) {
  KeepOutOfDumps(TokenSecretForms(token));
  Hold(std::move(token));
}

void TokenKeeper::Hold(std::string token) {
  if (std::optional<std::string>& current = held_->current; current.has_value()) Wipe(*current);
  held_->current = token;
  if (delivery_) {
    delivery_->Take(std::move(token));
  } else {
    waiting_.push_back(std::move(token));
  }
}

void TokenKeeper::ServeTokenChannel(flutter::BinaryMessenger* messenger, TokenDelivery::RetryTimer retry_timer) {
  auto channel =
      std::make_unique<TokenChannel>(messenger, kTokenChannelName, &flutter::StandardMethodCodec::GetInstance());
  // A weak reference: once the keeper has gone, the handler answers as if there were no token.
  const std::weak_ptr<Held> held = held_;
  channel->SetMethodCallHandler([held](const flutter::MethodCall<flutter::EncodableValue>& call,
                                       std::unique_ptr<flutter::MethodResult<flutter::EncodableValue>> result) {
    const std::shared_ptr<Held> alive = held.lock();
    AnswerTokenCall(alive ? alive->current : std::nullopt, call, std::move(result));
  });
  delivery_ = std::make_unique<TokenDelivery>(std::move(channel), std::move(retry_timer));
  for (std::string& token : waiting_) delivery_->Take(std::move(token));
  waiting_.clear();
}

void TokenKeeper::Retry() {
  if (delivery_) delivery_->Retry();
}

// Without a delivery this is true even while tokens wait.
bool TokenKeeper::Settled() const { return !delivery_ || delivery_->Settled(); }

// Tokens not yet answered are wiped along with the delivery; later ones wait until the channel is
// served again.
void TokenKeeper::StopServing() { delivery_.reset(); }
