// Registration of the firebase_core plugin with an engine's plugin registrar. The program exports
// the function under its C++ (decorated) name.
#pragma once

#include <flutter_windows.h>

#if defined(FIREBASE_CORE_PLUGIN_IMPLEMENTATION)
#define FIREBASE_CORE_PLUGIN_EXPORT __declspec(dllexport)
#else
#define FIREBASE_CORE_PLUGIN_EXPORT
#endif

// Creates a FirebaseCorePlugin owned by the registrar, which answers the six firebase_core
// channels on the registrar's messenger. A null registrar registers nothing.
FIREBASE_CORE_PLUGIN_EXPORT void FirebaseCorePluginCApiRegisterWithRegistrar(
    FlutterDesktopPluginRegistrarRef registrar);
