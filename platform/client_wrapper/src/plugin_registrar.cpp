/*
 * Keeps one C++ registrar for each engine registrar handle: made at the first request, then
 * dropped, along with the plugins it owns, when the engine reports the handle destroyed.
 */
#include "flutter/plugin_registrar.h"

#include "binary_messenger_impl.h"

namespace flutter {

PluginRegistrar::PluginRegistrar(FlutterDesktopPluginRegistrarRef registrar)
    : messenger_(std::make_unique<BinaryMessengerImpl>(FlutterDesktopPluginRegistrarGetMessenger(registrar))) {}

// Plugins go first: they may still hold channels on the messenger.
PluginRegistrar::~PluginRegistrar() { plugins_.clear(); }

void PluginRegistrar::AddPlugin(std::unique_ptr<Plugin> plugin) { plugins_.push_back(std::move(plugin)); }

PluginRegistrarManager* PluginRegistrarManager::GetInstance() {
  static PluginRegistrarManager instance;
  return &instance;
}

PluginRegistrar* PluginRegistrarManager::GetRegistrar(FlutterDesktopPluginRegistrarRef registrar) {
  auto& wrapper = registrars_[registrar];
  if (!wrapper) {
    wrapper = std::make_unique<PluginRegistrar>(registrar);
    // Set once, when the wrapper is made. Without it the map would keep a dead handle, and a later
    // registrar at the same address would get the old wrapper.
    FlutterDesktopPluginRegistrarSetDestructionHandler(registrar, OnRegistrarDestroyed);
  }
  return wrapper.get();
}

void PluginRegistrarManager::OnRegistrarDestroyed(FlutterDesktopPluginRegistrarRef registrar) {
  GetInstance()->registrars_.erase(registrar);
}

}  // namespace flutter
