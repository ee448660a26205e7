// The application stand-in (data/app.so): the peer of the host on the channel "kestrela".
//
// Like a compiled application it runs on the engine's application thread, starts listening on
// "kestrela" only some time after it starts, and answers onTokenReceived as an application's
// handler does (success, once handled). It asks for the sign-in token when it starts and after
// each onTokenReceived, and draws whether it holds one (masked: never the token, nor its length).
// Tests configure it through the environment:
//   KESTRELA_APP_LISTEN_AFTER_MS  it listens on "kestrela" this long after it starts (default
//                                 300, a quick machine's start-up); "never": it never listens
//   KESTRELA_APP_BUSY_MS   its thread is busy this long right after its first frame (a long frame);
//                          the window stays responsive. "forever": its thread never returns
//   KESTRELA_APP_QUIT      "none": closing the window posts no quit message; a number: the exit
//                          code posted (default 0)
//   KESTRELA_APP_BLOCK_MS  block the window's thread this long once the first answer came (a hung
//                          instance)
//   KESTRELA_APP_CALLS     more methods to call on "kestrela" at start, separated by '|', each with
//                          a map as its arguments (probing how the host treats names and arguments)
//   KESTRELA_APP_FRAMES    "never": it never asks for a frame (the window is never shown)
//   KESTRELA_APP_STARTED_AFTER_MS  its start returns to the engine this long after it asked for its
//                          first frame (its own start-up still under way)
//   KESTRELA_APP_CRASH     crash soon after the first frame, or as a token is sent or received (see
//                          crash_request.h)
//   KESTRELA_APP_EXIT_MS   as the process exits, this module holds the exit this long (a library
//                          slow to let go): the window and the engine have gone, the process not
// and can answer as applications do on a bad day:
//   KESTRELA_APP_ANSWER    how its handler answers onTokenReceived: "success" (default), "error",
//                          or "never" (the push is never completed)
//   KESTRELA_APP_HANDLER_AFTER_MS  its onTokenReceived handler is set up only this long after it
//                          listens; until then the method is not implemented (an empty answer,
//                          traced as "unhandled" after the push's "to_app")
//   KESTRELA_APP_CLOSE     "hold:MS": on a close it keeps the window, asks the user, and MS later
//                          closes the window itself (no quit message of its own then)
#include <flutter/encodable_value.h>
#include <flutter/method_result.h>
#include <flutter/standard_method_codec.h>
#include <kestrela_app.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crash_request.h"
#include "trace.h"

namespace {

constexpr char kChannel[] = "kestrela";
constexpr char kOnTokenReceived[] = "onTokenReceived";
constexpr wchar_t kListenAfterMs[] = L"KESTRELA_APP_LISTEN_AFTER_MS";
constexpr DWORD kDefaultListenAfterMs = 300;

enum class Answer { kSuccess, kError, kNever };

std::wstring Environment(const wchar_t* name) {
  wchar_t value[256];
  const DWORD length = GetEnvironmentVariableW(name, value, ARRAYSIZE(value));
  if (length == 0 || length >= ARRAYSIZE(value)) return {};
  return std::wstring(value, length);
}

DWORD Milliseconds(const wchar_t* name, DWORD otherwise) {
  const std::wstring value = Environment(name);
  return value.empty() ? otherwise : static_cast<DWORD>(wcstoul(value.c_str(), nullptr, 10));
}

// Keeps what a reply envelope said, for the trace and the drawing.
class RecordedResult : public flutter::MethodResult<flutter::EncodableValue> {
 public:
  std::string status = "not_implemented";
  std::string value;

 protected:
  void SuccessInternal(const flutter::EncodableValue* result) override {
    status = "success";
    if (result != nullptr) {
      if (const auto* text = std::get_if<std::string>(result)) value = *text;
    }
  }
  void ErrorInternal(const std::string&, const std::string&, const flutter::EncodableValue*) override {
    status = "error";
  }
  void NotImplementedInternal() override { status = "not_implemented"; }
};

// Everything but the atomics belongs to the application's thread.
struct App {
  explicit App(const KestrelaEngineServices* engine_services) : services(engine_services) {}

  const KestrelaEngineServices* services;
  uint64_t next_reply_id = 1;
  std::map<uint64_t, std::string> pending;  // reply id -> method
  DWORD busy_ms = 0;
  bool busy_forever = false;
  bool frames_never = false;
  Answer answer = Answer::kSuccess;
  DWORD handler_after_ms = 0;
  ULONGLONG listening_since = 0;

  // Read by the window's thread.
  std::atomic<bool> holds_token{false};
  std::atomic<bool> answered{false};
  DWORD block_ms = 0;
  bool blocked = false;  // this and the count: the window's thread's own
  int frames_drawn = 0;

  void Call(const std::string& method, std::unique_ptr<flutter::EncodableValue> arguments = nullptr) {
    const flutter::MethodCall<flutter::EncodableValue> call(method, std::move(arguments));
    const auto message = flutter::StandardMethodCodec::GetInstance().EncodeMethodCall(call);
    const uint64_t id = next_reply_id++;
    pending[id] = method;
    services->send(services->engine, kChannel, message->data(), message->size(), id);
  }
};

void Listen(void* context) {
  auto* app = static_cast<App*>(context);
  app->listening_since = GetTickCount64();
  trace::Event("app_listening", {{"channel", kChannel}});
  app->services->listen(app->services->engine, kChannel);
}

}  // namespace

// A crash or a hold as the process exits needs this module loaded until then: the engine lets go of it when it
// is destroyed, so it is pinned.
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, void* reserved) {
  // Read as it loads: the module is pinned for it.
  static DWORD exit_hold_ms = 0;
  if (reason == DLL_PROCESS_ATTACH) exit_hold_ms = Milliseconds(L"KESTRELA_APP_EXIT_MS", 0);
  if (reason == DLL_PROCESS_ATTACH && (CrashRequested(CrashThread::kExit) || exit_hold_ms > 0)) {
    HMODULE pinned = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                       reinterpret_cast<const wchar_t*>(module), &pinned);
  }
  // Only as the process exits, not when the module is let go of.
  if (reason == DLL_PROCESS_DETACH && reserved != nullptr) {
    CrashIfRequested(CrashThread::kExit);
    if (exit_hold_ms > 0) Sleep(exit_hold_ms);
  }
  return TRUE;
}

extern "C" __declspec(dllexport) void* KestrelaAppStart(const KestrelaEngineServices* services, int argc,
                                                        const char* const* argv) {
  auto* app = new App(services);
  app->block_ms = Milliseconds(L"KESTRELA_APP_BLOCK_MS", 0);
  app->busy_ms = Milliseconds(L"KESTRELA_APP_BUSY_MS", 0);
  app->busy_forever = Environment(L"KESTRELA_APP_BUSY_MS") == L"forever";
  app->frames_never = Environment(L"KESTRELA_APP_FRAMES") == L"never";
  const std::wstring answer = Environment(L"KESTRELA_APP_ANSWER");
  app->answer = answer == L"error" ? Answer::kError : answer == L"never" ? Answer::kNever : Answer::kSuccess;
  app->handler_after_ms = Milliseconds(L"KESTRELA_APP_HANDLER_AFTER_MS", 0);

  std::string arguments = "[";
  for (int i = 0; i < argc; ++i) {
    if (i > 0) arguments += ",";
    arguments += "\"" + trace::Hex(argv[i]) + "\"";
  }
  arguments += "]";
  trace::Event("entrypoint", {trace::Field::Raw("args_hex", arguments)});

  app->Call("getInitialToken");
  const std::wstring calls = Environment(L"KESTRELA_APP_CALLS");
  for (size_t start = 0; start < calls.size();) {
    size_t end = calls.find(L'|', start);
    if (end == std::wstring::npos) end = calls.size();
    const std::wstring method = calls.substr(start, end - start);
    flutter::EncodableMap probe{{flutter::EncodableValue("probe"), flutter::EncodableValue(int32_t{1})}};
    app->Call(std::string(method.begin(), method.end()), std::make_unique<flutter::EncodableValue>(probe));
    start = end + 1;
  }

  // Its own start-up takes a while before it listens for the host's messages.
  if (Environment(kListenAfterMs) != L"never") {
    services->post_delayed(services->engine, Listen, app, Milliseconds(kListenAfterMs, kDefaultListenAfterMs));
  }
  if (!app->frames_never) services->schedule_frame(services->engine);
  Sleep(Milliseconds(L"KESTRELA_APP_STARTED_AFTER_MS", 0));
  return app;
}

extern "C" __declspec(dllexport) void KestrelaAppStop(void* app) { delete static_cast<App*>(app); }

extern "C" __declspec(dllexport) void KestrelaAppReceive(void* context, const char* channel, const uint8_t* message,
                                                         size_t size, uint64_t reply_id) {
  auto* app = static_cast<App*>(context);
  const KestrelaEngineServices* services = app->services;
  const auto call = std::string(channel) == kChannel
                        ? flutter::StandardMethodCodec::GetInstance().DecodeMethodCall(message, size)
                        : nullptr;
  if (!call) {
    trace::Event("to_app", {{"channel", channel}, {"method", ""}, {"args_hex", ""}});
    services->respond(services->engine, reply_id, nullptr, 0);
    return;
  }
  std::string arguments;
  if (call->arguments() != nullptr) {
    if (const auto* text = std::get_if<std::string>(call->arguments())) arguments = *text;
  }
  trace::Event("to_app", {{"channel", channel}, {"method", call->method_name()}, {"args_hex", trace::Hex(arguments)}});
  if (call->method_name() == kOnTokenReceived) CrashIfRequested(CrashThread::kTokenReceived);
  if (call->method_name() != kOnTokenReceived) {
    services->respond(services->engine, reply_id, nullptr, 0);
    return;
  }
  if (GetTickCount64() - app->listening_since < app->handler_after_ms) {
    trace::Event("unhandled",
                 {{"channel", channel}, {"method", call->method_name()}, {"args_hex", trace::Hex(arguments)}});
    services->respond(services->engine, reply_id, nullptr, 0);  // no handler for it yet
    return;
  }
  const flutter::StandardMethodCodec& codec = flutter::StandardMethodCodec::GetInstance();
  switch (app->answer) {
    case Answer::kSuccess: {
      // Handled: the host hears so, and the application then asks for the token it now holds.
      const auto handled = codec.EncodeSuccessEnvelope(nullptr);
      services->respond(services->engine, reply_id, handled->data(), handled->size());
      app->Call("getInitialToken");
      return;
    }
    case Answer::kError: {
      const auto failed = codec.EncodeErrorEnvelope("sign_in_failed", "the handler failed");
      services->respond(services->engine, reply_id, failed->data(), failed->size());
      return;
    }
    case Answer::kNever:
      return;  // the push stays open until the engine goes
  }
}

extern "C" __declspec(dllexport) void KestrelaAppReply(void* context, uint64_t reply_id, const uint8_t* reply,
                                                       size_t size) {
  auto* app = static_cast<App*>(context);
  auto pending = app->pending.find(reply_id);
  if (pending == app->pending.end()) return;
  const std::string method = pending->second;
  app->pending.erase(pending);

  RecordedResult result;
  if (size > 0 && !flutter::StandardMethodCodec::GetInstance().DecodeAndProcessResponseEnvelope(reply, size, &result)) {
    result.status = "error";
  }
  trace::Event(
      "reply",
      {{"channel", kChannel}, {"method", method}, {"status", result.status}, {"value_hex", trace::Hex(result.value)}});
  if (method == "getInitialToken" && result.status == "success") {
    app->holds_token = !result.value.empty();
    if (!app->frames_never) app->services->schedule_frame(app->services->engine);
  }
  app->answered = true;
}

extern "C" __declspec(dllexport) void KestrelaAppHostSending(void*, const char* channel, const uint8_t* message,
                                                             size_t size) {
  if (!CrashRequested(CrashThread::kTokenSent) || std::string(channel) != kChannel) return;
  const auto call = flutter::StandardMethodCodec::GetInstance().DecodeMethodCall(message, size);
  if (call && call->method_name() == kOnTokenReceived) CrashIfRequested(CrashThread::kTokenSent);
}

extern "C" __declspec(dllexport) void KestrelaAppFirstFrame(void* context) {
  auto* app = static_cast<App*>(context);
  CrashIfRequested(CrashThread::kApplication);
  // The frame after the first, on which the window's thread crashes or blocks as asked.
  if (CrashRequested(CrashThread::kWindow) || app->block_ms > 0) {
    app->services->schedule_frame(app->services->engine);
  }
  if (app->busy_forever) {
    trace::Event("app_busy", {{"ms", "forever"}});
    // Stuck in a loop: nothing, not even the engine's end, gets this thread back.
    for (;;) Sleep(INFINITE);
  }
  if (app->busy_ms > 0) {
    trace::Event("app_busy", {{"ms", static_cast<long long>(app->busy_ms)}});
    // A long frame: a production engine cannot cut it short, not even when it is destroyed.
    Sleep(app->busy_ms);
    trace::Event("app_idle");
  }
}

extern "C" __declspec(dllexport) void KestrelaAppDraw(void* context, HDC dc, int width, int height) {
  auto* app = static_cast<App*>(context);
  // Not on the first frame either, so that the window is shown before it crashes.
  if (app->frames_drawn > 0) CrashIfRequested(CrashThread::kWindow);
  // Not on the first frame, so that the window is shown before it stops answering.
  if (app->block_ms > 0 && app->answered && app->frames_drawn > 0 && !app->blocked) {
    app->blocked = true;
    Sleep(app->block_ms);  // what a hung instance looks like to the rest of the system
  }
  ++app->frames_drawn;
  RECT all{0, 0, width, height};
  HBRUSH background = CreateSolidBrush(RGB(0xF4, 0xF7, 0xF8));
  FillRect(dc, &all, background);
  DeleteObject(background);

  SetBkMode(dc, TRANSPARENT);
  HFONT title =
      CreateFontW(-48, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0, CLEARTYPE_QUALITY, 0, L"Segoe UI");
  HGDIOBJ previous = SelectObject(dc, title);
  SetTextColor(dc, RGB(0x0F, 0x76, 0x6E));
  RECT line{40, 40, width, 120};
  DrawTextW(dc, L"Kestrela", -1, &line, DT_LEFT | DT_SINGLELINE);
  SelectObject(dc, previous);
  DeleteObject(title);

  HFONT body = CreateFontW(-24, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0, CLEARTYPE_QUALITY, 0,
                           L"Segoe UI");
  previous = SelectObject(dc, body);
  SetTextColor(dc, RGB(0x33, 0x33, 0x33));
  line = RECT{40, 130, width, 170};
  DrawTextW(dc,
            app->holds_token.load() ? L"Signed in: sign-in token \x2022\x2022\x2022\x2022\x2022\x2022\x2022\x2022"
                                    : L"Not signed in: no sign-in token",
            -1, &line, DT_LEFT | DT_SINGLELINE);
  SelectObject(dc, previous);
  DeleteObject(body);
}

extern "C" __declspec(dllexport) KestrelaCloseAction KestrelaAppOnClose(void*, int* exit_code, uint32_t* hold_ms) {
  // Read here, on the window's thread, rather than from the application's state.
  const std::wstring close = Environment(L"KESTRELA_APP_CLOSE");
  constexpr wchar_t kHold[] = L"hold:";
  if (close.rfind(kHold, 0) == 0) {
    *hold_ms = static_cast<uint32_t>(wcstoul(close.c_str() + wcslen(kHold), nullptr, 10));
    return kKestrelaCloseHold;
  }
  const std::wstring quit = Environment(L"KESTRELA_APP_QUIT");
  *exit_code = quit.empty() || quit == L"none" ? 0 : static_cast<int>(wcstol(quit.c_str(), nullptr, 10));
  return quit != L"none" ? kKestrelaCloseAndQuit : kKestrelaClose;
}
