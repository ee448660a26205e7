// The plugin set against the stand-in engine: which registrars are asked for, in which order, and
// which plugin gets which one.
#include <windows.h>
#include <objbase.h>

#include <flutter/flutter_engine.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "plugins/app_plugins.h"
#include "support/bundle_engine.h"
#include "support/kestrela_process.h"

using testing_support::BundleEngineProperties;
using testing_support::EventsNamed;
using testing_support::ReadTrace;
using testing_support::TempFilePath;
using testing_support::TraceEvent;

namespace {

// The order matters twice. The first test compares it element by element with the order of the
// requests, and the second compares a filtered copy with a sorted list, so the names must also
// stay in ascending byte order.
const std::vector<std::string> kTable = {"AppLinksPluginCApi",
                                         "AudioplayersWindowsPlugin",
                                         "FirebaseCorePluginCApi",
                                         "FlutterSecureStorageWindowsPlugin",
                                         "PermissionHandlerWindowsPlugin",
                                         "PrintingPlugin",
                                         "ScreenRetrieverWindowsPluginCApi",
                                         "SentryFlutterPlugin",
                                         "TrayManagerPlugin",
                                         "UrlLauncherWindows",
                                         "WindowManagerPlugin"};

TEST(AppPlugins, ElevenRegistrarsInOrderTenRegistrationsEachWithItsOwn) {
  const std::wstring trace_path = TempFilePath(L"kpl");
  SetEnvironmentVariableW(L"KESTRELA_TRACE", trace_path.c_str());
  {
    // The engine lives only inside this block, so the trace variable is set before it is built and
    // cleared after it is destroyed. The trace read afterwards therefore covers its whole life.
    const FlutterDesktopEngineProperties properties = BundleEngineProperties();
    flutter::FlutterEngine engine(properties);
    ASSERT_NE(engine.messenger(), nullptr);
    RegisterAppPlugins(&engine);
  }
  SetEnvironmentVariableW(L"KESTRELA_TRACE", nullptr);
  const std::vector<TraceEvent> events = ReadTrace(trace_path);
  DeleteFileW(trace_path.c_str());

  std::vector<std::string> requested;
  std::map<std::string, std::string> handles;  // registrar name -> handle
  for (const TraceEvent& registrar : EventsNamed(events, "registrar")) {
    requested.push_back(registrar.at("name"));
    // A name requested twice would overwrite its handle here, but the extra entry in `requested`
    // would still fail the comparison with the table.
    handles[registrar.at("name")] = registrar.at("handle");
  }
  EXPECT_EQ(requested, kTable);

  std::vector<std::string> registered;
  for (const TraceEvent& plugin : EventsNamed(events, "registered")) {
    registered.push_back(plugin.at("plugin"));
    // For a plugin whose registrar was never requested, `operator[]` inserts an empty handle, so
    // the mismatch is reported under the plugin's name instead of throwing.
    EXPECT_EQ(plugin.at("registrar"), handles[plugin.at("plugin")]) << plugin.at("plugin");
  }
  std::vector<std::string> expected = kTable;
  // The index counts from zero and is tied to the table: a name added or removed before this entry
  // shifts it.
  expected.erase(expected.begin() + 7);  // SentryFlutterPlugin: requested, never registered
  EXPECT_EQ(registered, expected);
  std::set<std::string> distinct;
  for (const auto& [name, handle] : handles) distinct.insert(handle);
  // The set merges equal handles, so two names sharing one registrar would leave 10.
  EXPECT_EQ(distinct.size(), 11u);  // every name its own registrar
}

// Real plugins release COM objects when their registrar ends, so the stand-ins report whether the
// apartment was still there. Checked both ways, so that the report cannot be a constant.
TEST(AppPlugins, EveryLoadedPluginReportsItsEndAndWhetherCOMWasStillThere) {
  struct Case {
    const char* name;
    bool com_outlives_engine;
  };
  const Case cases[] = {{"engine ends first", true}, {"COM ends first", false}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::wstring trace_path = TempFilePath(L"kpd");
    SetEnvironmentVariableW(L"KESTRELA_TRACE", trace_path.c_str());
    // S_FALSE would mean that COM was already initialised on this thread. The single
    // CoUninitialize of each case would then not end the apartment, and the second case would
    // prove nothing.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    {
      const FlutterDesktopEngineProperties properties = BundleEngineProperties();
      flutter::FlutterEngine engine(properties);
      ASSERT_NE(engine.messenger(), nullptr);
      RegisterAppPlugins(&engine);
      // The engine is still alive here and is destroyed at the closing brace, so its plugins end
      // after COM has gone.
      if (!test.com_outlives_engine) CoUninitialize();
      // With no plugin ended yet, the events read after the block must come from the engine's
      // teardown.
      EXPECT_TRUE(EventsNamed(ReadTrace(trace_path), "plugin_destroyed").empty());
    }
    if (test.com_outlives_engine) CoUninitialize();
    SetEnvironmentVariableW(L"KESTRELA_TRACE", nullptr);
    const std::vector<TraceEvent> ended = EventsNamed(ReadTrace(trace_path), "plugin_destroyed");
    DeleteFileW(trace_path.c_str());

    std::vector<std::string> plugins;
    for (const TraceEvent& plugin : ended) {
      plugins.push_back(plugin.at("plugin"));
      EXPECT_EQ(plugin.at("com"), test.com_outlives_engine ? "true" : "false") << plugin.at("plugin");
    }
    // Sorting leaves the order of destruction unchecked, while a missing or repeated plugin still
    // fails.
    std::sort(plugins.begin(), plugins.end());
    // The nine plugin libraries: firebase_core is part of the program, and Sentry has no plugin.
    std::vector<std::string> libraries;
    // The predicate names what is left out: 11 names less these 2 give 9, still in the table's
    // sorted order.
    std::remove_copy_if(kTable.begin(), kTable.end(), std::back_inserter(libraries), [](const std::string& name) {
      return name == "FirebaseCorePluginCApi" || name == "SentryFlutterPlugin";
    });
    EXPECT_EQ(plugins, libraries);
  }
}

}  // namespace
