// Measures the scrub of a dump: bench_scrub.exe [OUT_JSON]
//
//   scrub        every piece of 8 bytes or more of every secret zeroed in a 100 MB dump-like buffer,
//                with the list a 30,000-character link leaves (the link's and its token's forms),
//                from the copied list to the scrubbed bytes (the pieces' table included)
//   user folder  finding the log's folder (LocalAppDataFolder and the folder made), as every
//                Kestrela process does once, a later start included
//
// Medians of KESTRELA_BENCH_RUNS runs (15 by default, at most 5 for the scrub's 100 MB), after a
// warm-up run. Prints a table and, when asked, writes the same figures as JSON.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "diagnostics/crash_watch.h"
#include "diagnostics/secret_list.h"
#include "diagnostics/secret_scrub.h"
#include "diagnostics/user_folders.h"
#include "token/link_token.h"
#include "token/secret_forms.h"

#include "bench_clock.h"

namespace {

constexpr size_t kDumpBytes = size_t{100} * 1000 * 1000;
constexpr size_t kLinkCharacters = 30000;
constexpr double kScrubGoalMBps = 200;  // at least
constexpr int kMostScrubRuns = 5;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

int Runs() {
  const char* value = std::getenv("KESTRELA_BENCH_RUNS");
  const int runs = value != nullptr ? std::atoi(value) : 15;
  return runs > 0 ? runs : 15;
}

// A link of kLinkCharacters whose token is base64 text, its '+', '/' and '=' escaped as a browser
// writes them.
std::wstring LongLink() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::wstring link = L"kestrela://open?auth_token=";
  uint32_t state = 0x13579BDF;
  while (link.size() + 3 < kLinkCharacters) {
    state = state * 1664525u + 1013904223u;
    const char c = kAlphabet[(state >> 24) % 64];
    if (c == '+') {
      link += L"%2B";
    } else if (c == '/') {
      link += L"%2F";
    } else {
      link += static_cast<wchar_t>(c);
    }
  }
  while (link.size() < kLinkCharacters) link += L'A';
  return link;
}

// Bytes like a full dump's: zeroed pages, text, code and numbers, with pieces of the link's forms.
std::vector<unsigned char> DumpLikeBytes(const std::vector<std::string>& forms) {
  std::vector<unsigned char> bytes(kDumpBytes, 0);
  uint32_t state = 0x2545F491;
  for (size_t at = 0; at < bytes.size(); ++at) {
    state = state * 1664525u + 1013904223u;
    switch ((at / 4096) % 4) {
      case 0:
        break;
      case 1:
        bytes[at] = static_cast<unsigned char>('a' + (state >> 24) % 26);
        break;
      case 2:
        bytes[at] = (at & 1) != 0 ? 0 : static_cast<unsigned char>('A' + (state >> 24) % 26);
        break;
      default:
        bytes[at] = static_cast<unsigned char>(state >> 24);
        break;
    }
  }
  // A piece of every form every few megabytes.
  size_t at = 12345;
  for (size_t i = 0; at + 200 < bytes.size(); ++i, at += 3 * 1000 * 1000 + 17) {
    const std::string& form = forms[i % forms.size()];
    const size_t from = (i * 97) % (form.size() - 100);
    std::copy(form.begin() + static_cast<std::ptrdiff_t>(from), form.begin() + static_cast<std::ptrdiff_t>(from + 100),
              bytes.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return bytes;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const int runs = Runs();
  const std::wstring link = LongLink();
  std::vector<std::string> forms = LinkSecretForms(link);
  for (std::string& form : TokenSecretForms(PercentDecode(ExtractQueryParameter(link, L"auth_token")))) {
    forms.push_back(std::move(form));
  }
  CrashWatchBlock block{};
  SecretList list(block);
  for (const std::string& form : forms) list.Add(form);
  const auto* room = reinterpret_cast<const unsigned char*>(static_cast<uintptr_t>(block.secrets_address));
  const std::vector<unsigned char> copy(room, room + block.secrets_used);

  const std::vector<unsigned char> original = DumpLikeBytes(forms);
  std::vector<double> seconds;
  std::vector<double> table_seconds;
  size_t zeroed = 0;
  for (int run = 0; run <= std::min(runs, kMostScrubRuns); ++run) {
    std::vector<unsigned char> bytes = original;
    const double start = Now();
    const SecretPieces pieces(copy);
    const double made = Now();
    pieces.Zero(bytes.data(), bytes.size());
    const double taken = Now() - start;
    if (run > 0) {
      seconds.push_back(taken);
      table_seconds.push_back(made - start);
    }
    zeroed = static_cast<size_t>(std::count(bytes.begin(), bytes.end(), 0) -
                                 std::count(original.begin(), original.end(), 0));
  }
  const double scrub_seconds = Median(seconds);
  const double scrub_mbps = static_cast<double>(kDumpBytes) / 1e6 / scrub_seconds;

  std::vector<double> lookups;
  for (int run = 0; run <= runs; ++run) {
    const double start = Now();
    const std::wstring folder = KestrelaUserFolder(L"Logs");
    const double taken = Now() - start;
    if (folder.empty()) {
      std::fprintf(stderr, "bench_scrub: the log's folder could not be found\n");
      return 1;
    }
    if (run > 0) lookups.push_back(taken);
  }
  const double lookup_ms = Median(lookups) * 1000;

  std::printf(
      "scrub        %.0f MB/s (goal >= %.0f: %s): %.1f ms for %zu MB (the pieces' table %.1f ms), a list of "
      "%lld bytes in %zu forms, %zu bytes zeroed\n",
      scrub_mbps, kScrubGoalMBps, scrub_mbps >= kScrubGoalMBps ? "met" : "MISSED", scrub_seconds * 1000,
      kDumpBytes / 1000000, Median(table_seconds) * 1000, static_cast<long long>(block.secrets_used), forms.size(),
      zeroed);
  std::printf("user folder  %.3f ms a lookup (the registry: profile record and shell-folder value)\n", lookup_ms);
  if (argc > 1) {
    if (FILE* out = _wfopen(argv[1], L"w")) {
      std::fprintf(out,
                   "{\"scrub_mbps\": %.1f, \"scrub_goal_mbps\": %.0f, \"scrub_ms\": %.2f, \"list_bytes\": %lld, "
                   "\"folder_lookup_ms\": %.4f}\n",
                   scrub_mbps, kScrubGoalMBps, scrub_seconds * 1000, static_cast<long long>(block.secrets_used),
                   lookup_ms);
      std::fclose(out);
    }
  }
  return 0;
}
