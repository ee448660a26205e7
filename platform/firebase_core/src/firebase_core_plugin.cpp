/*
 * Keeps a list of apps in memory and answers the host calls from it. One object implements both
 * host interfaces, attaching its channel handlers when built and detaching them when destroyed.
 * Calls look an app up by name through Find, and InitializeApp adds a name only when it is not
 * found, so names stay unique. The pointer Find returns leads into apps_ and must not be used
 * after the list grows or shrinks.
 */
#include "firebase_core/firebase_core_plugin.h"

#include <algorithm>
#include <memory>

namespace firebase_core {

namespace {

// The plugin constants keep their default, and the resource management flag is not reported.
PigeonInitializeResponse ResponseFor(const FirebaseCorePlugin::App& app) {
  PigeonInitializeResponse response;
  response.name = app.name;
  response.options = app.options;
  response.is_automatic_data_collection_enabled = app.automatic_data_collection_enabled;
  return response;
}

FlutterError NoApp(const std::string& app_name) {
  return {kNoAppError, "No Firebase app named \"" + app_name + "\" has been initialized.", flutter::EncodableValue()};
}

}  // namespace

void FirebaseCorePlugin::RegisterWithRegistrar(flutter::PluginRegistrar* registrar) {
  // The registrar owns the plugin, so its messenger must still be usable when the plugin's
  // destructor runs.
  registrar->AddPlugin(std::make_unique<FirebaseCorePlugin>(registrar->messenger()));
}

FirebaseCorePlugin::FirebaseCorePlugin(flutter::BinaryMessenger* messenger) : messenger_(messenger) {
  FirebaseCoreHostApi::SetUp(messenger_, this);
  FirebaseAppHostApi::SetUp(messenger_, this);
}

// The handlers point at this object; a messenger that outlives it must not call them.
FirebaseCorePlugin::~FirebaseCorePlugin() {
  FirebaseCoreHostApi::SetUp(messenger_, nullptr);
  FirebaseAppHostApi::SetUp(messenger_, nullptr);
}

ErrorOr<PigeonInitializeResponse> FirebaseCorePlugin::InitializeApp(const std::string& app_name,
                                                                    const PigeonFirebaseOptions& options) {
  App* app = Find(app_name);
  if (app == nullptr) {
    // Both flags start unset, which is distinct from false, until a setter is called.
    apps_.push_back(App{app_name, options, std::nullopt, std::nullopt});
    app = &apps_.back();
  } else {
    // Initializing a known name again replaces its options but keeps its flags.
    app->options = options;
  }
  return ResponseFor(*app);
}

ErrorOr<std::vector<PigeonInitializeResponse>> FirebaseCorePlugin::InitializeCore() {
  std::vector<PigeonInitializeResponse> responses;
  for (const App& app : apps_) responses.push_back(ResponseFor(app));
  return responses;
}

// Answers with an error on each call, so callers have to supply options through InitializeApp.
ErrorOr<PigeonFirebaseOptions> FirebaseCorePlugin::OptionsFromResource() {
  return FlutterError{kNoOptionsResourceError,
                      "This desktop build has no Firebase options resource; initialize the app with "
                      "explicit options.",
                      flutter::EncodableValue()};
}

std::optional<FlutterError> FirebaseCorePlugin::SetAutomaticDataCollectionEnabled(const std::string& app_name,
                                                                                  bool enabled) {
  App* app = Find(app_name);
  if (app == nullptr) return NoApp(app_name);
  app->automatic_data_collection_enabled = enabled;
  return std::nullopt;
}

std::optional<FlutterError> FirebaseCorePlugin::SetAutomaticResourceManagementEnabled(const std::string& app_name,
                                                                                      bool enabled) {
  App* app = Find(app_name);
  if (app == nullptr) return NoApp(app_name);
  app->automatic_resource_management_enabled = enabled;
  return std::nullopt;
}

std::optional<FlutterError> FirebaseCorePlugin::Delete(const std::string& app_name) {
  App* app = Find(app_name);
  if (app == nullptr) return NoApp(app_name);
  // The pointer's distance from the start is the index: for the third app it is 2. Later apps move
  // down and keep their order.
  apps_.erase(apps_.begin() + (app - apps_.data()));
  return std::nullopt;
}

// Compares names exactly, including case, and gives null when none matches.
FirebaseCorePlugin::App* FirebaseCorePlugin::Find(const std::string& app_name) {
  auto found = std::find_if(apps_.begin(), apps_.end(), [&](const App& app) { return app.name == app_name; });
  return found != apps_.end() ? &*found : nullptr;
}

}  // namespace firebase_core
