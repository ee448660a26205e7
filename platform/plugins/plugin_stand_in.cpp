// One stand-in plugin library. Built once per plugin, with PLUGIN_ID set to the plugin's registrar
// name: exports <PLUGIN_ID>RegisterWithRegistrar, which installs a handler on a channel of the
// plugin's own that answers every call as not implemented.
//
// KESTRELA_PLUGIN_REGISTER_MS makes each registration take that long, as a slow plugin on a cold
// machine does, on the thread that registers it.
//
// When the engine destroys its registrar, the plugin traces whether its thread's COM apartment
// still exists: a real plugin releases its COM objects at that moment and needs the apartment.
//
// KESTRELA_PLUGIN_CRASH=<registrar name>:<kind> crashes that plugin as it registers, in one of the
// ways crash_request.h lists.
#include <windows.h>
#include <flutter_windows.h>
#include <objbase.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "crash_request.h"
#include "trace.h"

#define KESTRELA_STRINGIZE_(x) #x
#define KESTRELA_STRINGIZE(x) KESTRELA_STRINGIZE_(x)
#define KESTRELA_CONCAT_(a, b) a##b
#define KESTRELA_CONCAT(a, b) KESTRELA_CONCAT_(a, b)

namespace {

constexpr char kPluginName[] = KESTRELA_STRINGIZE(PLUGIN_ID);

void AnswerNotImplemented(FlutterDesktopMessengerRef messenger, const FlutterDesktopMessage* message, void*) {
  FlutterDesktopMessengerSendResponse(messenger, message->response_handle, nullptr, 0);
}

void OnRegistrarDestroyed(FlutterDesktopPluginRegistrarRef) {
  APTTYPE type{};
  APTTYPEQUALIFIER qualifier{};
  const bool com = SUCCEEDED(CoGetApartmentType(&type, &qualifier));
  trace::Event("plugin_destroyed", {{"plugin", kPluginName}, trace::Field::Raw("com", com ? "true" : "false")});
}

void CrashIfAsked() {
  wchar_t value[96];
  const DWORD length = GetEnvironmentVariableW(L"KESTRELA_PLUGIN_CRASH", value, ARRAYSIZE(value));
  if (length == 0 || length >= ARRAYSIZE(value)) return;
  const std::wstring request(value, length);
  const std::string name = kPluginName;
  const std::wstring prefix = std::wstring(name.begin(), name.end()) + L":";
  if (request.compare(0, prefix.size(), prefix) == 0 && !CrashInTheWay(request.substr(prefix.size()))) {
    std::fputs("KESTRELA_PLUGIN_CRASH: no such kind of crash\n", stderr);
  }
}

std::string HandleText(const void* handle) {
  char text[32];
  std::snprintf(text, sizeof(text), "%p", handle);
  return text;
}

}  // namespace

extern "C" __declspec(dllexport) void KESTRELA_CONCAT(PLUGIN_ID, RegisterWithRegistrar)(
    FlutterDesktopPluginRegistrarRef registrar) {
  char slow[16] = {};
  const DWORD length = GetEnvironmentVariableA("KESTRELA_PLUGIN_REGISTER_MS", slow, sizeof(slow));
  if (length > 0 && length < sizeof(slow)) {
    Sleep(static_cast<DWORD>(std::strtoul(slow, nullptr, 10)));
  }
  trace::Event("registered", {{"plugin", kPluginName}, {"registrar", HandleText(registrar)}});
  CrashIfAsked();
  const std::string channel = std::string("kestrela.stand_in/") + kPluginName;
  FlutterDesktopMessengerSetCallback(FlutterDesktopPluginRegistrarGetMessenger(registrar), channel.c_str(),
                                     AnswerNotImplemented, nullptr);
  FlutterDesktopPluginRegistrarSetDestructionHandler(registrar, OnRegistrarDestroyed);
}
