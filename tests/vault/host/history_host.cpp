// The vault's commands behind a line-based JSON host, for the Node suites
// that drive the real stores (the share-history sync): one call a line on
// standard input ({"id", "command", "args"}), one answer a line on standard
// output ({"id", "ok"} or {"id", "error"}), through the registry the app
// uses, over a fresh temporary app data folder. Ends at the end of its
// input.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/vault_rig.hpp"

int main() {
  qv::vault::test::VaultRig rig;
  std::string text;
  while (std::getline(std::cin, text)) {
    auto call = nlohmann::json::parse(text, nullptr, false);
    if (!call.is_object()) continue;
    const auto id = call.value("id", nlohmann::json());
    const auto command = call.value("command", std::string());
    const bool handled =
        rig.registry.invoke(command, call.value("args", nlohmann::json::object()), [&id](qv::ipc::Outcome o) {
          const nlohmann::json line =
              o ? nlohmann::json{{"id", id}, {"ok", nlohmann::json(o.value())}} : nlohmann::json{{"id", id}, {"error", o.error().text}};
          std::cout << line.dump() << std::endl;
        });
    if (!handled) std::cout << nlohmann::json{{"id", id}, {"error", "Command " + command + " not found"}}.dump() << std::endl;
  }
  return 0;
}
