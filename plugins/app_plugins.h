// The application's platform plugins, attached to a running engine.
#pragma once

#include <flutter/plugin_registry.h>

// Asks the registry for each plugin's registrar, in a fixed order, and registers the plugin with it.
// Runs once per engine.
void RegisterAppPlugins(flutter::PluginRegistry* registry);
