/*
 * Turns a seed into a list of operations, and turns their parts into links, environment variables
 * and log text. MakeSchedule owns one generator and one token counter and passes both by reference
 * through the picking helpers, so each draw depends on those before it. Adding, dropping or
 * reordering a draw therefore changes what existing seeds mean, the fixed seeds of the tests
 * included. The text functions draw nothing: they work from the seed, the token number and the
 * chosen enum values, so a link can be rebuilt at any time.
 */
#include "soak/schedule.h"

#include <iterator>

namespace soak {

namespace {

// SplitMix64, spelled out so that a seed means the same schedule with every compiler and library.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}

  // The state advances by a fixed odd step, wrapping modulo 2^64, and the mixing works on a copy,
  // so the output never feeds back into the state.
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // The result lies in 0 to bound - 1. A bound of 0 would divide by zero.
  unsigned Below(unsigned bound) { return static_cast<unsigned>(Next() % bound); }
  // Uses exactly one draw whatever the percentage: 0 never holds, 100 always does.
  bool Chance(unsigned percent) { return Below(100) < percent; }

 private:
  uint64_t state_;
};

struct Weighted {
  OpKind kind;
  unsigned weight;
};

// Starts and hand-offs dominate, as they do for users; the disruptions come often enough to fall
// in every phase of a start and a close.
constexpr Weighted kWeights[] = {
    {OpKind::kStart, 30},      {OpKind::kBurst, 8},           {OpKind::kClose, 8},          {OpKind::kQuit, 4},
    {OpKind::kHide, 5},        {OpKind::kMinimise, 6},        {OpKind::kForeignMake, 4},    {OpKind::kForeignRemove, 3},
    {OpKind::kRecordGood, 12}, {OpKind::kRecordOversized, 4}, {OpKind::kRecordOtherTag, 4}, {OpKind::kKill, 4},
};

// Walks the table, taking each weight off the pick until it falls inside an entry. The weights add
// up to 92; a pick of 37 passes kStart (37 - 30 = 7) and lands in kBurst, as 7 < 8. The weights
// are relative and need not add up to 100.
OpKind PickKind(Random& random) {
  unsigned total = 0;
  for (const Weighted& entry : kWeights) total += entry.weight;
  unsigned pick = random.Below(total);
  for (const Weighted& entry : kWeights) {
    if (pick < entry.weight) return entry.kind;
    pick -= entry.weight;
  }
  // Not reached while the pick is below the total; it gives the compiler a return on every path.
  return OpKind::kStart;
}

StartSpec PickStart(Random& random, int& next_token) {
  StartSpec start;
  const unsigned pick = random.Below(100);
  // The bounds are cumulative: 65% well-formed tokens, 10% ill-formed, 12% links without a token,
  // 13% no argument.
  start.argument = pick < 65   ? Argument::kToken
                   : pick < 75 ? Argument::kIllFormedToken
                   : pick < 87 ? Argument::kLinkOnly
                               : Argument::kNone;
  // Other starts keep token -1 and use up no number.
  if (start.argument == Argument::kToken || start.argument == Argument::kIllFormedToken) start.token = next_token++;
  start.app_posts_quit = !random.Chance(35);
  // Half of the applications are kind; the rest have a bad day, each way alike.
  constexpr AppMood kUnkind[] = {AppMood::kAnswersError, AppMood::kHandlerLate, AppMood::kNeverAnswers,
                                 AppMood::kHoldsClose, AppMood::kStuck};
  // The second draw is made only when the first one holds, so an unkind start moves the generator
  // one step further than a kind one.
  if (random.Chance(50)) start.mood = kUnkind[random.Below(static_cast<unsigned>(std::size(kUnkind)))];
  return start;
}

const char* MoodName(AppMood mood) {
  switch (mood) {
    case AppMood::kKind:
      return "kind";
    case AppMood::kAnswersError:
      return "answers-error";
    case AppMood::kHandlerLate:
      return "handler-late";
    case AppMood::kNeverAnswers:
      return "never-answers";
    case AppMood::kHoldsClose:
      return "holds-close";
    case AppMood::kStuck:
      return "stuck";
  }
  return "?";
}

// Escapes whose bytes are not UTF-8: a byte that never occurs, a lead byte without its tail, an
// overlong form and an encoded surrogate.
constexpr const char* kIllFormedEscapes[] = {"%FF", "%C3", "%C0%AF", "%ED%A0%80"};

const char* Name(OpKind kind) {
  switch (kind) {
    case OpKind::kStart:
      return "start";
    case OpKind::kBurst:
      return "burst";
    case OpKind::kClose:
      return "close";
    case OpKind::kQuit:
      return "quit";
    case OpKind::kHide:
      return "hide";
    case OpKind::kMinimise:
      return "minimise";
    case OpKind::kForeignMake:
      return "foreign-make";
    case OpKind::kForeignRemove:
      return "foreign-remove";
    case OpKind::kRecordGood:
      return "record-good";
    case OpKind::kRecordOversized:
      return "record-oversized";
    case OpKind::kRecordOtherTag:
      return "record-other-tag";
    case OpKind::kKill:
      return "kill";
  }
  return "?";
}

std::string DescribeStart(const StartSpec& start) {
  std::string text;
  switch (start.argument) {
    case Argument::kToken:
      text = "token#" + std::to_string(start.token);
      break;
    case Argument::kIllFormedToken:
      text = "ill-formed-token#" + std::to_string(start.token);
      break;
    case Argument::kLinkOnly:
      text = "link";
      break;
    case Argument::kNone:
      text = "no-argument";
      break;
  }
  // Only departures from the defaults are named, which keeps the common start short.
  if (!start.app_posts_quit) text += "(app-quit=none)";
  if (start.mood != AppMood::kKind) text += std::string("(app=") + MoodName(start.mood) + ")";
  return text;
}

}  // namespace

// An error counts as an answer, so kAnswersError gives true here. A mood added later would also
// give true unless it is excluded.
bool AnswersTokens(AppMood mood) { return mood != AppMood::kNeverAnswers && mood != AppMood::kStuck; }

bool AsksForTheTokenAgain(AppMood mood) { return AnswersTokens(mood) && mood != AppMood::kAnswersError; }

std::vector<std::pair<std::wstring, std::wstring>> MoodEnvironment(AppMood mood) {
  switch (mood) {
    case AppMood::kKind:
      return {};
    case AppMood::kAnswersError:
      return {{L"KESTRELA_APP_ANSWER", L"error"}};
    case AppMood::kHandlerLate:
      return {{L"KESTRELA_APP_HANDLER_AFTER_MS", L"1000"}};
    case AppMood::kNeverAnswers:
      return {{L"KESTRELA_APP_ANSWER", L"never"}};
    case AppMood::kHoldsClose:
      return {{L"KESTRELA_APP_CLOSE", L"hold:1500"}};
    case AppMood::kStuck:
      return {{L"KESTRELA_APP_BUSY_MS", L"forever"}};
  }
  return {};
}

Schedule MakeSchedule(uint64_t seed, size_t operations) {
  Random random(seed);
  Schedule schedule;
  schedule.seed = seed;
  int next_token = 0;
  // The count affects nothing drawn: a longer schedule of the same seed begins with the same
  // operations, except that the shorter one's last is forced to settle.
  for (size_t i = 0; i < operations; ++i) {
    Operation op;
    // A run begins with a start, so that the first operations have an instance to work on.
    op.kind = i == 0 ? OpKind::kStart : PickKind(random);
    switch (op.kind) {
      case OpKind::kStart:
        op.starts.push_back(PickStart(random, next_token));
        break;
      case OpKind::kBurst:
        // The count is drawn once, before the first start: 2 + (0 to 6) gives 2 to 8.
        for (unsigned n = 2 + random.Below(7); n > 0; --n) op.starts.push_back(PickStart(random, next_token));
        break;
      case OpKind::kRecordGood:
        // Records and starts share the counter, so a token number occurs once in a schedule.
        op.token = next_token++;
        // Now and then exactly as long as a link may be.
        op.record_units = random.Chance(25) ? kLongestLinkUnits : 0;
        break;
      case OpKind::kRecordOversized: {
        op.token = next_token++;
        // Just over the bound, or about 2 MB, which once overflowed the instance's stack.
        const unsigned pick = random.Below(3);
        // One case in three each; the first is 32768 units, a single unit too long.
        op.record_units = pick == 0 ? kLongestLinkUnits + 1 : pick == 1 ? 100000 : 1041500;
        break;
      }
      case OpKind::kRecordOtherTag:
        op.token = next_token++;
        break;
      default:
        break;
    }
    // Often no pause at all: the orderings nobody picks are the ones where things overlap.
    op.pause_ms = random.Chance(30) ? 0 : random.Below(400);
    op.settle = random.Chance(30);
    schedule.operations.push_back(std::move(op));
  }
  // Set after the loop, so the run ends with a check without an extra draw. The guard matters
  // because back() on an empty vector is undefined.
  if (!schedule.operations.empty()) schedule.operations.back().settle = true;
  return schedule;
}

std::string TokenText(uint64_t seed, int token, bool well_formed) {
  std::string text = "s" + std::to_string(seed) + "t" + std::to_string(token);
  // The number picks the escape: token 6 of seed 7 gives 6 % 4 = 2, hence "s7t6%C0%AF". The 4 must
  // match the array's length, and the token must not be negative.
  if (!well_formed) text += kIllFormedEscapes[token % 4];
  return text;
}

std::wstring LinkFor(uint64_t seed, const StartSpec& start) {
  std::string link;
  switch (start.argument) {
    case Argument::kToken:
    case Argument::kIllFormedToken:
      link = "kestrela://open?auth_token=" + TokenText(seed, start.token, start.argument == Argument::kToken);
      break;
    case Argument::kLinkOnly:
      link = "kestrela://open?view=home";
      break;
    case Argument::kNone:
      break;
  }
  // Widening char by char is enough because the link is pure ASCII: ill-formed bytes are still
  // spelled as percent escapes here.
  return std::wstring(link.begin(), link.end());
}

// The pause is left out, so operations differing only in it read alike. A full-length record reads
// "record-good token#5 32767 units ; settle"; a token of -1 or a length of 0 means unset and is
// skipped.
std::string Describe(const Operation& operation) {
  std::string text = Name(operation.kind);
  if (!operation.starts.empty()) {
    text += " [";
    for (size_t i = 0; i < operation.starts.size(); ++i) {
      if (i > 0) text += ", ";
      text += DescribeStart(operation.starts[i]);
    }
    text += "]";
  }
  if (operation.token >= 0) text += " token#" + std::to_string(operation.token);
  if (operation.record_units > 0) text += " " + std::to_string(operation.record_units) + " units";
  if (operation.settle) text += " ; settle";
  return text;
}

}  // namespace soak
