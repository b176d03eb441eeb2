// The floor of the MCP benchmark: a process that links nothing but the C++
// runtime and answers over standard input and output what the benchmark
// asks, with answers given to it. It reads each request line, finds its id
// and method by a plain scan (the benchmark writes them), and writes the
// answer text for that method with the id put in; what a server must do at
// the least per call.
//   mcp_floor <method>=<file with the answer's result JSON>...
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>

static std::string field(const std::string& line, const char* key) {
  auto at = line.find(key);
  if (at == std::string::npos) return {};
  at += std::char_traits<char>::length(key);
  while (at < line.size() && (line[at] == ' ' || line[at] == ':')) ++at;
  auto end = at;
  if (end < line.size() && line[end] == '"') {
    end = line.find('"', at + 1);
    return end == std::string::npos ? std::string() : line.substr(at + 1, end - at - 1);
  }
  while (end < line.size() && line[end] != ',' && line[end] != '}') ++end;
  return line.substr(at, end - at);
}

int main(int argc, char** argv) {
  std::map<std::string, std::string> results;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto eq = arg.find('=');
    if (eq == std::string::npos) return 2;
    std::ifstream in(arg.substr(eq + 1), std::ios::binary);
    results[arg.substr(0, eq)] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::ios::sync_with_stdio(false);
  std::string line, out;
  while (std::getline(std::cin, line)) {
    std::string id = field(line, "\"id\"");
    if (id.empty()) continue;  // a notification
    auto found = results.find(field(line, "\"method\""));
    const std::string& result = found == results.end() ? std::string("{}") : found->second;
    out.assign("{\"jsonrpc\":\"2.0\",\"id\":").append(id).append(",\"result\":").append(result).append("}\n");
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }
}
