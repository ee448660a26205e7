// What the engine is started from: the application's data files and its entry point.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ProjectDescription {
  // The three paths are the data directory's name plus a fixed file name: relative, so the
  // embedding finds them beside the program file.
  explicit ProjectDescription(const std::wstring& data_directory)
      : asset_directory(data_directory + L"\\flutter_assets"),
        icu_data_file(data_directory + L"\\icudtl.dat"),
        aot_library_file(data_directory + L"\\app.so") {}

  std::wstring asset_directory;
  std::wstring icu_data_file;
  std::wstring aot_library_file;
  std::string entry_point_name;                    // empty: the application's default entry point
  std::vector<std::string> entry_point_arguments;  // UTF-8
  int32_t engine_option_1 = 0;
  int32_t engine_option_2 = 0;
};
