#pragma once
#include <optional>
#include <string>

#include "platform/app.h"
#include "platform/process.h"
#include "service/hooks.h"

namespace velloran {

inline constexpr std::string_view kParentPidVariable = "VELLORAN_PARENT_PID";
inline constexpr std::string_view kServiceOutputUnavailable = "Service output unavailable";

struct ServicePaths {
  std::string node;
  std::string script;
  std::string ui;
};

// The packaged layout when <resource dir>/runtime/node is a file, else the
// development checkout recorded at build time.
ServicePaths service_paths(const std::string& resource_dir, const std::string& checkout_dir);
std::string default_brand_name(const std::optional<std::string>& configured);
void set_parent_pid_env(Command& command, const std::string& pid);
Command service_command(const ServicePaths& paths, const std::string& brand, const std::string& harness_folder,
                        const std::string& state_folder);

// The application's set-up hook, with what it asks of the assembly.
Status setup_app(App& app, const ServiceHooks& hooks);

}  // namespace velloran
