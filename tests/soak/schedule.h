// A random schedule of what users and other programs do around Kestrela, made from a seed alone:
// the same seed always gives the same operations, pauses and check points, whatever happens when
// they run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace soak {

enum class OpKind {
  kStart,  // one start (see StartSpec)
  kBurst,  // 2 to 8 starts at once
  kClose,  // close the window as a user does
  kQuit,   // post a quit message to the window's thread
  kHide,
  kMinimise,
  kForeignMake,  // another program's window titled "Kestrela"
  kForeignRemove,
  kRecordGood,       // a record from another process: a link with a fresh token
  kRecordOversized,  // the same, longer than any command line can be
  kRecordOtherTag,   // a link with a fresh token under another dwData
  kKill,             // the running instance killed outright
};

enum class Argument {
  kToken,           // a link with a fresh, well-formed token
  kIllFormedToken,  // a link whose token decodes to bytes that are not UTF-8
  kLinkOnly,        // a link without a token
  kNone,            // no argument at all
};

// How the application of a start that becomes the instance behaves (the stand-in's knobs).
enum class AppMood {
  kKind,          // answers each token at once, with success
  kAnswersError,  // its handler fails every token (the token still reached it)
  kHandlerLate,   // answers "not implemented" until its handler is ready, a second after it listens
  kNeverAnswers,  // never completes a push: the tokens behind the first never reach it
  kHoldsClose,    // on a close keeps its window a while, then closes it itself
  kStuck,         // its thread never returns after the first frame: nothing reaches it, and the
                  // instance's end overruns its bound
};

struct StartSpec {
  Argument argument = Argument::kNone;
  int token = -1;              // the token's number, for kToken and kIllFormedToken
  bool app_posts_quit = true;  // false: the application posts no quit message when its window closes
  AppMood mood = AppMood::kKind;
};

// Whether an application in this mood answers the tokens it is given (with success or an error).
bool AnswersTokens(AppMood mood);
// Whether it asks for the token again (getInitialToken) once it handled one.
bool AsksForTheTokenAgain(AppMood mood);

// The environment that gives the stand-in application this mood.
std::vector<std::pair<std::wstring, std::wstring>> MoodEnvironment(AppMood mood);

struct Operation {
  OpKind kind = OpKind::kStart;
  std::vector<StartSpec> starts;  // kStart: one; kBurst: 2 to 8
  int token = -1;                 // records
  size_t record_units = 0;        // records: the link's length in UTF-16 units, NUL left out
  unsigned pause_ms = 0;          // before the next operation
  bool settle = false;            // wait for things to settle, then check, after this operation
};

struct Schedule {
  uint64_t seed = 0;
  std::vector<Operation> operations;
};

// The longest link a record may carry, in UTF-16 units without its NUL: the longest command line.
constexpr size_t kLongestLinkUnits = 32767;

Schedule MakeSchedule(uint64_t seed, size_t operations);

// The token with this number, as it appears in a link (escapes and all), for a run of this seed.
std::string TokenText(uint64_t seed, int token, bool well_formed);

// The link a start with this argument is given, or empty for none.
std::wstring LinkFor(uint64_t seed, const StartSpec& start);

// One line naming the operation, without token values: the log can be read by anyone.
std::string Describe(const Operation& operation);

}  // namespace soak
