// The application's plugins, in the order of registration, which is also ascending by registrar
// name. Each row names the registrar; its registration function, if any, is the name followed by
// RegisterWithRegistrar. The list is expanded with one macro per kind of row:
//   IMPORTED(name)  the function comes from the plugin's own library, which only the instance binds
//                   (host/bundle_libraries.h);
//   LINKED(name)    the function is part of the program;
//   NO_FUNCTION(name)  the registrar is requested and dropped.
#pragma once

#define KESTRELA_APP_PLUGINS(IMPORTED, LINKED, NO_FUNCTION) \
  IMPORTED(AppLinksPluginCApi)                              \
  IMPORTED(AudioplayersWindowsPlugin)                       \
  LINKED(FirebaseCorePluginCApi)                            \
  IMPORTED(FlutterSecureStorageWindowsPlugin)               \
  IMPORTED(PermissionHandlerWindowsPlugin)                  \
  IMPORTED(PrintingPlugin)                                  \
  IMPORTED(ScreenRetrieverWindowsPluginCApi)                \
  NO_FUNCTION(SentryFlutterPlugin)                          \
  IMPORTED(TrayManagerPlugin)                               \
  IMPORTED(UrlLauncherWindows)                              \
  IMPORTED(WindowManagerPlugin)
