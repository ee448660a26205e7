/*
 * Compares what a run did, taken from its log, with what the applications were told, taken from
 * the trace, and returns the broken promises with some counts. Judge first reduces the trace to a
 * Deliveries, then hands it with the log to a row of checks which share nothing but the Verdict
 * they add to. The two sources are joined by pid and by the hex of a token's decoded bytes. A
 * process that started an engine is an instance; another one is a later start, which should hand
 * its link over and end. Where the log cannot tell who took a token, a kill or an unanswering
 * application at the right time excuses its loss.
 */
#include "soak/oracle.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>

#include "host/end_watchdog.h"
#include "host/instance_handoff.h"
#include "support/test_support.h"

namespace soak {

namespace {

using testing_support::TraceEvent;

std::string At(ULONGLONG ms) { return "at +" + std::to_string(ms) + " ms"; }

std::string Op(size_t index) { return "operation " + std::to_string(index); }

// A missing key reads as an empty string, so callers cannot tell it from a field that is present
// but empty.
std::string Field(const TraceEvent& event, const char* key) {
  const auto found = event.find(key);
  return found == event.end() ? std::string() : found->second;
}

// An event without a pid gives 0 here, as strtoul does for an empty string; it is not dropped.
DWORD Pid(const TraceEvent& event) {
  return static_cast<DWORD>(std::strtoul(Field(event, "pid").c_str(), nullptr, 10));
}

// What each process told the application, read from the trace.
struct Deliveries {
  // Membership here is the test for instance or later start in the checks below. A process that
  // ended before its engine started therefore counts as a later start.
  std::set<DWORD> instances;                           // processes that started an engine
  std::vector<std::pair<DWORD, std::string>> pushes;   // onTokenReceived, in order
  std::vector<std::pair<DWORD, std::string>> answers;  // getInitialToken answers, in order

  // A push the application answered "not implemented" (its handler not set up yet) is no delivery:
  // the host pushes that token again, or leaves it to getInitialToken.
  explicit Deliveries(const std::vector<TraceEvent>& trace) {
    // The events are taken in trace order, which the "unhandled" branch relies on: it takes back a
    // push recorded earlier.
    for (const TraceEvent& event : trace) {
      const std::string name = Field(event, "event");
      if (name == "entrypoint") {
        instances.insert(Pid(event));
      } else if (name == "to_app" && Field(event, "method") == "onTokenReceived") {
        pushes.emplace_back(Pid(event), Field(event, "args_hex"));
      } else if (name == "unhandled" && Field(event, "method") == "onTokenReceived") {
        // Pid and value together find the push to take back, so the same token pushed to another
        // process stays.
        const std::pair<DWORD, std::string> push(Pid(event), Field(event, "args_hex"));
        // Searching from the back finds the latest equal push. A reverse iterator's base() is one
        // past its element, hence the std::next: for a match at index 1 of 3, last.base() is index
        // 2 and std::next(last).base() is index 1, the one to erase.
        const auto last = std::find(pushes.rbegin(), pushes.rend(), push);
        if (last != pushes.rend()) pushes.erase(std::next(last).base());
      } else if (name == "reply" && Field(event, "method") == "getInitialToken") {
        answers.emplace_back(Pid(event), Field(event, "value_hex"));
      }
    }
  }

  // Gives one pid for each push, repeats included, so a token pushed twice to the same process has
  // size 2 and shows as delivered more than once.
  std::vector<DWORD> PushedTo(const std::string& hex) const {
    std::vector<DWORD> pids;
    for (const auto& [pid, value] : pushes) {
      if (value == hex) pids.push_back(pid);
    }
    return pids;
  }

  // Either route counts: a token pushed by the host or one fetched with getInitialToken.
  bool ReachedProcess(DWORD pid, const std::string& hex) const {
    const auto matches = [&](const std::pair<DWORD, std::string>& entry) {
      return entry.first == pid && entry.second == hex;
    };
    return std::any_of(pushes.begin(), pushes.end(), matches) || std::any_of(answers.begin(), answers.end(), matches);
  }

  bool AnsweredAnywhere(const std::string& hex) const {
    return std::any_of(answers.begin(), answers.end(), [&](const auto& entry) { return entry.second == hex; });
  }
};

// Null for a pid the log does not hold; otherwise a pointer into the log, good as long as the log
// is.
const StartedProcess* ProcessById(const RunLog& log, DWORD pid) {
  for (const StartedProcess& process : log.processes) {
    if (process.pid == pid) return &process;
  }
  return nullptr;
}

// A pid the log does not hold is judged as kKind.
AppMood MoodOf(const RunLog& log, DWORD pid) {
  const StartedProcess* process = ProcessById(log, pid);
  return process != nullptr ? process->spec.mood : AppMood::kKind;
}

// Whether the process ran at some time within [from, to].
bool AliveDuring(const StartedProcess& process, ULONGLONG from, ULONGLONG to) {
  // Both ends are inclusive and a process without an end counts as still running. One that ran
  // from +100 to +500 overlaps [500, 900] but not [501, 900].
  return process.started_ms <= to && (!process.ended_ms || *process.ended_ms >= from);
}

// A kill of a process that was running at some time within [from, to], made after from.
bool KilledAnInstanceAfter(const RunLog& log, ULONGLONG from, ULONGLONG to) {
  // The kill itself may come after `to`: an instance can take a token while the start is waiting
  // and be killed later, before it pushes it.
  for (const StartedProcess& process : log.processes) {
    if (process.killed_ms && *process.killed_ms >= from && AliveDuring(process, from, to)) return true;
  }
  return false;
}

// Decodes before taking the hex, because the trace holds the bytes the application got, not the
// escaped text of the link.
std::string TokenHex(const RunLog& log, int token, bool well_formed_text) {
  return testing_support::Hex(DecodeToken(TokenText(log.schedule.seed, token, well_formed_text)));
}

// Empty for a start without a token and for a token that is not well-formed UTF-8. That is also
// how an empty getInitialToken answer reads, so the two compare equal.
std::string StartupTokenHex(const RunLog& log, const StartedProcess& process) {
  if (process.spec.argument != Argument::kToken && process.spec.argument != Argument::kIllFormedToken) return "";
  const std::string bytes =
      DecodeToken(TokenText(log.schedule.seed, process.spec.token, process.spec.argument == Argument::kToken));
  return IsWellFormedUtf8(bytes) ? testing_support::Hex(bytes) : "";
}

bool HasLink(const StartSpec& start) { return start.argument != Argument::kNone; }

// An instance whose application never answers, running at some time within [from, to]: a token
// handed over then may have gone to it and stayed there.
bool AnUnansweringInstanceRan(const RunLog& log, const Deliveries& deliveries, ULONGLONG from, ULONGLONG to) {
  // Later starts are left out through `instances`: they have no application that could keep a
  // token.
  for (const StartedProcess& process : log.processes) {
    if (deliveries.instances.count(process.pid) != 0 && !AnswersTokens(process.spec.mood) &&
        AliveDuring(process, from, to)) {
      return true;
    }
  }
  return false;
}

// An instance with a stuck application that ended, its bound overrun, within [from, to].
bool AStuckInstanceEndedDuring(const RunLog& log, ULONGLONG from, ULONGLONG to) {
  // The exit code is compared as an optional, so a process without one does not match.
  for (const StartedProcess& process : log.processes) {
    if (process.spec.mood == AppMood::kStuck && process.ended_ms && *process.ended_ms >= from &&
        *process.ended_ms <= to && process.exit_code == static_cast<DWORD>(kExitCodeEndOverran)) {
      return true;
    }
  }
  return false;
}

// Judges how each process ended. What became of its token is left to CheckStartTokens.
void CheckProcesses(const RunLog& log, const Deliveries& deliveries, Verdict& verdict) {
  for (const StartedProcess& process : log.processes) {
    ++verdict.starts;
    const std::string who = "pid " + std::to_string(process.pid) + " (" + Op(process.operation) + ")";
    // A killed process has the exit code the driver gave it, which says nothing about the
    // promises. It still counts as a start.
    if (process.killed_ms) continue;
    if (deliveries.instances.count(process.pid) == 0) {
      // This test comes first because the branches after it read ended_ms and exit_code, which the
      // driver sets together.
      if (!process.ended_ms) {
        verdict.findings.push_back({Promise::kLaterStartEndsWithZero, "later start " + who + " is still running"});
      } else if (*process.exit_code == static_cast<DWORD>(kExitCodeLinkNotHandedOver) &&
                 AStuckInstanceEndedDuring(log, process.started_ms, *process.ended_ms)) {
        // An instance whose application never lets go takes its whole bound to end (5 s): what is
        // left of this start's 8 s may not cover the next instance's start-up. It said so.
        ++verdict.later_starts_out_of_time;
      } else if (*process.exit_code != 0) {
        // A bad exit code is reported before the time is looked at, so one start gives at most one
        // finding here.
        verdict.findings.push_back({Promise::kLaterStartEndsWithZero,
                                    "later start " + who + " ended with " + std::to_string(*process.exit_code)});
      } else if (*process.ended_ms - process.started_ms > kLaterStartBoundMs) {
        verdict.findings.push_back(
            {Promise::kLaterStartEndsWithZero,
             "later start " + who + " took " + std::to_string(*process.ended_ms - process.started_ms) + " ms to end"});
      } else if (HasLink(process.spec)) {
        // A start without a link merely asks the window to come forward, so it is no hand-off to
        // count.
        ++verdict.handoffs;
      }
    } else if (process.ended_ms && *process.exit_code != 0 &&
               !(process.spec.mood == AppMood::kStuck && *process.exit_code == static_cast<DWORD>(kExitCodeEndOverran))) {
      // An instance that is still running does not get here, nor does a stuck one that ended with
      // kExitCodeEndOverran, the end expected of it.
      verdict.findings.push_back(
          {Promise::kInstanceEndsWithZero,
           "instance " + who + " ended with " + std::to_string(*process.exit_code) + " without being killed"});
    }
  }
}

// Follows the token of each start to where it ended up. A well-formed token adds to at most one of
// delivered, killed, unanswered and lost; an ill-formed one adds to none.
void CheckStartTokens(const RunLog& log, const Deliveries& deliveries, Verdict& verdict) {
  for (const StartedProcess& process : log.processes) {
    // A negative token means the start carried none.
    if (process.spec.token < 0) continue;
    const bool well_formed_text = process.spec.argument == Argument::kToken;
    const std::string bytes = DecodeToken(TokenText(log.schedule.seed, process.spec.token, well_formed_text));
    const std::string hex = testing_support::Hex(bytes);
    const std::string name = "token#" + std::to_string(process.spec.token) + " of pid " + std::to_string(process.pid) +
                             " (" + Op(process.operation) + ")";
    const std::vector<DWORD> pushed = deliveries.PushedTo(hex);

    // The decoded bytes decide, not the kind of argument. Such a token must show up nowhere,
    // neither pushed nor as an answer.
    if (!IsWellFormedUtf8(bytes)) {
      if (!pushed.empty() || deliveries.AnsweredAnywhere(hex)) {
        verdict.findings.push_back(
            {Promise::kIllFormedTokenRefused, name + ", not well-formed UTF-8, reached the application"});
      }
      continue;
    }
    if (deliveries.instances.count(process.pid) != 0) {
      // It became the instance: its own start-up hands the token over, and nobody else may have it.
      if (deliveries.ReachedProcess(process.pid, hex)) {
        // Delivery is tested before the kill, so an instance killed after its application had the
        // token still counts as delivered.
        ++verdict.tokens_delivered;
      } else if (process.killed_ms) {
        ++verdict.tokens_killed;
      } else if (process.spec.mood == AppMood::kStuck) {
        ++verdict.tokens_unanswered;
      } else {
        ++verdict.tokens_lost;
        verdict.findings.push_back(
            {Promise::kTokenDeliveredOnce, name + " became the instance but its application never got its token"});
      }
      // A push to itself is fine; a push to another process means two applications had the token.
      for (DWORD pid : pushed) {
        if (pid == process.pid) continue;
        // An instance killed while this start waited for its answer may have taken the record and
        // pushed the token: this start cannot know, so it took the killed one's place with the
        // token, and the user's window got it.
        const StartedProcess* other = ProcessById(log, pid);
        // For a start at +1000, another process killed at +1500 is excused, while one killed at
        // +900 is not: it was gone before this start could hand it anything.
        if (other != nullptr && other->killed_ms && *other->killed_ms >= process.started_ms) continue;
        verdict.findings.push_back(
            {Promise::kTokenDeliveredOnce, name + " was also pushed to pid " + std::to_string(pid)});
      }
      continue;
    }
    // A start still running gets the largest value as its end, so the interval tests below need no
    // case of their own for it.
    const ULONGLONG ended = process.ended_ms.value_or(~0ull);
    // More than one push is a finding but enters none of the token counts.
    if (pushed.size() > 1) {
      verdict.findings.push_back(
          {Promise::kTokenDeliveredOnce, name + " was pushed " + std::to_string(pushed.size()) + " times"});
    } else if (pushed.size() == 1) {
      // Counted as delivered even when the receiver turns out to be the wrong one; that is
      // reported besides.
      ++verdict.tokens_delivered;
      const StartedProcess* receiver = ProcessById(log, pushed[0]);
      // The receiver has to be known, have started an engine and have run at some time during this
      // start, or it could not have taken the token from it.
      if (receiver == nullptr || deliveries.instances.count(pushed[0]) == 0 ||
          !AliveDuring(*receiver, process.started_ms, ended)) {
        verdict.findings.push_back(
            {Promise::kTokenDeliveredOnce, name + " was pushed to pid " + std::to_string(pushed[0]) +
                                               ", not an instance running while it was handed over"});
      }
    } else if (KilledAnInstanceAfter(log, process.started_ms, ended)) {
      // No push at all: the excuses are tried in order and the token is lost only when neither
      // holds. They show that a token may have gone astray, not that it did.
      ++verdict.tokens_killed;
    } else if (AnUnansweringInstanceRan(log, deliveries, process.started_ms, ended)) {
      ++verdict.tokens_unanswered;
    } else {
      ++verdict.tokens_lost;
      verdict.findings.push_back(
          {Promise::kTokenDeliveredOnce, name + " was lost: a later start, never pushed to any instance"});
    }
  }
}

// Unlike a later start, a record has a known receiver, the pid the driver sent it to, so the push
// can be held against that pid and no interval has to be searched.
void CheckRecordTokens(const RunLog& log, const Deliveries& deliveries, Verdict& verdict) {
  for (const RecordSent& record : log.records) {
    const std::string hex = TokenHex(log, record.token, true);
    const std::vector<DWORD> pushed = deliveries.PushedTo(hex);
    const std::string name = "token#" + std::to_string(record.token) + " of the record of " + Op(record.operation);
    // An oversized record or one with another tag must not lead to a push, whatever the send
    // returned. It is not counted as a hand-off either.
    if (record.kind != OpKind::kRecordGood) {
      if (!pushed.empty()) {
        verdict.findings.push_back({Promise::kRefusedRecordChangesNothing,
                                    name +
                                        (record.kind == OpKind::kRecordOversized ? " (oversized)" : " (another tag)") +
                                        " was pushed to pid " + std::to_string(pushed[0])});
      }
      continue;
    }
    if (pushed.size() > 1) {
      verdict.findings.push_back(
          {Promise::kTokenDeliveredOnce, name + " was pushed " + std::to_string(pushed.size()) + " times"});
    } else if (pushed.size() == 1) {
      // `taken` is not asked for here: a send can time out although the instance took the record,
      // and the push then proves the delivery.
      ++verdict.tokens_delivered;
      if (pushed[0] != record.target_pid) {
        verdict.findings.push_back(
            {Promise::kTokenDeliveredOnce, name + " was sent to pid " + std::to_string(record.target_pid) +
                                               " but pushed to pid " + std::to_string(pushed[0])});
      }
    } else if (record.taken) {
      // A record neither taken nor pushed gets no finding: it was refused, or there was no window
      // to send it to. Once taken, its token must be pushed unless the target was killed after the
      // send or does not answer.
      const StartedProcess* target = ProcessById(log, record.target_pid);
      if (target != nullptr && target->killed_ms && *target->killed_ms >= record.sent_ms) {
        ++verdict.tokens_killed;
      } else if (!AnswersTokens(MoodOf(log, record.target_pid))) {
        ++verdict.tokens_unanswered;
      } else {
        ++verdict.tokens_lost;
        verdict.findings.push_back(
            {Promise::kTokenDeliveredOnce,
             name + " was taken by pid " + std::to_string(record.target_pid) + " but never pushed"});
      }
    }
    if (record.taken) ++verdict.handoffs;
  }
}

// Whether the operation hands a link to a running instance (a start without one asks it to come
// forward), leaves the window as it is, or does something else to it.
enum class Effect { kHandOff, kNone, kOther };

// Tells the search in CheckLatestCheckPoint whether to judge the window by this operation, pass
// over it or stop at it.
Effect EffectOf(const RunLog& log, size_t index) {
  const Operation& op = log.schedule.operations[index];
  switch (op.kind) {
    case OpKind::kStart:
    case OpKind::kBurst:
      return Effect::kHandOff;
    case OpKind::kRecordGood:
      for (const RecordSent& record : log.records) {
        // The driver logs a record even when it found no window, with `taken` false, so that case
        // comes out as kNone.
        if (record.operation == index) return record.taken ? Effect::kHandOff : Effect::kNone;
      }
      return Effect::kNone;
    case OpKind::kRecordOversized:
    case OpKind::kRecordOtherTag:
      return Effect::kNone;
    default:
      // Closing, hiding, minimising, killing or another program's window can all change what is in
      // front, so an earlier hand-off says nothing about the window any more.
      return Effect::kOther;
  }
}

// Whether a link of this operation (or a start's request to come forward) reached the given instance.
bool HandedTo(const RunLog& log, const Deliveries& deliveries, size_t index, DWORD instance) {
  for (const RecordSent& record : log.records) {
    if (record.operation == index && record.taken && record.target_pid == instance) return true;
  }
  for (const StartedProcess& process : log.processes) {
    // A later start's log entry does not name its receiver, so ending with 0 counts for whichever
    // instance is asked about. The caller narrows this down with instance_before. A start still
    // running has no exit code and does not match.
    if (process.operation == index && deliveries.instances.count(process.pid) == 0 && process.exit_code == 0u) {
      return true;
    }
  }
  return false;
}

// Looks at the last check point alone: the driver judges after each one and stops at the first
// that fails.
void CheckLatestCheckPoint(const RunLog& log, const Deliveries& deliveries, Verdict& verdict) {
  if (log.checks.empty()) return;
  const CheckPoint& check = log.checks.back();
  const std::string when = "at the check after " + Op(check.after_operation);
  // The window's state is filled in only for a settled check point, so nothing further can be
  // judged without it.
  if (!check.settled) {
    verdict.findings.push_back({Promise::kSettles, when + ": things did not settle within " +
                                                       std::to_string(kSettleBoundMs) + " ms: " + check.unsettled});
    return;
  }
  // Settled with no instance running leaves no answer and no window to judge.
  if (check.instance == 0) return;
  const StartedProcess* instance = ProcessById(log, check.instance);
  // An application that does not ask again after a token holds whatever it last asked for.
  const bool asks_again = AsksForTheTokenAgain(MoodOf(log, check.instance));

  // The application's last answer is the last token it was given.
  std::string last_answer;
  // Kept apart from last_answer because an empty answer is a valid one: without the flag, an
  // instance that never answered would pass when no token is expected.
  bool answered = false;
  std::string last_push;
  bool pushed = false;
  for (const auto& [pid, value] : deliveries.answers) {
    if (pid == check.instance) last_answer = value, answered = true;
  }
  for (const auto& [pid, value] : deliveries.pushes) {
    if (pid == check.instance) last_push = value, pushed = true;
  }
  // A push replaces the start-up token. An instance started with token#3 and later pushed token#7
  // must have answered token#7 last; with no push it is token#3, and with neither an empty answer.
  const std::string expected = pushed ? last_push : instance ? StartupTokenHex(log, *instance) : "";
  if (asks_again && (!answered || last_answer != expected)) {
    verdict.findings.push_back({Promise::kLastAnswerIsLastToken, when + ": the last getInitialToken answer of pid " +
                                                                     std::to_string(check.instance) +
                                                                     " is not the last token it was given"});
  }

  // After a hand-off to it, the window is up and in front.
  const size_t first = log.checks.size() >= 2 ? log.checks[log.checks.size() - 2].after_operation + 1 : 0;
  // Walks back from the checked operation to the first one after the previous check point. With
  // check points after 4 and 7, `first` is 5 and the body sees 7, 6 and 5. Comparing before the
  // decrement keeps the unsigned index from wrapping when `first` is 0.
  for (size_t index = check.after_operation + 1; index-- > first;) {
    const Effect effect = EffectOf(log, index);
    // A refused record leaves the window alone, so a hand-off before it still has to show.
    if (effect == Effect::kNone) continue;
    // The instance must have been there before the operation: one that came up during it was
    // started, not brought forward. Indexing log.operations this way works because the driver
    // appends one entry per operation, in order.
    if (effect == Effect::kHandOff && log.operations[index].instance_before == check.instance &&
        HandedTo(log, deliveries, index, check.instance)) {
      if (!check.visible)
        verdict.findings.push_back(
            {Promise::kWindowForwardAfterHandOff, when + ": after a hand-off the window is not visible"});
      if (check.minimised)
        verdict.findings.push_back(
            {Promise::kWindowForwardAfterHandOff, when + ": after a hand-off the window is minimised"});
      if (!check.in_front)
        verdict.findings.push_back(
            {Promise::kWindowForwardAfterHandOff, when + ": after a hand-off the window is not in front"});
    }
    // The latest operation with an effect settles the matter. After a hand-off and then a hide,
    // the hide ends the search with no finding.
    break;
  }
}

// Tokens one instance took one after the other reach its application in that order. When a take
// happened is known only within bounds (a later start's whole run, a record's send), so only two
// takes whose bounds do not overlap are compared; an instance's own start-up token comes first.
void CheckOrder(const RunLog& log, const Deliveries& deliveries, Verdict& verdict) {
  // One token taken by an instance, with the bounds in ms between which the take happened.
  struct Take {
    std::string hex;
    std::string name;
    ULONGLONG earliest;
    ULONGLONG latest;
  };
  std::map<DWORD, std::vector<Take>> takes;  // by the instance that took them
  for (const StartedProcess& process : log.processes) {
    if (process.spec.token < 0 || process.spec.argument != Argument::kToken) continue;
    const std::string hex = TokenHex(log, process.spec.token, true);
    const std::string name = "token#" + std::to_string(process.spec.token) + " of pid " + std::to_string(process.pid);
    if (deliveries.instances.count(process.pid) != 0) {
      // Ending its bounds at the process's own start places this token before what the instance
      // takes later.
      takes[process.pid].push_back({hex, name, 0, process.started_ms});
    } else if (process.ended_ms) {
      // The trace alone tells which instance took a later start's token. With no push or several
      // there is no single receiver, so the token is left out here; CheckStartTokens deals with
      // it.
      const std::vector<DWORD> pushed = deliveries.PushedTo(hex);
      if (pushed.size() == 1) takes[pushed[0]].push_back({hex, name, process.started_ms, *process.ended_ms});
    }
  }
  for (const RecordSent& record : log.records) {
    if (record.kind == OpKind::kRecordGood && record.taken) {
      // The instance took the record while the send was waiting, so the send and its return bound
      // the take.
      takes[record.target_pid].push_back(
          {TokenHex(log, record.token, true),
           "token#" + std::to_string(record.token) + " of the record of " + Op(record.operation), record.sent_ms,
           record.returned_ms});
    }
  }
  for (const auto& [pid, taken] : takes) {
    // Pushes only: a start-up token fetched with getInitialToken has no position here and is not
    // compared.
    std::vector<std::string> received;
    for (const auto& [to, hex] : deliveries.pushes) {
      if (to == pid) received.push_back(hex);
    }
    const auto position = [&](const std::string& hex) {
      // A token that was not pushed gets received.size(), which the comparison below tests for.
      return static_cast<size_t>(std::find(received.begin(), received.end(), hex) - received.begin());
    };
    for (const Take& first : taken) {
      for (const Take& second : taken) {
        // Each pair is met both ways round, and this lets through just the one where `first` was
        // surely earlier. Takes within [100, 300] and [250, 400] overlap and are skipped; [100,
        // 300] and [301, 500] are compared. A take paired with itself is skipped too.
        if (first.latest >= second.earliest) continue;
        const size_t a = position(first.hex), b = position(second.hex);
        if (a < received.size() && b < received.size() && b < a) {
          verdict.findings.push_back({Promise::kTokensInOrder, second.name + " reached pid " + std::to_string(pid) +
                                                                   "'s application before " + first.name +
                                                                   ", which was taken first"});
        }
      }
    }
  }
}

}  // namespace

// Gives the bytes an application should see for a token's text in a link. An escape that is not
// complete or not hex stays as it is written.
std::string DecodeToken(const std::string& text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie within the text, so a trailing "%4" is copied literally.
    if (text[i] == '%' && i + 2 < text.size() && digit(text[i + 1]) >= 0 && digit(text[i + 2]) >= 0) {
      // The byte is added directly and not looked at again, so "a%2Bb+c" becomes "a+b c": 2 * 16 +
      // 11 is 43, a plus sign that stays, while the bare plus becomes a space.
      bytes += static_cast<char>(digit(text[i + 1]) * 16 + digit(text[i + 2]));
      // The loop's own step passes the third character of the escape.
      i += 2;
    } else {
      bytes += text[i] == '+' ? ' ' : text[i];
    }
  }
  return bytes;
}

// Decodes each sequence and refuses overlong forms, surrogates, values above 0x10FFFF and
// sequences cut short. An empty string is well-formed.
bool IsWellFormedUtf8(const std::string& bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    // char may be signed, and bytes from 0x80 up would then be negative in the range tests below.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char lead = byte(i);
    size_t length;
    unsigned long code;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, code = lead & 0x07;
    } else {
      // Stray continuation bytes (0x80 to 0xBF), 0xC0 and 0xC1, which could begin only overlong
      // forms, and 0xF5 and up, which lie beyond the last code point.
      return false;
    }
    // Checked before the continuation bytes are read, which keeps those reads inside the string.
    if (i + length > bytes.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      code = code << 6 | (byte(i + k) & 0x3F);
    }
    // Indexed by sequence length; 0 and 1 do not occur here. E0 80 AF decodes to 0x2F, below the
    // 0x800 that three bytes need, and is refused as overlong; ED A0 80 gives 0xD800, a surrogate.
    const unsigned long smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// Starts from an empty verdict and goes over the whole log and trace, so judging again at a later
// check point counts nothing twice.
Verdict Judge(const RunLog& log, const std::vector<testing_support::TraceEvent>& trace) {
  Verdict verdict;
  const Deliveries deliveries(trace);
  // What the monitor and the foreign window reported during the run is a finding as it stands; the
  // trace is not consulted for it.
  for (const Violation& violation : log.violations) {
    verdict.findings.push_back({violation.promise, At(violation.at_ms) + ": " + violation.what});
  }
  CheckProcesses(log, deliveries, verdict);
  CheckStartTokens(log, deliveries, verdict);
  CheckRecordTokens(log, deliveries, verdict);
  CheckOrder(log, deliveries, verdict);
  CheckLatestCheckPoint(log, deliveries, verdict);
  return verdict;
}

}  // namespace soak
