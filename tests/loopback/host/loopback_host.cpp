// A small host of the loopback commands for the Node suites: one JSON call a
// line on standard input ({"id", "command", "args"}), one answer a line on
// standard output ({"id", "ok"} or {"id", "error"}), through the same
// registry the app uses. Ends at the end of its input.
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "ipc/ipc.hpp"
#include "loopback/loopback.hpp"

int main() {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runtime([&io] { io.run(); });
  qv::ipc::InlineExecutor inline_executor;
  qv::ipc::Registry registry(inline_executor, inline_executor);
  qv::loopback::Loopback loopback(io);
  registry.add(qv::loopback::handlers(loopback));

  std::mutex out;
  auto answer = [&out](const nlohmann::json& line) {
    std::lock_guard lock(out);
    std::cout << line.dump() << std::endl;
  };
  std::string text;
  while (std::getline(std::cin, text)) {
    auto call = nlohmann::json::parse(text, nullptr, false);
    if (!call.is_object()) continue;
    auto id = call.value("id", nlohmann::json());
    auto command = call.value("command", std::string());
    bool handled = registry.invoke(command, call.value("args", nlohmann::json::object()), [answer, id](qv::ipc::Outcome o) {
      if (o) answer({{"id", id}, {"ok", o.value()}});
      else answer({{"id", id}, {"error", o.error().text}});
    });
    if (!handled) answer({{"id", id}, {"error", "Command " + command + " not found"}});
  }
  guard.reset();
  io.stop();
  runtime.join();
  return 0;
}
