/*
 * Spawns a program, waits for it to end and returns its exit code together with what it wrote.
 * Output and errors go to temporary files rather than pipes, so a child that writes a lot cannot
 * stall on a full pipe while the parent is still waiting. The files are read back and removed once
 * the child has been reaped, when their content is complete.
 */
#include "support/child.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qv::testing {
namespace {

std::string slurp_and_remove(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::remove(path.c_str());
  return s.str();
}

// The pointers borrow from `v`, which must outlive the result unchanged. The closing null ends the
// list for posix_spawn.
std::vector<char*> c_strings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

std::string temp_file() {
  char pattern[] = "/tmp/qv-child-XXXXXX";
  int fd = mkstemp(pattern);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  return pattern;
}

}  // namespace

ChildResult run_child(const std::string& executable, const std::vector<std::string>& argv,
                      const std::vector<std::string>& env) {
  std::string out_path = temp_file(), err_path = temp_file();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // No O_CREAT is needed, since temp_file() has already created the file.
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_TRUNC, 0600);
  auto args = c_strings(argv);
  auto vars = c_strings(env);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, executable.c_str(), &actions, nullptr, args.data(), vars.data());
  posix_spawn_file_actions_destroy(&actions);
  ChildResult result;
  if (rc != 0) throw std::runtime_error("posix_spawn failed for " + executable);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  // A child ended by a signal skips this and keeps the -1.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  result.out = slurp_and_remove(out_path);
  result.err = slurp_and_remove(err_path);
  return result;
}

}  // namespace qv::testing
