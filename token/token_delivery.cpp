#include "token/token_delivery.h"

#include <flutter/encodable_value.h>
#include <flutter/method_result.h>

#include <cstddef>
#include <deque>
#include <utility>

#include "token/wipe.h"

namespace {

constexpr char kOnTokenReceived[] = "onTokenReceived";

// An application that answers every push empty (one without a handler for it) must not be pushed
// to for ever: after this many tries the token is left to getInitialToken.
constexpr int kMaxAttempts = 6;
constexpr std::chrono::milliseconds kFirstRetryDelay{100};

enum class PushOutcome {
  kAnswered,     // the handler ran (success or error)
  kUndelivered,  // the answer was empty: nobody handled it
};

}  // namespace

struct TokenDelivery::State {
  std::unique_ptr<TokenChannel> channel;
  RetryTimer retry_timer;
  std::deque<std::string> undelivered;  // in the order taken; the front is being pushed
  bool push_outstanding = false;
  // A pause before the front token's next try is under way: a token taken meanwhile waits for it,
  // so that a burst of tokens cannot spend the front token's tries on a handler not ready yet.
  bool pausing = false;
  int attempts = 0;  // of the front token

  ~State() {
    for (std::string& token : undelivered) Wipe(token);
  }

  void PushFront(const std::shared_ptr<State>& self);
  void OnAnswer(const std::shared_ptr<State>& self, PushOutcome outcome);
};

namespace {

// The answer to one push, handed back to the delivery if it still exists.
// A push whose answer can never come (the engine refused the message, or let its reply go) counts
// as undelivered when its result object goes unanswered.
class PushResult : public flutter::MethodResult<flutter::EncodableValue> {
 public:
  using Callback = std::function<void(PushOutcome)>;
  explicit PushResult(Callback on_answer) : on_answer_(std::move(on_answer)) {}
  ~PushResult() override {
    if (on_answer_) on_answer_(PushOutcome::kUndelivered);
  }
  PushResult(const PushResult&) = delete;
  PushResult& operator=(const PushResult&) = delete;

 protected:
  void SuccessInternal(const flutter::EncodableValue*) override { Answer(PushOutcome::kAnswered); }
  void ErrorInternal(const std::string&, const std::string&, const flutter::EncodableValue*) override {
    Answer(PushOutcome::kAnswered);
  }
  void NotImplementedInternal() override { Answer(PushOutcome::kUndelivered); }

 private:
  void Answer(PushOutcome outcome) {
    const Callback on_answer = std::move(on_answer_);
    on_answer_ = nullptr;
    if (on_answer) on_answer(outcome);
  }

  Callback on_answer_;
};

}  // namespace

void TokenDelivery::State::PushFront(const std::shared_ptr<State>& self) {
  if (push_outstanding || pausing || undelivered.empty()) return;
  push_outstanding = true;
  ++attempts;
  const std::weak_ptr<State> weak = self;
  channel->InvokeMethod(kOnTokenReceived, std::make_unique<flutter::EncodableValue>(undelivered.front()),
                        std::make_unique<PushResult>([weak](PushOutcome outcome) {
                          if (const std::shared_ptr<State> state = weak.lock()) state->OnAnswer(state, outcome);
                        }));
}

void TokenDelivery::State::OnAnswer(const std::shared_ptr<State>& self, PushOutcome outcome) {
  push_outstanding = false;
  if (undelivered.empty()) return;
  if (outcome == PushOutcome::kAnswered) {
    Wipe(undelivered.front());
    undelivered.pop_front();
    attempts = 0;
    PushFront(self);
    return;
  }
  if (attempts >= kMaxAttempts) {
    // Left to getInitialToken; the next token goes on after a pause too.
    Wipe(undelivered.front());
    undelivered.pop_front();
    attempts = 0;
    if (undelivered.empty()) return;
  }
  // Never pushed again from within an answer: the pause doubles with each try.
  pausing = true;
  retry_timer(kFirstRetryDelay * (1 << (attempts > 0 ? attempts - 1 : 0)));
}

TokenDelivery::TokenDelivery(std::unique_ptr<TokenChannel> channel, RetryTimer retry_timer)
    : state_(std::make_shared<State>()) {
  state_->channel = std::move(channel);
  state_->retry_timer = std::move(retry_timer);
}

TokenDelivery::~TokenDelivery() = default;

void TokenDelivery::Take(std::string token) {
  state_->undelivered.push_back(std::move(token));
  state_->PushFront(state_);
}

void TokenDelivery::Retry() {
  state_->pausing = false;
  state_->PushFront(state_);
}

bool TokenDelivery::Settled() const { return state_->undelivered.empty(); }
