/*
 * Pins down the order and the independence of delivery: an emit reaches the web sink first and
 * then the native listeners of the same name, and a sink that throws neither stops those listeners
 * nor lets its exception out of emit.
 */
#include "app/events.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace qv {
namespace {

TEST(Events, WebViewHearsFirstThenNativeListenersOnTheEmittingThread) {
  Events events;
  std::vector<std::string> order;
  events.set_web_sink([&](const std::string& name, const nlohmann::json& p) { order.push_back("web:" + name + ":" + p.get<std::string>()); });
  int id = events.listen("vidor-lock", [&](const nlohmann::json& p) { order.push_back("native:" + p.get<std::string>()); });
  events.listen("other", [&](const nlohmann::json&) { order.push_back("other"); });
  events.emit("vidor-lock", "manual");
  // Only this listener goes, so the second emit still reaches the web sink and the expected list
  // has no native:quit.
  events.unlisten(id);
  events.emit("vidor-lock", "quit");
  EXPECT_EQ(order, (std::vector<std::string>{"web:vidor-lock:manual", "native:manual", "web:vidor-lock:quit"}));
}

TEST(Events, NativeListenersRunWhenTheWebViewCannotBeTold) {
  Events events;
  events.set_web_sink([](const std::string&, const nlohmann::json&) { throw std::runtime_error("the web view is gone"); });
  int heard = 0;
  events.listen("vidor-lock", [&](const nlohmann::json&) { ++heard; });
  EXPECT_NO_THROW(events.emit("vidor-lock", "sleep"));
  EXPECT_EQ(heard, 1);
}

}  // namespace
}  // namespace qv
