// Where plugins get their registrars: implemented by FlutterEngine.
#pragma once

#include <flutter_windows.h>

#include <string>

namespace flutter {

class PluginRegistry {
 public:
  virtual ~PluginRegistry() = default;

  virtual FlutterDesktopPluginRegistrarRef RegistrarForPlugin(const std::string& plugin_name) = 0;
};

}  // namespace flutter
