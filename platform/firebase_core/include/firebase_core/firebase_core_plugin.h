// FirebaseCorePlugin: the firebase_core plugin's native half, keeping the application's Firebase
// apps in memory. Nothing reaches a Firebase service.
#pragma once

#include <flutter/binary_messenger.h>
#include <flutter/plugin_registrar.h>

#include <optional>
#include <string>
#include <vector>

#include "firebase_core/firebase_core_messages.h"

namespace firebase_core {

class FirebaseCorePlugin : public flutter::Plugin, public FirebaseCoreHostApi, public FirebaseAppHostApi {
 public:
  struct App {
    std::string name;
    PigeonFirebaseOptions options;
    // Both unset until the application sets them.
    std::optional<bool> automatic_data_collection_enabled;
    std::optional<bool> automatic_resource_management_enabled;
  };

  // Hands a new plugin to |registrar|, which owns it from then on.
  static void RegisterWithRegistrar(flutter::PluginRegistrar* registrar);

  // Answers the six channels on |messenger| until destroyed; |messenger| must outlive the plugin.
  explicit FirebaseCorePlugin(flutter::BinaryMessenger* messenger);
  ~FirebaseCorePlugin() override;
  FirebaseCorePlugin(const FirebaseCorePlugin&) = delete;
  FirebaseCorePlugin& operator=(const FirebaseCorePlugin&) = delete;

  // In the order in which they were first initialized.
  const std::vector<App>& apps() const { return apps_; }

  // Initializing an app that exists already replaces its options and keeps its flags and place.
  ErrorOr<PigeonInitializeResponse> InitializeApp(const std::string& app_name,
                                                  const PigeonFirebaseOptions& options) override;
  ErrorOr<std::vector<PigeonInitializeResponse>> InitializeCore() override;
  // Always an error: a desktop build has no options resource to read.
  ErrorOr<PigeonFirebaseOptions> OptionsFromResource() override;

  std::optional<FlutterError> SetAutomaticDataCollectionEnabled(const std::string& app_name, bool enabled) override;
  std::optional<FlutterError> SetAutomaticResourceManagementEnabled(const std::string& app_name, bool enabled) override;
  std::optional<FlutterError> Delete(const std::string& app_name) override;

 private:
  App* Find(const std::string& app_name);

  flutter::BinaryMessenger* messenger_;
  std::vector<App> apps_;
};

}  // namespace firebase_core
