/*
 * Joins the engine's C registration call to the C++ plugin: it traces the registrar's address,
 * then passes the registrar's C++ wrapper on to FirebaseCorePlugin.
 */
#include "firebase_core/firebase_core_plugin_c_api.h"

#include <flutter/plugin_registrar.h>

#include <cstdio>
#include <string>

#include "firebase_core/firebase_core_plugin.h"
#include "trace.h"

FIREBASE_CORE_PLUGIN_EXPORT void FirebaseCorePluginCApiRegisterWithRegistrar(
    FlutterDesktopPluginRegistrarRef registrar) {
  // Checked before tracing, so a null registrar leaves no "registered" event either.
  if (registrar == nullptr) return;
  char handle[32];
  std::snprintf(handle, sizeof(handle), "%p", static_cast<void*>(registrar));
  trace::Event("registered", {{"plugin", "FirebaseCorePluginCApi"}, {"registrar", handle}});
  firebase_core::FirebaseCorePlugin::RegisterWithRegistrar(
      flutter::PluginRegistrarManager::GetInstance()->GetRegistrar(registrar));
}
