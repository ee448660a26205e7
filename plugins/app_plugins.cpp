#include "plugins/app_plugins.h"

#include <flutter_windows.h>

// Bound when the program loads: a missing plugin library stops the start, rather than a plugin
// silently missing later.
extern "C" {
__declspec(dllimport) void AppLinksPluginCApiRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar);
__declspec(dllimport) void AudioplayersWindowsPluginRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar);
__declspec(dllimport) void FlutterSecureStorageWindowsPluginRegisterWithRegistrar(
    FlutterDesktopPluginRegistrarRef registrar);
__declspec(dllimport) void PermissionHandlerWindowsPluginRegisterWithRegistrar(
    FlutterDesktopPluginRegistrarRef registrar);
__declspec(dllimport) void PrintingPluginRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar);
__declspec(dllimport) void ScreenRetrieverWindowsPluginCApiRegisterWithRegistrar(
    FlutterDesktopPluginRegistrarRef registrar);
__declspec(dllimport) void TrayManagerPluginRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar);
__declspec(dllimport) void UrlLauncherWindowsRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar);
__declspec(dllimport) void WindowManagerPluginRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar);
}

// Linked into the program (and exported by it, under this C++ name).
void FirebaseCorePluginCApiRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar);

void RegisterAppPlugins(flutter::PluginRegistry* registry) {
  using RegisterFunction = void (*)(FlutterDesktopPluginRegistrarRef);
  struct PluginEntry {
    const char* registrar_name;
    RegisterFunction register_function;  // null: the registrar is requested and dropped
  };
  // Ascending by registrar name, which is also the order of registration.
  const PluginEntry plugins[] = {
      {"AppLinksPluginCApi", AppLinksPluginCApiRegisterWithRegistrar},
      {"AudioplayersWindowsPlugin", AudioplayersWindowsPluginRegisterWithRegistrar},
      {"FirebaseCorePluginCApi", FirebaseCorePluginCApiRegisterWithRegistrar},
      {"FlutterSecureStorageWindowsPlugin", FlutterSecureStorageWindowsPluginRegisterWithRegistrar},
      {"PermissionHandlerWindowsPlugin", PermissionHandlerWindowsPluginRegisterWithRegistrar},
      {"PrintingPlugin", PrintingPluginRegisterWithRegistrar},
      {"ScreenRetrieverWindowsPluginCApi", ScreenRetrieverWindowsPluginCApiRegisterWithRegistrar},
      {"SentryFlutterPlugin", nullptr},
      {"TrayManagerPlugin", TrayManagerPluginRegisterWithRegistrar},
      {"UrlLauncherWindows", UrlLauncherWindowsRegisterWithRegistrar},
      {"WindowManagerPlugin", WindowManagerPluginRegisterWithRegistrar},
  };
  for (const PluginEntry& plugin : plugins) {
    FlutterDesktopPluginRegistrarRef registrar = registry->RegistrarForPlugin(plugin.registrar_name);
    if (plugin.register_function != nullptr) plugin.register_function(registrar);
  }
}
