// Where the module is looked for when the program names none.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <tavro/host.hpp>
#include <vector>

#ifndef TAVRO_INSTALLED_MODULE
#define TAVRO_INSTALLED_MODULE "/usr/local/lib/libtavro.so"
#endif
#ifndef TAVRO_MODULE_FROM_BINDIR
#define TAVRO_MODULE_FROM_BINDIR "../lib/libtavro.so"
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

}  // namespace

std::vector<std::string> ModuleCandidates() {
  const std::string folder = ExecutableFolder();
  std::vector<std::string> candidates;
  if (!folder.empty()) {
    candidates.push_back(folder + kModuleFile);
    candidates.push_back(std::filesystem::path(folder + TAVRO_MODULE_FROM_BINDIR).lexically_normal().string());
  }
  candidates.push_back(TAVRO_INSTALLED_MODULE);
  return candidates;
}

std::string DefaultModulePath() {
  for (const auto& candidate : ModuleCandidates()) {
    if (access(candidate.c_str(), F_OK) == 0) return candidate;
  }
  return {};
}

}  // namespace tavro::host
