// A plugin's view of the engine: its messenger, and ownership of the plugin objects.
#pragma once

#include <flutter_windows.h>

#include <map>
#include <memory>
#include <vector>

#include "binary_messenger.h"

namespace flutter {

class Plugin {
 public:
  virtual ~Plugin() = default;
};

class PluginRegistrar {
 public:
  explicit PluginRegistrar(FlutterDesktopPluginRegistrarRef registrar);
  PluginRegistrar(const PluginRegistrar&) = delete;
  PluginRegistrar& operator=(const PluginRegistrar&) = delete;
  virtual ~PluginRegistrar();

  BinaryMessenger* messenger() { return messenger_.get(); }

  // The plugin lives as long as the registrar, that is as long as the engine.
  void AddPlugin(std::unique_ptr<Plugin> plugin);

 private:
  std::unique_ptr<BinaryMessenger> messenger_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
};

// One wrapper object per engine registrar, released when the engine reports the registrar gone.
class PluginRegistrarManager {
 public:
  static PluginRegistrarManager* GetInstance();

  PluginRegistrar* GetRegistrar(FlutterDesktopPluginRegistrarRef registrar);

 private:
  static void OnRegistrarDestroyed(FlutterDesktopPluginRegistrarRef registrar);

  std::map<FlutterDesktopPluginRegistrarRef, std::unique_ptr<PluginRegistrar>> registrars_;
};

}  // namespace flutter
