// The engine properties of the program's own data folder, for tests that run the stand-in engine
// in-process from the bin folder (where the bundle's data files are laid out too).
#pragma once

#include <flutter_windows.h>

namespace testing_support {

inline FlutterDesktopEngineProperties BundleEngineProperties() {
  FlutterDesktopEngineProperties properties{};
  properties.assets_path = L"data\\flutter_assets";
  properties.icu_data_path = L"data\\icudtl.dat";
  properties.aot_library_path = L"data\\app.so";
  properties.dart_entrypoint = "";
  return properties;
}

}  // namespace testing_support
