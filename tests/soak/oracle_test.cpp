// The oracle on made-up runs: a run where every promise holds, and the same run with one fault at a
// time, each of which the oracle must name by its promise.
#include "soak/oracle.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "host/end_watchdog.h"
#include "host/instance_handoff.h"
#include "support/test_support.h"

namespace soak {
namespace {

using testing_support::Hex;
using testing_support::TraceEvent;

// The same seed makes the token texts behind the trace and goes into the log's schedule, so both
// halves of a made run speak of the same tokens.
constexpr uint64_t kSeed = 7;
// The pid of the first start, which is the running instance all through GoodRun. The later starts
// are 200 and 300; the 999 in one fault case belongs to no process in the log.
constexpr DWORD kInstance = 100;

// Decodes the well-formed text to its bytes and writes those as hex, the form the trace events
// below carry. An ill-formed token has to be built by hand with false in place of true.
std::string TokenHexOf(int token) { return Hex(DecodeToken(TokenText(kSeed, token, true))); }

// A field is stored only when its name is given, so a plain event such as "entrypoint" holds just
// its name and pid, with no empty value or method in it.
TraceEvent Event(const char* name, DWORD pid, const char* key = nullptr, std::string value = "",
                 const char* method = nullptr) {
  TraceEvent event{{"event", name}, {"pid", std::to_string(pid)}};
  if (key) event[key] = std::move(value);
  if (method) event["method"] = method;
  return event;
}

// A push alone counts as a delivery; an Unhandled event with the same pid and bytes after it takes
// that back.
TraceEvent Push(DWORD pid, const std::string& hex) { return Event("to_app", pid, "args_hex", hex, "onTokenReceived"); }
TraceEvent Unhandled(DWORD pid, const std::string& hex) {
  return Event("unhandled", pid, "args_hex", hex, "onTokenReceived");
}
// What the application got when it asked, so the bytes are under value_hex, not args_hex as in a
// push.
TraceEvent Answer(DWORD pid, const std::string& hex) {
  return Event("reply", pid, "value_hex", hex, "getInitialToken");
}

// The other fields keep their defaults, the mood among them; tests that need an unkind application
// set the mood on the logged process afterwards.
StartSpec Start(Argument argument, int token) {
  StartSpec spec;
  spec.argument = argument;
  spec.token = token;
  return spec;
}

// Log and trace travel together because many faults must change both to stay consistent. GoodRun
// returns a fresh one by value, so one case's edits can't reach the next.
struct MadeRun {
  RunLog log;
  std::vector<TraceEvent> trace;
};

// A first start with token 0; a later start hands token 1 over; a record brings token 2; a later
// start with an ill-formed token 3; an oversized record with token 4 is refused. Every promise holds.
MadeRun GoodRun() {
  MadeRun run;
  RunLog& log = run.log;
  log.schedule.seed = kSeed;
  const OpKind kinds[] = {OpKind::kStart, OpKind::kStart, OpKind::kRecordGood, OpKind::kStart,
                          OpKind::kRecordOversized};
  // Operation i begins at 1000 * i ms and is done 10 ms later, so operation 3 spans 3000 to 3010.
  // The start times of the processes and the good record's times below follow this clock.
  for (size_t i = 0; i < 5; ++i) {
    Operation op;
    op.kind = kinds[i];
    log.schedule.operations.push_back(op);
    LoggedOperation entry;
    entry.index = i;
    entry.at_ms = 1000 * i;
    entry.done_ms = entry.at_ms + 10;
    // Zero means no instance: nothing runs before the first start.
    entry.instance_before = i == 0 ? 0 : kInstance;
    log.operations.push_back(entry);
  }
  log.schedule.operations[0].starts = {Start(Argument::kToken, 0)};
  log.schedule.operations[1].starts = {Start(Argument::kToken, 1)};
  log.schedule.operations[3].starts = {Start(Argument::kIllFormedToken, 3)};

  // The exit code is set only along with an end time; a process without either is still running at
  // the check point.
  const auto process = [](DWORD pid, size_t op, StartSpec spec, ULONGLONG started, std::optional<ULONGLONG> ended) {
    StartedProcess process;
    process.pid = pid;
    process.operation = op;
    process.spec = spec;
    process.started_ms = started;
    process.ended_ms = ended;
    if (ended) process.exit_code = 0;
    return process;
  };
  // Pid 200 lives from 1000 to 1300. Tests below end the instance at 1200 or 1250 so that it falls
  // inside this wait; moving these times would change what they prove.
  log.processes = {process(kInstance, 0, Start(Argument::kToken, 0), 0, std::nullopt),
                   process(200, 1, Start(Argument::kToken, 1), 1000, 1300),
                   process(300, 3, Start(Argument::kIllFormedToken, 3), 3000, 3300)};
  RecordSent good;
  good.operation = 2;
  good.token = 2;
  good.target_pid = kInstance;
  good.sent_ms = 2000;
  good.returned_ms = 2010;
  good.taken = true;
  // The copy differs only in operation, kind and token, so the kind, not the target or the times,
  // sets the refused record apart.
  RecordSent oversized = good;
  oversized.operation = 4;
  oversized.kind = OpKind::kRecordOversized;
  oversized.token = 4;
  log.records = {good, oversized};

  // A single check after the last operation, index 4, so it covers the whole run. Fault cases
  // spoil one of its fields at a time.
  CheckPoint check;
  check.after_operation = 4;
  check.settled = true;
  check.instance = kInstance;
  check.visible = true;
  check.in_front = true;
  log.checks = {check};

  const std::string t0 = TokenHexOf(0), t1 = TokenHexOf(1), t2 = TokenHexOf(2);
  // Tests edit this trace by position: 1 to 3 are the start-up token, 4 and 5 the push and answer
  // of token 1, 6 and 7 those of token 2. Adding or moving an event here shifts what their erases,
  // inserts and swaps hit. Tokens 3 and 4 have no event because neither may arrive.
  run.trace = {Event("entrypoint", kInstance),
               Answer(kInstance, t0),
               Push(kInstance, t0),
               Answer(kInstance, t0),
               Push(kInstance, t1),
               Answer(kInstance, t1),
               Push(kInstance, t2),
               Answer(kInstance, t2)};
  return run;
}

// Several findings for one promise become one entry, so tests compare which promises broke, not
// how often.
std::set<Promise> Broken(const MadeRun& run) {
  std::set<Promise> promises;
  for (const Finding& finding : Judge(run.log, run.trace).findings) promises.insert(finding.promise);
  return promises;
}

TEST(Oracle, GoodRunKeepsEveryPromise) {
  const MadeRun run = GoodRun();
  const Verdict verdict = Judge(run.log, run.trace);
  // The text after << is evaluated only on failure, when there is at least one finding, so index 0
  // exists.
  EXPECT_TRUE(verdict.findings.empty()) << verdict.findings[0].text;
  // Tokens 0, 1 and 2 had to arrive; the ill-formed 3 and the oversized 4 are not counted.
  EXPECT_EQ(verdict.tokens_delivered, 3u);
  EXPECT_EQ(verdict.handoffs, 3u);  // two later starts with links and the record
  EXPECT_EQ(verdict.tokens_lost, 0u);
}

TEST(Oracle, NamesEachBrokenPromise) {
  // Each fault is shaped to break one promise alone. Extra pushes go in at 6, ahead of token 2's
  // push and answer, so the last answer still matches the last push. Where only the push at 4 is
  // erased, token 1's answer stays behind: for a handed-over token that answer is no substitute
  // for the push.
  const std::string t1 = TokenHexOf(1);
  const struct {
    const char* fault;
    std::function<void(MadeRun&)> make;
    // The one promise that may break. For the bound case, pid 200 starts at 1000 and ends one
    // millisecond past the limit.
    Promise promise;
  } cases[] = {
      {"a handed-over token pushed twice",
       [&](MadeRun& run) { run.trace.insert(run.trace.begin() + 6, Push(kInstance, t1)); },
       Promise::kTokenDeliveredOnce},
      {"a handed-over token never pushed", [](MadeRun& run) { run.trace.erase(run.trace.begin() + 4); },
       Promise::kTokenDeliveredOnce},
      {"a token pushed to a process that was not running then", [&](MadeRun& run) { run.trace[4] = Push(999, t1); },
       Promise::kTokenDeliveredOnce},
      {"a first start's token never reaching its application",
       [](MadeRun& run) {
         // Takes out both answers and the push of token 0, then puts in an answer that carries no
         // token: the application asked but never got it.
         run.trace.erase(run.trace.begin() + 1, run.trace.begin() + 4);
         run.trace.insert(run.trace.begin() + 1, Answer(kInstance, ""));
       },
       Promise::kTokenDeliveredOnce},
      {"two tokens reaching the application out of the order taken",
       [](MadeRun& run) {
         // Pushes and answers move in pairs, giving the order 0, 2, 1 with token 1 both pushed and
         // answered last. Swapping the pushes alone would leave token 2's answer behind token 1's
         // push and disturb the last-answer promise too.
         std::swap(run.trace[4], run.trace[6]);
         std::swap(run.trace[5], run.trace[7]);
       },
       Promise::kTokensInOrder},
      {"a start-up token reaching the application after a handed-over one",
       [](MadeRun& run) { std::swap(run.trace[2], run.trace[4]); }, Promise::kTokensInOrder},
      {"a record taken and its token never pushed",
       [](MadeRun& run) { run.trace.erase(run.trace.begin() + 6, run.trace.end()); }, Promise::kTokenDeliveredOnce},
      {"an ill-formed token pushed",
       [](MadeRun& run) {
         // Token 3 is the one pid 300 was started with, so the bytes must come from its ill-formed
         // text; TokenHexOf would give others.
         run.trace.insert(run.trace.begin() + 6, Push(kInstance, Hex(DecodeToken(TokenText(kSeed, 3, false)))));
       },
       Promise::kIllFormedTokenRefused},
      {"an oversized record's token pushed",
       [](MadeRun& run) { run.trace.insert(run.trace.begin() + 6, Push(kInstance, TokenHexOf(4))); },
       Promise::kRefusedRecordChangesNothing},
      {"the last answer not the last token", [](MadeRun& run) { run.trace.pop_back(); },
       Promise::kLastAnswerIsLastToken},
      {"the window minimised after a hand-off", [](MadeRun& run) { run.log.checks[0].minimised = true; },
       Promise::kWindowForwardAfterHandOff},
      {"the window hidden after a hand-off", [](MadeRun& run) { run.log.checks[0].visible = false; },
       Promise::kWindowForwardAfterHandOff},
      {"the window behind another after a hand-off", [](MadeRun& run) { run.log.checks[0].in_front = false; },
       Promise::kWindowForwardAfterHandOff},
      {"a later start ending with 1", [](MadeRun& run) { run.log.processes[1].exit_code = 1; },
       Promise::kLaterStartEndsWithZero},
      {"a later start past its bound",
       [](MadeRun& run) { run.log.processes[1].ended_ms = 1000 + kLaterStartBoundMs + 1; },
       Promise::kLaterStartEndsWithZero},
      {"an instance crashing",
       [](MadeRun& run) {
         // The end at 4500 comes after the last operation is done at 4010, so no hand-off is cut
         // short and only the exit code is at fault.
         run.log.processes[0].ended_ms = 4500;
         run.log.processes[0].exit_code = 0xC00000FD;
       },
       Promise::kInstanceEndsWithZero},
      {"things not settling", [](MadeRun& run) { run.log.checks[0].settled = false; }, Promise::kSettles},
      {"a violation seen while it happened",
       [](MadeRun& run) { run.log.violations.push_back({Promise::kOneWindow, 1500, "two windows"}); },
       Promise::kOneWindow},
  };
  for (const auto& entry : cases) {
    MadeRun run = GoodRun();
    entry.make(run);
    // Comparing the whole set also fails a case whose fault is reported under a second promise.
    EXPECT_EQ(Broken(run), std::set<Promise>{entry.promise}) << entry.fault;
  }
}

TEST(Oracle, TokenLostOnlyWithAKilledInstanceIsExempt) {
  MadeRun run = GoodRun();
  run.trace.erase(run.trace.begin() + 4, run.trace.begin() + 6);  // token 1 never arrives
  run.log.processes[0].killed_ms = 1200;                          // while its later start ran
  run.log.processes[0].ended_ms = 1200;
  run.log.processes[0].exit_code = 99;
  // The instance is gone by the check point, so the check must not name it.
  run.log.checks[0].instance = 0;
  const Verdict verdict = Judge(run.log, run.trace);
  EXPECT_TRUE(verdict.findings.empty()) << verdict.findings[0].text;
  EXPECT_EQ(verdict.tokens_killed, 1u);
}

// A later start whose instance was killed while it waited for the answer cannot know whether its
// record was taken: it takes the killed instance's place with its token. That the killed one had
// pushed the token too is no second delivery; had it not been killed, it would be.
TEST(Oracle, TokenAlsoPushedByAnInstanceKilledWhileItsSenderWaitedIsNoDuplicate) {
  // Both passes share the trace and the end at 1250; only killed_ms and the exit code differ, so
  // the kill itself must be what excuses the second push.
  for (const bool killed : {true, false}) {
    MadeRun run = GoodRun();
    const std::string t1 = TokenHexOf(1);
    // The records and the ill-formed start came at 2000 or later and relied on pid 100, which now
    // ends at 1250, so they leave the run with their events.
    run.log.records.clear();
    run.trace.erase(run.trace.begin() + 6, run.trace.end());  // no record's token
    run.log.processes.pop_back();                             // no ill-formed start
    run.log.processes[1].ended_ms.reset();                    // pid 200 became the instance
    run.log.processes[1].exit_code.reset();
    run.log.processes[0].ended_ms = 1250;
    run.log.processes[0].exit_code = killed ? 99 : 0;
    if (killed) run.log.processes[0].killed_ms = 1250;
    run.log.checks[0].instance = 200;
    // The new instance gets token 1 as its own start-up token, in the same answer, push, answer
    // pattern as token 0 in GoodRun.
    for (TraceEvent event : {Event("entrypoint", 200), Answer(200, t1), Push(200, t1), Answer(200, t1)}) {
      run.trace.push_back(event);
    }
    const std::set<Promise> broken = Broken(run);
    // Without the kill only this promise is looked at; with it, the whole run must be free of
    // findings.
    EXPECT_EQ(broken.count(Promise::kTokenDeliveredOnce), killed ? 0u : 1u) << killed;
    if (killed) {
      EXPECT_TRUE(broken.empty()) << Judge(run.log, run.trace).findings[0].text;
    }
  }
}

// A push the application answered "not implemented" (its handler not set up yet) delivers nothing;
// a push handled after it does, once, whatever the application's mood.
TEST(Oracle, APushTheApplicationDidNotHandleIsNoDelivery) {
  const std::string t1 = TokenHexOf(1);
  const struct {
    const char* what;
    std::vector<TraceEvent> pushes;  // in place of the instance's one push of token 1
    bool answered;                   // getInitialToken answered token 1 afterwards
    bool broken;                     // the token was not delivered exactly once
  } cases[] = {
      {"unhandled, then handled", {Push(kInstance, t1), Unhandled(kInstance, t1), Push(kInstance, t1)}, true, false},
      {"unhandled, then left to getInitialToken, which was not asked",
       {Push(kInstance, t1), Unhandled(kInstance, t1)},
       false,
       true},
      {"handled twice", {Push(kInstance, t1), Push(kInstance, t1)}, true, true},
  };
  for (const auto& entry : cases) {
    // A late handler explains the unhandled push but changes no outcome: each case must be judged
    // as for a kind application.
    for (const AppMood mood : {AppMood::kKind, AppMood::kHandlerLate}) {
      MadeRun run = GoodRun();
      run.log.processes[0].spec.mood = mood;
      // Stops the test if GoodRun's order has changed, before the erase below removes the wrong
      // events.
      ASSERT_EQ(run.trace[4], Push(kInstance, t1));
      ASSERT_EQ(run.trace[5], Answer(kInstance, t1));
      // Removes the push at 4, and the answer at 5 too when the case says it was not asked for.
      // The first case then reads push, unhandled, push, answer, followed by token 2.
      run.trace.erase(run.trace.begin() + 4, run.trace.begin() + (entry.answered ? 5 : 6));
      run.trace.insert(run.trace.begin() + 4, entry.pushes.begin(), entry.pushes.end());
      const std::set<Promise> broken = Broken(run);
      EXPECT_EQ(broken, entry.broken ? std::set<Promise>{Promise::kTokenDeliveredOnce} : std::set<Promise>{})
          << entry.what;
    }
  }
}

// What an unkind application does is no fault of the hand-off, but only for the application that
// does it: the same trace from a kind application's instance is a finding.
TEST(Oracle, AnUnkindApplicationExcusesOnlyWhatItsMoodExplains) {
  const std::string t1 = TokenHexOf(1);
  const struct {
    const char* what;
    AppMood mood;
    std::function<void(MadeRun&)> make;
    Promise promise;
  } cases[] = {
      {"tokens behind a push never answered", AppMood::kNeverAnswers,
       [](MadeRun& run) { run.trace.erase(run.trace.begin() + 4, run.trace.end()); }, Promise::kTokenDeliveredOnce},
      {"a stuck application: the instance's end overran", AppMood::kStuck,
       [](MadeRun& run) {
         // Only the entrypoint event is left: a stuck application neither asks nor takes a push.
         run.trace.erase(run.trace.begin() + 1, run.trace.end());
         run.log.processes[0].ended_ms = 4500;
         run.log.processes[0].exit_code = kExitCodeEndOverran;
         run.log.checks[0].instance = 0;
       },
       Promise::kInstanceEndsWithZero},
      {"a later start out of time behind a stuck application's end", AppMood::kStuck,
       [](MadeRun& run) {
         // The instance ends at 1250 while pid 200 is still waiting, so that start reports its
         // link as not handed over. The record sent at 2000 would have had no instance to go to
         // and is cleared.
         run.trace.erase(run.trace.begin() + 4, run.trace.end());
         run.log.processes[0].ended_ms = 1250;
         run.log.processes[0].exit_code = kExitCodeEndOverran;
         run.log.processes[1].exit_code = kExitCodeLinkNotHandedOver;
         run.log.records.clear();
         run.log.checks[0].instance = 0;
       },
       Promise::kLaterStartEndsWithZero},
      {"a failing handler never asks for the token again", AppMood::kAnswersError,
       [](MadeRun& run) { run.trace.pop_back(); }, Promise::kLastAnswerIsLastToken},
  };
  for (const auto& entry : cases) {
    for (const bool unkind : {true, false}) {
      MadeRun run = GoodRun();
      entry.make(run);
      // Only the instance's mood changes; the kind pass judges the very same events and times.
      if (unkind) run.log.processes[0].spec.mood = entry.mood;
      const std::set<Promise> broken = Broken(run);
      // For a kind application one edit can break several promises, as when the stuck case loses
      // tokens as well as overrunning its end, so only the named one is required there.
      EXPECT_EQ(broken.count(entry.promise), unkind ? 0u : 1u) << entry.what << (unkind ? "" : ", kind application");
      if (unkind) {
        EXPECT_TRUE(broken.empty()) << entry.what;
      }
    }
  }
}

TEST(Oracle, TellsWellFormedTokensFromIllFormedOnes) {
  // The cases sit on the edges of UTF-8: %ED%9F%BF is U+D7FF, the last before the surrogates, and
  // %ED%A0%80 would be U+D800, the first of them; %F4%8F%BF%BF is U+10FFFF and %F4%90%80%80 one
  // past it. %C0%AF and %E0%9F%BF are overlong, %C3 is cut short.
  const struct {
    const char* text;
    bool well_formed;
  } cases[] = {
      {"abc", true},           {"%00", true},           {"%7F", true},           {"%C2%80", true},
      {"%DF%BF", true},        {"%E0%A0%80", true},     {"%ED%9F%BF", true},     {"%EE%80%80", true},
      {"%F0%90%80%80", true},  {"%F4%8F%BF%BF", true},  {"%80", false},          {"%C3", false},
      {"%C0%AF", false},       {"%C1%BF", false},       {"%E0%9F%BF", false},    {"%ED%A0%80", false},
      {"%F0%8F%BF%BF", false}, {"%F4%90%80%80", false}, {"%F5%80%80%80", false}, {"%FF", false},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(IsWellFormedUtf8(DecodeToken(entry.text)), entry.well_formed) << entry.text;
  }
  // Checks the token maker as well, since the runs above rely on its flag giving well-formed and
  // ill-formed bytes for the same token number.
  for (int token = 0; token < 4; ++token) {
    EXPECT_TRUE(IsWellFormedUtf8(DecodeToken(TokenText(kSeed, token, true))));
    EXPECT_FALSE(IsWellFormedUtf8(DecodeToken(TokenText(kSeed, token, false))));
  }
}

}  // namespace
}  // namespace soak
