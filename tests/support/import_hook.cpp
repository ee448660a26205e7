/*
 * Walks the running program's own PE import tables to find the slot through which its code calls a
 * named DLL function, then swaps the pointer held there. The constructor keeps the old pointer
 * before writing the replacement, and the destructor writes it back. Two hooks on one function
 * must therefore end in the reverse order of their making, or the older pointer is not the one
 * left behind.
 */
#include "support/import_hook.h"

#include <cstring>

namespace testing_support {

namespace {

// The table's pages are read-only once the loader has bound the imports.
bool WriteSlot(void** slot, void* value) {
  DWORD protection = 0;
  if (!VirtualProtect(slot, sizeof(*slot), PAGE_READWRITE, &protection)) {
    return false;
  }
  *slot = value;
  VirtualProtect(slot, sizeof(*slot), protection, &protection);
  return true;
}

void** FindImportSlot(const char* function) {
  auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) {
    return nullptr;
  }
  for (auto* dll = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); dll->Name != 0;
       ++dll) {
    // The name table runs beside the address table; without it the names are lost.
    if (dll->OriginalFirstThunk == 0) {
      continue;
    }
    auto* name = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + dll->OriginalFirstThunk);
    auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + dll->FirstThunk);
    // Both tables run in step until a zero entry: the name at index 3 belongs to the address at
    // index 3.
    for (; name->u1.AddressOfData != 0; ++name, ++slot) {
      if (IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal)) {
        continue;
      }
      const auto* by_name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + name->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) == 0) {
        return reinterpret_cast<void**>(&slot->u1.Function);
      }
    }
  }
  return nullptr;
}

}  // namespace

ImportHook::ImportHook(const char* function, void* replacement) : slot_(FindImportSlot(function)) {
  if (slot_) {
    original_ = *slot_;
    if (!WriteSlot(slot_, replacement)) {
      // A null slot marks the hook as not installed, so the destructor leaves the table alone.
      slot_ = nullptr;
    }
  }
}

ImportHook::~ImportHook() {
  if (slot_) {
    WriteSlot(slot_, original_);
  }
}

}  // namespace testing_support
