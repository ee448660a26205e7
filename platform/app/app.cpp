// The application stand-in (data/app.so): the peer of the host on the channel "kestrela".
//
// It asks for the sign-in token when it starts and after each onTokenReceived, and draws whether it
// holds one (masked: never the token, nor its length). Tests configure it through the environment:
//   KESTRELA_APP_QUIT      "none": closing the window posts no quit message; a number: the exit
//                          code posted (default 0)
//   KESTRELA_APP_BLOCK_MS  block the UI thread this long after the first answer (a hung instance)
//   KESTRELA_APP_CALLS     more methods to call on "kestrela" at start, separated by '|', each with
//                          a map as its arguments (probing how the host treats names and arguments)
//   KESTRELA_APP_CRASH     crash soon after the first frame (see crash_request.h)
#include <flutter/encodable_value.h>
#include <flutter/method_result.h>
#include <flutter/standard_method_codec.h>
#include <kestrela_app.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crash_request.h"
#include "trace.h"

namespace {

constexpr char kChannel[] = "kestrela";

std::wstring Environment(const wchar_t* name) {
  wchar_t value[256];
  const DWORD length = GetEnvironmentVariableW(name, value, ARRAYSIZE(value));
  if (length == 0 || length >= ARRAYSIZE(value)) return {};
  return std::wstring(value, length);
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

struct App {
  explicit App(const KestrelaEngineServices* engine_services) : services(engine_services) {}

  const KestrelaEngineServices* services;
  uint64_t next_reply_id = 1;
  std::map<uint64_t, std::string> pending;  // reply id -> method
  bool holds_token = false;
  bool answered = false;
  bool posts_quit = true;
  int quit_code = 0;
  DWORD block_ms = 0;

  void Call(const std::string& method, std::unique_ptr<flutter::EncodableValue> arguments = nullptr) {
    const flutter::MethodCall<flutter::EncodableValue> call(method, std::move(arguments));
    const auto message = flutter::StandardMethodCodec::GetInstance().EncodeMethodCall(call);
    const uint64_t id = next_reply_id++;
    pending[id] = method;
    services->send(services->engine, kChannel, message->data(), message->size(), id);
  }
};

}  // namespace

extern "C" __declspec(dllexport) void* KestrelaAppStart(const KestrelaEngineServices* services, int argc,
                                                        const char* const* argv) {
  auto* app = new App(services);
  const std::wstring quit = Environment(L"KESTRELA_APP_QUIT");
  if (quit == L"none") {
    app->posts_quit = false;
  } else if (!quit.empty()) {
    app->quit_code = static_cast<int>(wcstol(quit.c_str(), nullptr, 10));
  }
  const std::wstring block = Environment(L"KESTRELA_APP_BLOCK_MS");
  if (!block.empty()) app->block_ms = static_cast<DWORD>(wcstoul(block.c_str(), nullptr, 10));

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
  return app;
}

extern "C" __declspec(dllexport) void KestrelaAppStop(void* app) { delete static_cast<App*>(app); }

extern "C" __declspec(dllexport) void KestrelaAppReceive(void* context, const char* channel, const uint8_t* message,
                                                         size_t size) {
  auto* app = static_cast<App*>(context);
  if (std::string(channel) != kChannel) return;
  const auto call = flutter::StandardMethodCodec::GetInstance().DecodeMethodCall(message, size);
  if (!call) {
    trace::Event("to_app", {{"channel", channel}, {"method", ""}, {"args_hex", ""}});
    return;
  }
  std::string arguments;
  if (call->arguments() != nullptr) {
    if (const auto* text = std::get_if<std::string>(call->arguments())) arguments = *text;
  }
  trace::Event("to_app", {{"channel", channel}, {"method", call->method_name()}, {"args_hex", trace::Hex(arguments)}});
  if (call->method_name() == "onTokenReceived") app->Call("getInitialToken");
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
    app->services->schedule_frame(app->services->engine);
  }
  if (!app->answered && app->block_ms > 0) {
    app->answered = true;
    Sleep(app->block_ms);  // what a hung application looks like to the rest of the system
  }
  app->answered = true;
}

extern "C" __declspec(dllexport) void KestrelaAppDraw(void* context, HDC dc, int width, int height) {
  auto* app = static_cast<App*>(context);
  // Crash requests for the window's thread run here, on the frame after the first one.
  static int frames = 0;
  if (++frames == 1) app->services->schedule_frame(app->services->engine);
  if (frames == 2) CrashIfRequested(CrashThread::kWindow);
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
            app->holds_token ? L"Signed in: sign-in token \x2022\x2022\x2022\x2022\x2022\x2022\x2022\x2022"
                             : L"Not signed in: no sign-in token",
            -1, &line, DT_LEFT | DT_SINGLELINE);
  SelectObject(dc, previous);
  DeleteObject(body);
}

extern "C" __declspec(dllexport) bool KestrelaAppOnClose(void* context, int* exit_code) {
  auto* app = static_cast<App*>(context);
  *exit_code = app->quit_code;
  return app->posts_quit;
}
