// An engine made from its properties: the registry for plugins and the carrier of the messenger.
#pragma once

#include <flutter_windows.h>

#include <functional>
#include <memory>
#include <string>

#include "binary_messenger.h"
#include "plugin_registry.h"

namespace flutter {

class FlutterEngine : public PluginRegistry {
 public:
  // The properties' strings are copied by the engine; they need not outlive this call.
  explicit FlutterEngine(const FlutterDesktopEngineProperties& properties);
  FlutterEngine(const FlutterEngine&) = delete;
  FlutterEngine& operator=(const FlutterEngine&) = delete;
  ~FlutterEngine() override;

  FlutterDesktopPluginRegistrarRef RegistrarForPlugin(const std::string& plugin_name) override;

  // Null when the engine could not be created.
  BinaryMessenger* messenger() { return messenger_.get(); }

  void ReloadSystemFonts();

  // Runs once, when the next frame is ready.
  void SetNextFrameCallback(std::function<void()> callback);

 private:
  friend class FlutterViewController;

  // Hands the engine to a view controller, which destroys it from then on. The handle stays usable.
  FlutterDesktopEngineRef RelinquishEngine();

  static void OnNextFrame(void* user_data);

  FlutterDesktopEngineRef engine_ = nullptr;
  bool owns_engine_ = true;
  std::unique_ptr<BinaryMessenger> messenger_;
  std::function<void()> next_frame_callback_;
};

}  // namespace flutter
