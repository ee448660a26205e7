// Where the user left the window: its normal (restored) rectangle in logical pixels, the monitor
// it was on with that monitor's DPI, and whether it was maximised. Kept per user in the registry
// as one binary value, so that a write is whole or not at all; the next start opens there.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// Under HKEY_CURRENT_USER: Windows' place for a program's own per-user settings.
inline constexpr wchar_t kWindowPlacementKey[] = L"Software\\Kestrela Labs\\Kestrela\\Window";
inline constexpr wchar_t kWindowPlacementValue[] = L"Placement";

struct WindowPlacement {
  // The normal rectangle, frame included, in logical pixels (96 DPI is scale 1.0), its origin
  // relative to the top left of the monitor it was on.
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  RECT monitor{};     // that monitor, in screen pixels: how it is recognised at the next start
  uint32_t dpi = 96;  // that monitor's DPI then
  bool maximized = false;
};

// The stored form: a version, then the fields above as 32-bit little-endian values (the flag as a
// bit set). Any other size, version or a value out of range is not a placement.
inline constexpr uint32_t kWindowPlacementVersion = 1;
inline constexpr size_t kWindowPlacementRecordBytes = 11 * sizeof(uint32_t);

std::vector<uint8_t> SerializeWindowPlacement(const WindowPlacement& placement);
std::optional<WindowPlacement> ParseWindowPlacement(const uint8_t* data, size_t size);

// A monitor as the next start finds it, in screen pixels.
struct MonitorArea {
  RECT monitor{};
  RECT work{};  // without the taskbar and docked toolbars
  uint32_t dpi = 96;
};

// Where the window goes, in screen pixels.
struct ScreenPlacement {
  RECT normal{};
  bool maximized = false;
};

// Puts a saved placement on the monitors there are now. On its own monitor (same screen
// rectangle) it keeps its place and logical size, scaled by the monitor's DPI now; when that
// monitor is gone, or the title bar would lie out of reach of its work area, the rectangle is moved
// (and shrunk when needed) into the work area of the nearest monitor. No value without monitors.
std::optional<ScreenPlacement> PlaceOnMonitors(const WindowPlacement& saved, const std::vector<MonitorArea>& monitors);

// The saved placement of a window on the monitor it is on: the inverse of PlaceOnMonitors.
WindowPlacement PlacementOnMonitor(const RECT& normal, bool maximized, const MonitorArea& monitor);

// The registry side, under HKEY_CURRENT_USER\key. Load gives no value when nothing usable is
// stored; Save writes the one value, true when it was written.
std::optional<WindowPlacement> LoadWindowPlacement(const wchar_t* key);
bool SaveWindowPlacement(const wchar_t* key, const WindowPlacement& placement);

// The system side: the monitors there are now, and the window's placement as it would be saved.
std::vector<MonitorArea> CurrentMonitors();
std::optional<WindowPlacement> CurrentWindowPlacement(HWND window);
