// The installer as a user meets it: install silently, open kestrela: links the way a browser hands
// them to Windows (ShellExecuteExW), upgrade, refuse a downgrade, close a running Kestrela (and
// start it again after an upgrade), uninstall without a trace. Runs in a Wine prefix of its own (see in_fresh_prefix),
// so that the installation starts from a clean user profile.
#include <windows.h>
#include <knownfolders.h>
#include <msi.h>
#include <objbase.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/win32_handles.h"
#include "support/kestrela_process.h"
#include "support/test_support.h"
#include "window/window_names.h"
#include "window/window_placement.h"

using namespace testing_support;

namespace {

constexpr wchar_t kVersion[] = L"" KESTRELA_VERSION;
constexpr wchar_t kOlderVersion[] = L"" KESTRELA_OLDER_VERSION;
constexpr wchar_t kPublisher[] = L"" KESTRELA_PUBLISHER;
constexpr wchar_t kUpgradeCode[] = L"{" KESTRELA_UPGRADE_CODE L"}";
constexpr wchar_t kSchemeKey[] = L"Software\\Classes\\kestrela";
constexpr wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

constexpr DWORD kMsiexecTimeoutMs = 120000;
constexpr DWORD kStartTimeoutMs = 20000;
constexpr DWORD kHandoffBoundMs = 25000;
// Longer than the installer's bound for Kestrela to end, and its wait with it: an instance whose
// exit holds this long is still there when the installer gives up.
constexpr DWORD kPastTheCloseBoundMs = 20000;

// As long as Kestrela's own end may take: an exit held this long ends well within the bound.
constexpr wchar_t kSlowEndMs[] = L"5000";

constexpr char kNotClosedMessage[] =
    "Kestrela is running (kestrela.exe) and did not close within 15 seconds. Close Kestrela and try again; nothing "
    "has been changed.";

// --- where things are ---------------------------------------------------------------------------

std::wstring BuildDirectory() {
  const std::wstring bin = BinDirectory();
  return bin.substr(0, bin.find_last_of(L"\\/"));
}

std::wstring Msi() { return BuildDirectory() + L"\\dist\\kestrela-" + kVersion + L"-x64.msi"; }
std::wstring OlderMsi() { return BuildDirectory() + L"\\installer-test\\kestrela-" + kOlderVersion + L"-x64.msi"; }
std::wstring OlderBundleDirectory() { return BuildDirectory() + L"\\installer-test\\older-bundle"; }

std::wstring KnownFolder(const KNOWNFOLDERID& id) {
  wchar_t* path = nullptr;
  std::wstring result;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path))) result = path;
  CoTaskMemFree(path);
  return result;
}

std::wstring ProgramsDirectory() { return KnownFolder(FOLDERID_LocalAppData) + L"\\Programs"; }
std::wstring InstallDirectory() { return ProgramsDirectory() + L"\\Kestrela"; }
std::wstring InstalledProgram() { return InstallDirectory() + L"\\kestrela.exe"; }
std::wstring StartMenuShortcut() { return KnownFolder(FOLDERID_Programs) + L"\\Kestrela.lnk"; }

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Every folder and file under `root`, by relative path: folders end with a backslash and map to 0,
// files map to a digest of their content.
using Tree = std::map<std::wstring, uint64_t>;

void AddTree(const std::wstring& root, const std::wstring& relative, Tree& tree) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((root + L"\\" + relative + L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      tree[relative + name + L"\\"] = 0;
      AddTree(root, relative + name + L"\\", tree);
    } else {
      uint64_t digest = 14695981039346656037ull;  // FNV-1a
      for (unsigned char byte : ReadFileBytes(root + L"\\" + relative + name)) {
        digest = (digest ^ byte) * 1099511628211ull;
      }
      tree[relative + name] = digest;
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

Tree TreeOf(const std::wstring& root) {
  Tree tree;
  AddTree(root, L"", tree);
  return tree;
}

// --- registry -----------------------------------------------------------------------------------

std::optional<std::wstring> RegistryString(HKEY root, const std::wstring& key, const wchar_t* name) {
  constexpr DWORD kFlags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
  DWORD size = 0;
  if (RegGetValueW(root, key.c_str(), name, kFlags, nullptr, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (RegGetValueW(root, key.c_str(), name, kFlags, nullptr, value.data(), &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  value.resize(wcslen(value.c_str()));
  return value;
}

// The values under a key that hold a DWORD, by name (none when the key is missing).
std::map<std::wstring, DWORD> DwordValues(HKEY root, const std::wstring& key) {
  std::map<std::wstring, DWORD> values;
  HKEY opened = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return values;
  for (DWORD index = 0;; ++index) {
    wchar_t name[MAX_PATH + 1];
    DWORD name_size = ARRAYSIZE(name);
    DWORD type = 0;
    DWORD value = 0;
    DWORD value_size = sizeof(value);
    const LSTATUS status =
        RegEnumValueW(opened, index, name, &name_size, nullptr, &type, reinterpret_cast<BYTE*>(&value), &value_size);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status == ERROR_SUCCESS && type == REG_DWORD) values[name] = value;
  }
  RegCloseKey(opened);
  return values;
}

// Where Windows Error Reporting finds the runtime exception modules a user lets programs register.
constexpr wchar_t kErrorReportingModulesKey[] =
    L"Software\\Microsoft\\Windows\\Windows Error Reporting\\RuntimeExceptionHelperModules";

bool KeyExists(HKEY root, const std::wstring& key) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return false;
  RegCloseKey(opened);
  return true;
}

class RegistryKey {
 public:
  RegistryKey() = default;
  ~RegistryKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// Wine looks link schemes up in the machine's classes only, where Windows merges the user's in
// too: the test, never the installer, copies the user's key there after installing.
void MirrorSchemeIntoMachineClasses() {
  RegistryKey source;
  RegistryKey target;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kSchemeKey, 0, KEY_READ, source.out()), ERROR_SUCCESS);
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSchemeKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, target.out(), nullptr),
      ERROR_SUCCESS);
  ASSERT_EQ(RegCopyTreeW(source.get(), nullptr, target.get()), ERROR_SUCCESS);
}

void RemoveSchemeMirror() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSchemeKey); }

// The Add/Remove Programs entries named "Kestrela", the user's and the machine's (where Wine
// writes them, even for a per-user installation): each as value name -> value.
std::vector<std::map<std::wstring, std::wstring>> UninstallEntries() {
  std::vector<std::map<std::wstring, std::wstring>> entries;
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    RegistryKey uninstall;
    if (RegOpenKeyExW(root, kUninstallKey, 0, KEY_READ, uninstall.out()) != ERROR_SUCCESS) continue;
    for (DWORD i = 0;; ++i) {
      wchar_t name[256];
      DWORD size = 256;
      if (RegEnumKeyExW(uninstall.get(), i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      const std::wstring key = std::wstring(kUninstallKey) + L"\\" + name;
      if (RegistryString(root, key, L"DisplayName") != L"Kestrela") continue;
      std::map<std::wstring, std::wstring> entry;
      for (const wchar_t* value : {L"DisplayVersion", L"Publisher", L"UninstallString", L"InstallLocation"}) {
        entry[value] = RegistryString(root, key, value).value_or(L"(none)");
      }
      entries.push_back(entry);
    }
  }
  return entries;
}

// --- Windows Installer --------------------------------------------------------------------------

// The installed products of the upgrade code: any version of Kestrela.
std::vector<std::wstring> InstalledProducts() {
  std::vector<std::wstring> products;
  wchar_t product[39];
  for (DWORD i = 0; MsiEnumRelatedProductsW(kUpgradeCode, 0, i, product) == ERROR_SUCCESS; ++i) {
    products.push_back(product);
  }
  return products;
}

std::wstring ProductInfo(const std::wstring& product, const wchar_t* property) {
  wchar_t value[MAX_PATH * 2] = L"";
  DWORD size = MAX_PATH * 2;
  if (MsiGetProductInfoW(product.c_str(), property, value, &size) != ERROR_SUCCESS) return L"(none)";
  return value;
}

std::vector<std::wstring> InstalledVersions() {
  std::vector<std::wstring> versions;
  for (const std::wstring& product : InstalledProducts()) {
    versions.push_back(ProductInfo(product, INSTALLPROPERTY_VERSIONSTRING));
  }
  return versions;
}

// msiexec with the arguments and a verbose log; its exit code, whole (inside Wine nothing cuts it).
DWORD Msiexec(const std::wstring& arguments, const std::wstring& log) {
  wchar_t system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  Process msiexec = Process::Start(std::wstring(system) + L"\\msiexec.exe", arguments + L" /qn /l*v \"" + log + L"\"");
  const std::optional<DWORD> code = msiexec.Wait(kMsiexecTimeoutMs);
  EXPECT_TRUE(code.has_value()) << "msiexec " << Utf8(arguments) << " did not end";
  // What it leaves running on purpose (Kestrela started again after an installation, the services
  // it started) stays, in its job, until this program ends; the tests end Kestrela themselves.
  if (code.has_value()) CloseHandle(msiexec.Release());
  return code.value_or(STILL_ACTIVE);
}

// --- the installed program ----------------------------------------------------------------------

std::wstring ShortcutTarget(const std::wstring& shortcut) {
  IShellLinkW* link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link)))) {
    return L"(no shell link object)";
  }
  std::wstring target = L"(unreadable)";
  IPersistFile* file = nullptr;
  if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
    wchar_t path[MAX_PATH] = L"";
    if (SUCCEEDED(file->Load(shortcut.c_str(), STGM_READ)) && SUCCEEDED(link->GetPath(path, MAX_PATH, nullptr, 0))) {
      target = path;
    }
    file->Release();
  }
  link->Release();
  return target;
}

std::wstring VersionValue(const std::wstring& program, const std::wstring& name) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(program.c_str(), &ignored);
  if (size == 0) return L"(no version resource)";
  std::vector<char> block(size);
  if (!GetFileVersionInfoW(program.c_str(), 0, size, block.data())) return L"(unreadable)";
  void* value = nullptr;
  UINT length = 0;
  const std::wstring path = L"\\StringFileInfo\\040904b0\\" + name;
  if (!VerQueryValueW(block.data(), path.c_str(), &value, &length) || length == 0) return L"(none)";
  return static_cast<const wchar_t*>(value);
}

// Kestrela's window, found as a later start finds it: by class and title.
HWND FindKestrelaWindow() { return FindWindowW(kWindowClassName, kWindowTitle); }

int CountKestrelaWindows() {
  int count = 0;
  EnumWindows(
      [](HWND window, LPARAM count) -> BOOL {
        wchar_t name[64] = L"";
        GetClassNameW(window, name, 64);
        if (std::wstring(name) != kWindowClassName) return TRUE;
        GetWindowTextW(window, name, 64);
        if (std::wstring(name) == kWindowTitle) ++*reinterpret_cast<int*>(count);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&count));
  return count;
}

std::wstring ProgramOfWindow(HWND window) {
  DWORD id = 0;
  GetWindowThreadProcessId(window, &id);
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
  if (process == nullptr) return L"(unknown)";
  wchar_t path[MAX_PATH] = L"";
  DWORD size = MAX_PATH;
  QueryFullProcessImageNameW(process, 0, path, &size);
  CloseHandle(process);
  return path;
}

bool SamePath(const std::wstring& a, const std::wstring& b) { return _wcsicmp(a.c_str(), b.c_str()) == 0; }

DWORD ProcessOfWindow(HWND window) {
  DWORD id = 0;
  GetWindowThreadProcessId(window, &id);
  return id;
}

// Stops or resumes every thread of a process: stopped, it answers no message, as a hung program.
void SetSuspended(DWORD process_id, bool suspended) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != process_id) continue;
    HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
    if (thread == nullptr) continue;
    if (suspended) {
      SuspendThread(thread);
    } else {
      ResumeThread(thread);
    }
    CloseHandle(thread);
  }
  CloseHandle(snapshot);
}

// When the process ended, as the system recorded it; no value while it runs.
std::optional<ULONGLONG> ExitTime(HANDLE process) {
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (WaitForSingleObject(process, 0) != WAIT_OBJECT_0 ||
      !GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    return std::nullopt;
  }
  return ULARGE_INTEGER{{exited.dwLowDateTime, exited.dwHighDateTime}}.QuadPart;
}

// When the file last changed, as the file system keeps it: the installer sets the times a file is
// written and last written from its package, never this one.
std::optional<ULONGLONG> ChangeTime(const std::wstring& path) {
  HANDLE opened =
      CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, 0, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return std::nullopt;
  const UniqueHandle file(opened);
  FILE_BASIC_INFO info{};
  if (!GetFileInformationByHandleEx(file.get(), FileBasicInfo, &info, sizeof(info))) return std::nullopt;
  return static_cast<ULONGLONG>(info.ChangeTime.QuadPart);
}

RECT WindowRect(HWND window) {
  RECT rect{};
  GetWindowRect(window, &rect);
  return rect;
}

std::string Text(const RECT& rect) {
  return std::to_string(rect.left) + "," + std::to_string(rect.top) + " " + std::to_string(rect.right - rect.left) +
         "x" + std::to_string(rect.bottom - rect.top);
}

// --- the fixture --------------------------------------------------------------------------------

class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ASSERT_TRUE(Exists(Msi())) << Utf8(Msi());
    ASSERT_TRUE(Exists(OlderMsi())) << Utf8(OlderMsi());
    ASSERT_TRUE(InstalledProducts().empty()) << "Kestrela is installed already";
    programs_existed_ = Exists(ProgramsDirectory());
    // Programs started through the shell inherit the environment: they all trace to one file.
    trace_path_ = TempFilePath(L"itr");
    SetEnvironmentVariableW(L"KESTRELA_TRACE", trace_path_.c_str());
    log_path_ = TempFilePath(L"msi");
  }

  void TearDown() override {
    for (Process& process : processes_) process.Kill();
    WaitUntil([] { return FindKestrelaWindow() == nullptr; }, kStartTimeoutMs);
    RemoveSchemeMirror();
    for (const std::wstring& product : InstalledProducts()) Msiexec(L"/x " + product, log_path_);
    SetEnvironmentVariableW(L"KESTRELA_TRACE", nullptr);
    DeleteFileW(trace_path_.c_str());
    DeleteFileW(log_path_.c_str());
    CoUninitialize();
  }

  DWORD Install(const std::wstring& msi) { return Msiexec(L"/i \"" + msi + L"\"", log_path_); }

  DWORD Uninstall() {
    const std::vector<std::wstring> products = InstalledProducts();
    EXPECT_EQ(products.size(), 1u);
    return products.empty() ? ERROR_UNKNOWN_PRODUCT : Msiexec(L"/x " + products[0], log_path_);
  }

  bool LogHas(const std::string& text) const { return ReadFileBytes(log_path_).find(text) != std::string::npos; }

  Process& OpenLink(const std::wstring& link) {
    HANDLE process = OpenThroughShell(link);
    EXPECT_NE(process, nullptr) << "error " << GetLastError();
    processes_.push_back(Process::Adopt(process));
    return processes_.back();
  }

  // Starts the installed program directly; waits for its window.
  HWND StartInstalled(const std::vector<std::pair<std::wstring, std::wstring>>& environment = {}) {
    processes_.push_back(Process::Start(InstalledProgram(), L"", environment));
    EXPECT_TRUE(WaitUntil([] { return FindKestrelaWindow() != nullptr; }, kStartTimeoutMs));
    return FindKestrelaWindow();
  }

  // The process that owns Kestrela's window, one the test did not start (the installer did).
  Process& AdoptWindowsProcess(HWND window) {
    constexpr DWORD kAccess = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE;
    processes_.push_back(Process::Adopt(OpenProcess(kAccess, FALSE, ProcessOfWindow(window))));
    EXPECT_TRUE(processes_.back().started());
    return processes_.back();
  }

  // Closes the window; the application quits and the program ends with 0.
  void Close(HWND window, Process& process) {
    PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(process.Wait(kStartTimeoutMs), 0u);
  }

  std::vector<TraceEvent> Events(const std::string& name) const { return EventsNamed(ReadTrace(trace_path_), name); }
  bool WaitForEvents(const std::string& name, size_t count) const {
    return WaitUntil([&] { return Events(name).size() >= count; }, kStartTimeoutMs);
  }

  // The tokens pushed to the application's onTokenReceived so far, as hex, in the order it got them.
  std::vector<std::string> PushedTokens() const {
    std::vector<std::string> tokens;
    for (const TraceEvent& push : Events("to_app")) {
      if (push.at("method") == "onTokenReceived") tokens.push_back(push.at("args_hex"));
    }
    return tokens;
  }

  // Waits until every token of `tokens` (hex) has been pushed, in that order. Told by value, so a
  // token pushed late is never taken for one handed over after it (pushes come back and go again
  // while the application's handler is not ready, so others may lie between).
  bool WaitForPushesInOrder(const std::vector<std::string>& tokens) const {
    return WaitUntil(
        [&] {
          const std::vector<std::string> pushed = PushedTokens();
          auto next = pushed.begin();
          for (const std::string& token : tokens) {
            next = std::find(next, pushed.end(), token);
            if (next == pushed.end()) return false;
            ++next;
          }
          return true;
        },
        kStartTimeoutMs);
  }

  void ExpectInstalledAs(const std::wstring& version, const std::wstring& bundle) {
    EXPECT_EQ(InstalledVersions(), std::vector<std::wstring>{version});
    EXPECT_EQ(TreeOf(InstallDirectory()), TreeOf(bundle));
    const std::vector<std::map<std::wstring, std::wstring>> entries = UninstallEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].at(L"DisplayVersion"), version);
  }

  void ExpectNothingLeft() {
    EXPECT_TRUE(InstalledProducts().empty());
    EXPECT_TRUE(UninstallEntries().empty());
    EXPECT_FALSE(Exists(InstallDirectory()));
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kSchemeKey));
    for (const auto& [name, value] : DwordValues(HKEY_CURRENT_USER, kErrorReportingModulesKey)) {
      EXPECT_FALSE(SamePath(name, InstallDirectory() + L"\\kestrela_error_reporting.dll")) << Utf8(name);
    }
    // Uninstall leaves what the program keeps for the user, its window placement, as a user's
    // settings are left. It goes here, with the keys above it that hold nothing else, so that
    // whatever the installer left still shows.
    RegDeleteKeyW(HKEY_CURRENT_USER, kWindowPlacementKey);
    for (std::wstring key = kWindowPlacementKey; key.rfind(L'\\') != key.find(L'\\');) {
      key.erase(key.rfind(L'\\'));
      DWORD subkeys = 0;
      DWORD values = 0;
      HKEY opened = nullptr;
      if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) continue;
      RegQueryInfoKeyW(opened, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                       nullptr, nullptr);
      RegCloseKey(opened);
      if (subkeys == 0 && values == 0) RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
    }
    // The values that are the components' key paths go with them, and their keys.
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, std::wstring(L"Software\\") + kPublisher));
    EXPECT_FALSE(Exists(StartMenuShortcut()));
    // %LOCALAPPDATA%\Programs goes with the product if the installation made it.
    EXPECT_EQ(Exists(ProgramsDirectory()), programs_existed_);
  }

  std::wstring trace_path_;
  std::wstring log_path_;
  bool programs_existed_ = false;
  std::deque<Process> processes_;  // a deque: references handed out stay valid
};

TEST_F(Installer, InstallsForTheUserAndUninstallLeavesNothingBehind) {
  // Another program beside ours in %LOCALAPPDATA%\Programs, which the uninstall must leave alone.
  const std::wstring neighbour = ProgramsDirectory() + L"\\Neighbour";
  CreateDirectoryW(ProgramsDirectory().c_str(), nullptr);
  CreateDirectoryW(neighbour.c_str(), nullptr);
  CloseHandle(CreateFileW((neighbour + L"\\keep.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  programs_existed_ = true;

  ASSERT_EQ(Install(Msi()), static_cast<DWORD>(ERROR_SUCCESS));
  ExpectInstalledAs(kVersion, BundleDirectory());

  const std::wstring quoted_program = L"\"" + InstalledProgram() + L"\"";
  const std::wstring scheme = kSchemeKey;
  EXPECT_EQ(RegistryString(HKEY_CURRENT_USER, scheme, nullptr), L"URL:Kestrela");
  EXPECT_EQ(RegistryString(HKEY_CURRENT_USER, scheme, L"URL Protocol"), L"");
  EXPECT_EQ(RegistryString(HKEY_CURRENT_USER, scheme + L"\\DefaultIcon", nullptr), quoted_program + L",0");
  EXPECT_EQ(RegistryString(HKEY_CURRENT_USER, scheme + L"\\shell\\open\\command", nullptr),
            quoted_program + L" \"%1\"");
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, scheme));  // the user's classes only
  // The error reporting module is listed for the user, by the path it is installed at, as 0.
  const std::wstring error_reporting_module = InstallDirectory() + L"\\kestrela_error_reporting.dll";
  EXPECT_TRUE(Exists(error_reporting_module));
  const std::map<std::wstring, DWORD> modules = DwordValues(HKEY_CURRENT_USER, kErrorReportingModulesKey);
  const auto listed = std::find_if(modules.begin(), modules.end(),
                                   [&](const auto& module) { return SamePath(module.first, error_reporting_module); });
  ASSERT_NE(listed, modules.end());
  EXPECT_EQ(listed->second, 0u);

  EXPECT_TRUE(SamePath(ShortcutTarget(StartMenuShortcut()), InstalledProgram()))
      << Utf8(ShortcutTarget(StartMenuShortcut()));

  const std::wstring product = InstalledProducts().at(0);
  const std::map<std::wstring, std::wstring> entry = UninstallEntries().at(0);
  EXPECT_EQ(entry.at(L"Publisher"), kPublisher);
  EXPECT_EQ(entry.at(L"UninstallString"), L"MsiExec.exe /X" + product);
  EXPECT_TRUE(SamePath(entry.at(L"InstallLocation"), InstallDirectory() + L"\\"));
  EXPECT_EQ(ProductInfo(product, INSTALLPROPERTY_PRODUCTNAME), L"Kestrela");
  const std::wstring icon = ProductInfo(product, INSTALLPROPERTY_PRODUCTICON);
  EXPECT_TRUE(Exists(icon)) << Utf8(icon);

  // One version everywhere: the program's version resource says what the package says.
  for (const wchar_t* name : {L"FileVersion", L"ProductVersion"}) {
    EXPECT_EQ(VersionValue(InstalledProgram(), name), kVersion) << Utf8(name);
  }
  EXPECT_EQ(VersionValue(InstalledProgram(), L"ProductName"), L"Kestrela");
  EXPECT_EQ(VersionValue(InstalledProgram(), L"OriginalFilename"), L"kestrela.exe");
  EXPECT_EQ(VersionValue(InstalledProgram(), L"CompanyName"), kPublisher);

  ASSERT_EQ(Uninstall(), static_cast<DWORD>(ERROR_SUCCESS));
  ExpectNothingLeft();
  EXPECT_FALSE(Exists(icon));
  EXPECT_TRUE(Exists(neighbour + L"\\keep.txt"));

  DeleteFileW((neighbour + L"\\keep.txt").c_str());
  RemoveDirectoryW(neighbour.c_str());
  RemoveDirectoryW(ProgramsDirectory().c_str());
}

TEST_F(Installer, LinksOpenedThroughTheShellStartKestrelaThenReachTheRunningInstance) {
  ASSERT_EQ(Install(Msi()), static_cast<DWORD>(ERROR_SUCCESS));
  MirrorSchemeIntoMachineClasses();

  // The first link starts the installed program with the link, unchanged, as its one argument.
  // That instance is slow to end (its exit held after its window and its engine have gone), so
  // that an uninstall that did not wait for its process would end, and remove files, before it.
  const std::wstring first_link = L"kestrela://open?auth_token=first%2Bone+two%20three&from=br\u00fccke";
  SetEnvironmentVariableW(L"KESTRELA_APP_EXIT_MS", kSlowEndMs);
  Process& first = OpenLink(first_link);
  SetEnvironmentVariableW(L"KESTRELA_APP_EXIT_MS", nullptr);
  ASSERT_TRUE(WaitForEvents("frame", 1));
  ASSERT_TRUE(WaitForEvents("reply", 1));
  HWND window = FindKestrelaWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(SamePath(ProgramOfWindow(window), InstalledProgram())) << Utf8(ProgramOfWindow(window));
  EXPECT_EQ(Events("entrypoint").at(0).at("args_hex"), "[\"" + Hex(Utf8(first_link)) + "\"]");
  EXPECT_EQ(Events("reply").at(0).at("value_hex"), Hex("first+one two three"));

  // Later links are handed over: each start ends with 0 and its token reaches the application,
  // byte for byte, whatever the link holds.
  const struct {
    const wchar_t* link;
    std::string token;
  } kCases[] = {
      {L"kestrela://open?auth_token=a%2Bb", "a+b"},
      {L"kestrela://open?auth_token=a%20b", "a b"},
      {L"kestrela://open?auth_token=a+b", "a b"},
      {L"kestrela://open?from=mail&auth_token=after&x=1", "after"},
      {L"kestrela://open?auth_token=gr\u00fc\u00dfe-\u65e5\u672c-\U0001F600",
       "gr\xC3\xBC\xC3\x9F"
       "e-\xE6\x97\xA5\xE6\x9C\xAC-\xF0\x9F\x98\x80"},
      {L"kestrela://open?auth_token=%C3%BC%e6%97%a5%25", "\xC3\xBC\xE6\x97\xA5%"},
  };
  // The first start's token may still be on its way to the application when the first link is
  // handed over: each token is looked for by its value, after those taken before it.
  std::vector<std::string> taken{Hex("first+one two three")};
  for (const auto& test : kCases) {
    SCOPED_TRACE(Utf8(test.link));
    EXPECT_EQ(OpenLink(test.link).Wait(kHandoffBoundMs), 0u);
    taken.push_back(Hex(test.token));
    ASSERT_TRUE(WaitForPushesInOrder(taken)) << "pushed: " << testing::PrintToString(PushedTokens());
    EXPECT_EQ(CountKestrelaWindows(), 1);
  }
  EXPECT_EQ(Events("entrypoint").size(), 1u);  // no later start got as far as an engine

  // An uninstall while Kestrela runs closes it, waits for it to end (by itself, with 0), removes
  // everything and starts nothing again.
  RemoveSchemeMirror();
  ASSERT_EQ(Uninstall(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(first.Wait(0), 0u) << "still running, or ended otherwise than by itself";
  EXPECT_TRUE(LogHas("Closing Kestrela")) << ReadFileBytes(log_path_);
  EXPECT_FALSE(LogHas("Kestrela again") || LogHas("could not be started again")) << ReadFileBytes(log_path_);
  ExpectNothingLeft();
  EXPECT_EQ(FindKestrelaWindow(), nullptr);
  EXPECT_EQ(Events("entrypoint").size(), 1u);
}

TEST_F(Installer, NewerBuildReplacesTheOlderAndAnOlderOneIsRefused) {
  // The older build differs from the newer one in its program file and by one more file.
  ASSERT_EQ(Install(OlderMsi()), static_cast<DWORD>(ERROR_SUCCESS));
  ExpectInstalledAs(kOlderVersion, OlderBundleDirectory());

  // A Kestrela that agrees to close but does not end within the bound (its window gone, its exit
  // held past the bound) fails the upgrade before anything changed; it ends by itself later.
  {
    ASSERT_NE(StartInstalled({{L"KESTRELA_APP_EXIT_MS", std::to_wstring(kPastTheCloseBoundMs)}}), nullptr);
    Process& ending = processes_.back();
    ASSERT_TRUE(WaitForEvents("frame", 1));
    EXPECT_EQ(Install(Msi()), static_cast<DWORD>(ERROR_INSTALL_FAILURE));
    EXPECT_TRUE(LogHas(kNotClosedMessage)) << ReadFileBytes(log_path_);
    ExpectInstalledAs(kOlderVersion, OlderBundleDirectory());
    EXPECT_EQ(ending.Wait(kPastTheCloseBoundMs + kStartTimeoutMs), 0u)
        << "still running, or ended otherwise than by itself";
  }

  // The older build runs, its application slow to listen, so that a token handed over just
  // before the upgrade may still be on its way when the upgrade closes it; and slow to end, its
  // exit held after its window and its engine have gone for as long as Kestrela's own end may
  // take, so that an upgrade that did not wait for the process would replace its files under it.
  const size_t frames_before_start = Events("frame").size();
  HWND window = StartInstalled({{L"KESTRELA_APP_LISTEN_AFTER_MS", L"2000"}, {L"KESTRELA_APP_EXIT_MS", kSlowEndMs}});
  ASSERT_NE(window, nullptr);
  Process& older = processes_.back();
  const UniqueHandle older_process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, older.id()));
  ASSERT_TRUE(older_process.valid());
  ASSERT_TRUE(WaitForEvents("frame", frames_before_start + 1));

  // A Kestrela that does not close within the bound (here it answers nothing) fails the upgrade
  // before anything changed, and goes on as before: it still takes links.
  SetSuspended(older.id(), true);
  EXPECT_EQ(Install(Msi()), static_cast<DWORD>(ERROR_INSTALL_FAILURE));
  SetSuspended(older.id(), false);
  EXPECT_TRUE(LogHas(kNotClosedMessage)) << ReadFileBytes(log_path_);
  ExpectInstalledAs(kOlderVersion, OlderBundleDirectory());
  EXPECT_FALSE(older.Wait(0).has_value());
  EXPECT_EQ(Process::Start(InstalledProgram(), L"kestrela://open?auth_token=after_refusal").Wait(kHandoffBoundMs), 0u);
  ASSERT_TRUE(WaitForPushesInOrder({Hex("after_refusal")})) << "pushed: " << testing::PrintToString(PushedTokens());

  // The user put the window somewhere; a token is handed over just before the upgrade.
  const RECT placed{150, 120, 150 + 900, 120 + 600};
  SetWindowPos(window, nullptr, placed.left, placed.top, placed.right - placed.left, placed.bottom - placed.top,
               SWP_NOZORDER | SWP_NOACTIVATE);
  const size_t entrypoints = Events("entrypoint").size();
  const size_t frames = Events("frame").size();
  EXPECT_EQ(Process::Start(InstalledProgram(), L"kestrela://open?auth_token=before_upgrade").Wait(kHandoffBoundMs), 0u);

  // The upgrade closes the older build, which delivers the token and ends by itself; then installs
  // the newer one and starts it, without a link, where the window was.
  ASSERT_EQ(Install(Msi()), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(older.Wait(0), 0u) << "still running, or ended otherwise than by itself";
  // The newer program file was written only once the older process had ended.
  older.Wait(kStartTimeoutMs);
  const std::optional<ULONGLONG> older_ended = ExitTime(older_process.get());
  const std::optional<ULONGLONG> program_written = ChangeTime(InstalledProgram());
  ASSERT_TRUE(older_ended && program_written);
  EXPECT_GT(*program_written, *older_ended)
      << "written " << (static_cast<LONGLONG>(*older_ended - *program_written) / 10000)
      << " ms before the older process ended";
  ASSERT_TRUE(WaitForPushesInOrder({Hex("after_refusal"), Hex("before_upgrade")}))
      << "pushed: " << testing::PrintToString(PushedTokens());
  ExpectInstalledAs(kVersion, BundleDirectory());
  EXPECT_TRUE(LogHas("Started Kestrela again")) << ReadFileBytes(log_path_);
  ASSERT_TRUE(WaitForEvents("frame", frames + 1));
  window = FindKestrelaWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(CountKestrelaWindows(), 1);
  Process& newer = AdoptWindowsProcess(window);
  EXPECT_NE(newer.id(), older.id());
  EXPECT_TRUE(SamePath(ProgramOfWindow(window), InstalledProgram())) << Utf8(ProgramOfWindow(window));
  ASSERT_EQ(Events("entrypoint").size(), entrypoints + 1);      // a first start
  EXPECT_EQ(Events("entrypoint").back().at("args_hex"), "[]");  // no link, no token
  EXPECT_EQ(Text(WindowRect(window)), Text(placed));
  Close(window, newer);

  // Refused by the package's launch condition (its message, which Wine leaves out of a silent
  // installation's log, is checked in the package: installer_package_test).
  EXPECT_EQ(Install(OlderMsi()), static_cast<DWORD>(ERROR_INSTALL_FAILURE));
  ExpectInstalledAs(kVersion, BundleDirectory());

  ASSERT_EQ(Uninstall(), static_cast<DWORD>(ERROR_SUCCESS));
  ExpectNothingLeft();
}

}  // namespace
