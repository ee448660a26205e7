#include "plugins/app_plugins.h"

#include <flutter_windows.h>

#include "plugins/app_plugin_list.h"

#define KESTRELA_REGISTRATION_FUNCTION(name) name##RegisterWithRegistrar
#define KESTRELA_NOTHING(name)

// Imported from the plugins' libraries, which the program delay-loads: only the instance binds them,
// and it loads them all before the window opens, so that a missing one stops the start (naming it)
// rather than a plugin silently missing later (host/bundle_libraries.h).
#define KESTRELA_DECLARE_IMPORT(name) \
  __declspec(dllimport) void KESTRELA_REGISTRATION_FUNCTION(name)(FlutterDesktopPluginRegistrarRef registrar);
extern "C" {
KESTRELA_APP_PLUGINS(KESTRELA_DECLARE_IMPORT, KESTRELA_NOTHING, KESTRELA_NOTHING)
}

// Linked into the program (and exported by it, under this C++ name).
#define KESTRELA_DECLARE_LINKED(name) \
  void KESTRELA_REGISTRATION_FUNCTION(name)(FlutterDesktopPluginRegistrarRef registrar);
// The functions are the plugin library's, only declared here: they cannot be given internal linkage.
// NOLINTNEXTLINE(misc-use-internal-linkage)
KESTRELA_APP_PLUGINS(KESTRELA_NOTHING, KESTRELA_DECLARE_LINKED, KESTRELA_NOTHING)

void RegisterAppPlugins(flutter::PluginRegistry* registry) {
  using RegisterFunction = void (*)(FlutterDesktopPluginRegistrarRef);
  struct PluginEntry {
    const char* registrar_name;
    RegisterFunction register_function;  // null: the registrar is requested and dropped
  };
#define KESTRELA_ROW_WITH_FUNCTION(name) {#name, KESTRELA_REGISTRATION_FUNCTION(name)},
#define KESTRELA_ROW_WITHOUT_FUNCTION(name) {#name, nullptr},
  const PluginEntry plugins[] = {
      KESTRELA_APP_PLUGINS(KESTRELA_ROW_WITH_FUNCTION, KESTRELA_ROW_WITH_FUNCTION, KESTRELA_ROW_WITHOUT_FUNCTION)};
  for (const PluginEntry& plugin : plugins) {
    FlutterDesktopPluginRegistrarRef registrar = registry->RegistrarForPlugin(plugin.registrar_name);
    if (plugin.register_function != nullptr) plugin.register_function(registrar);
  }
}
