// Where the module is looked for when the program names none.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <tavro/host.hpp>
#include <vector>

#ifndef TAVRO_MODULE_FROM_BINDIR
#define TAVRO_MODULE_FROM_BINDIR "../lib/libtavro.so"
#endif
#ifndef TAVRO_MODULE_FROM_INCLUDEDIR
#define TAVRO_MODULE_FROM_INCLUDEDIR "../lib/libtavro.so"
#endif

namespace tavro::host {
namespace {

constexpr char kModuleFile[] = "libtavro.so";

std::string ExecutableFolder() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return {};
  std::string text(path, static_cast<size_t>(length));
  return text.substr(0, text.rfind('/') + 1);
}

// Set while static objects are made, before any thread of the program runs.
std::string& HeaderModule() {
  static std::string module;
  return module;
}

}  // namespace

// The program was compiled with <includedir>/tavro/host.hpp of an
// installation: that installation's module lies where the library's install
// layout puts it relative to the header, wherever the tree was installed or
// moved to. A header found by a relative path says nothing at run time.
void NoteHeaderPath(const char* header_path) {
  const std::filesystem::path header(header_path);
  if (!header.is_absolute() || !HeaderModule().empty()) return;
  HeaderModule() = (header.parent_path().parent_path() / TAVRO_MODULE_FROM_INCLUDEDIR).lexically_normal().string();
}

const char* InstalledModulePath() { return HeaderModule().c_str(); }

std::vector<std::string> ModuleCandidates() {
  const std::string folder = ExecutableFolder();
  std::vector<std::string> candidates;
  if (!folder.empty()) {
    candidates.push_back(folder + kModuleFile);
    candidates.push_back(std::filesystem::path(folder + TAVRO_MODULE_FROM_BINDIR).lexically_normal().string());
  }
  if (!HeaderModule().empty()) candidates.push_back(HeaderModule());
  return candidates;
}

std::string DefaultModulePath() {
  for (const auto& candidate : ModuleCandidates()) {
    if (access(candidate.c_str(), F_OK) == 0) return candidate;
  }
  return {};
}

}  // namespace tavro::host
